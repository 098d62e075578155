#!/usr/bin/env python3
"""The whole gateway on one machine, in real time: Kamailio as registrar
and proxy, the device stand-ins, the GSM module simulator, the media
gateway stand-in, ata and sipagent, with SIPp as the SIP phone.

usage: e2e_blackbox.py --ata PATH --devsim PATH --gsmsim PATH --syscfg PATH --sipagent PATH --mgsim PATH
                       --kamailio-cfg TEMPLATE --sipp-dir DIR CASE
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import e2erig  # noqa: E402
from e2erig import wait_for  # noqa: E402


class Registration(e2erig.GatewayCase):
    def test_gateway_registers_and_the_line_logs_in(self):
        rig = self.make()
        rig.wait_up()
        first = rig.registrations()[0]
        # The contact is the gateway's own SIP port, the expiry its own.
        self.assertIn("contact=<sip:%s@127.0.0.1:%d>" % (e2erig.GW_USER, rig.sip_port), first)
        self.assertIn("expires=%d" % rig.expires, first)
        # The registration is refreshed before it runs out, and the line
        # stays logged in.
        self.assertTrue(rig.wait_registered(2, timeout=rig.expires))
        self.assertTrue(rig.logged_in())
        # No password in any log of the run.
        for name in ("sipagent.log", "ata.log", "kamailio.log", "gsmsim.log", "mgsim.log"):
            self.assertNotIn(e2erig.GW_PASS, rig.read("/" + name), name)


class Faults(e2erig.GatewayCase):
    def test_kamailio_restarted(self):
        rig = self.make()
        rig.wait_up()
        rig.kamailio.stop()
        # The next refresh goes unanswered and its transaction ends.
        self.assertTrue(wait_for(lambda: "register timedout" in rig.sipagent_log(), rig.expires + 5),
                        rig.sipagent_log()[-2000:])
        gone = time.monotonic()
        before = len(rig.registrations())
        rig.start_kamailio()
        # Registered again within the retry interval (and the REGISTER's
        # own challenge round trip).
        self.assertTrue(rig.wait_registered(before + 1, timeout=rig.retry + 3), rig.sipagent_log()[-3000:])
        self.assertLess(time.monotonic() - gone, rig.retry + 3)
        self.assertTrue(wait_for(rig.logged_in, 5))

    def test_ata_restarted(self):
        rig = self.make()
        rig.wait_up()
        rig.ata.stop()
        # A mark of our own, so that only the new ata can set it back.
        rig.set("STATUS_LINE0", "DOWN")
        rig.start_ata()
        # The next refresh of the registration logs the line in again.
        self.assertTrue(wait_for(rig.logged_in, rig.expires / 2 + 3), rig.log()[-2000:])
        self.assertTrue(rig.sipagent.running())


class Phone:
    """What the rig's SIPp phone saw: its message log."""

    @staticmethod
    def messages(rig, name):
        return rig.read("/%s.messages" % name)

    @staticmethod
    def finished(test, rig, program, timeout=20):
        """SIPp ended with success (all its calls went as scripted)."""
        try:
            code = program.wait(timeout)
        except Exception:
            code = None
        test.assertEqual(code, 0, "%s:\n%s\n%s" % (program.name, rig.read("/%s.errors" % program.name)[-2000:],
                                                    Phone.messages(rig, program.name)[-4000:]))


class CallCase(e2erig.GatewayCase):
    def gateway(self, cfg=None, **kw):
        rig = self.make(cfg=cfg, **kw)
        rig.wait_up()
        return rig

    def answering_phone(self, rig, scenario, args=()):
        """The SIP phone registered, its SIPp waiting with the scenario."""
        port = e2erig.gwrig.free_port()
        phone = rig.sipp("phone", scenario, port, args=["-m", "1", "-s", e2erig.PHONE_USER] + list(args))
        phone.port = port
        rig.register_phone(port)
        return phone

    def calling_phone(self, rig, scenario, args=(), keys=None, name="phone", relay=None):
        """The SIP phone's SIPp calling the gateway through the registrar
        (one call unless args say -m)."""
        args = list(args)
        if "-m" not in args:
            args = ["-m", "1"] + args
        return rig.sipp(name, scenario, e2erig.gwrig.free_port(), remote="127.0.0.1:%d" % rig.kam_port,
                        args=["-s", e2erig.GW_USER, "-au", e2erig.PHONE_USER, "-ap", e2erig.PHONE_PASS] + args,
                        keys=dict({"user": e2erig.PHONE_USER}, **(keys or {})), relay=relay)

    def wait_mg(self, rig, text, count=1, timeout=10):
        return wait_for(lambda: rig.mg_log().count(text) >= count, timeout)

    def connected(self, rig):
        """The media gateway has the call's channel, enabled."""
        self.assertTrue(self.wait_mg(rig, "open-channel"), rig.mg_log()[-2000:])
        self.assertTrue(self.wait_mg(rig, "enable id="), rig.mg_log()[-2000:])

    def channel_closed(self, rig):
        self.assertTrue(self.wait_mg(rig, "close-channel"), rig.mg_log()[-2000:])


class Sms(CallCase):
    """SMS and MESSAGE between the GSM side and the SIP phone."""

    def test_sms_becomes_a_message_to_the_phone(self):
        rig = self.gateway({"SMS_MODE": "RELAY", "SMS_FW_NUM": e2erig.PHONE_USER})
        phone = self.answering_phone(rig, "message_in.xml")
        # The registrar challenges the gateway's MESSAGE: it must come
        # through with the account's credentials.
        rig.inject("sms +8613800138000 meet at nine")
        Phone.finished(self, rig, phone)
        got = Phone.messages(rig, "phone")
        self.assertIn("MESSAGE sip:%s@" % e2erig.PHONE_USER, got)
        self.assertIn("meet at nine", got)
        self.assertIn("+8613800138000", got)
        for name in ("sipagent.log", "ata.log", "gsmsim.log"):
            self.assertNotIn("meet at nine", rig.read("/" + name), name)

    def test_message_from_the_phone_becomes_an_sms(self):
        rig = self.gateway({"SMS_MODE": "RELAY"})
        phone = self.calling_phone(rig, "message_out.xml", keys={"to": e2erig.GSM_CALLEE, "text": "call me back"})
        Phone.finished(self, rig, phone)
        self.assertTrue(rig.wait_command('AT+CMGS="%s"' % e2erig.GSM_CALLEE, timeout=10), rig.log()[-2000:])
        self.assertTrue(wait_for(lambda: "SMS to %s, %d bytes" % (e2erig.GSM_CALLEE, len("call me back"))
                                 in rig.sim_text(), 10), rig.sim_text()[-1000:])
        for name in ("sipagent.log", "ata.log", "gsmsim.log"):
            self.assertNotIn("call me back", rig.read("/" + name), name)


if __name__ == "__main__":
    e2erig.main(sys.modules[__name__])
