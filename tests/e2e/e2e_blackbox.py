#!/usr/bin/env python3
"""The whole gateway on one machine, in real time: Kamailio as registrar
and proxy, the device stand-ins, the GSM module simulator, the media
gateway stand-in, ata and sipagent, with SIPp as the SIP phone.

usage: e2e_blackbox.py --ata PATH --devsim PATH --gsmsim PATH --syscfg PATH --sipagent PATH --mgsim PATH
                       --kamailio-cfg TEMPLATE --sipp-dir DIR CASE
"""
import os
import re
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

    def connected(self, rig, count=1):
        """The media gateway has the call's channel, enabled (count: the
        how-manieth call of the rig)."""
        self.assertTrue(self.wait_mg(rig, "open-channel", count), rig.mg_log()[-2000:])
        self.assertTrue(self.wait_mg(rig, "enable id=", count), rig.mg_log()[-2000:])

    def hot_line_call(self, scenario):
        """A GSM call on the hot line to the phone's SIPp with the
        scenario, up to the answer: the GSM call is answered only once the
        phone has answered, and the channel is up."""
        rig = self.gateway({"L1_FW_NUM_TO_VOIP": e2erig.PHONE_USER})
        phone = self.answering_phone(rig, scenario, ["-d", "500"])
        rig.inject("ring " + e2erig.GSM_CALLER)
        self.assertTrue(rig.wait_command("ATA", timeout=15), rig.sipagent_log()[-3000:])
        self.connected(rig)
        return rig, phone

    def channel_closed(self, rig):
        """The call's channel is gone: closed by itself, or with its
        session, whose connection the gateway closes at the call's end."""

        def gone():
            log = rig.mg_log()
            conns = re.findall(r"conn (\d+) open-channel ", log)
            return bool(conns) and ("conn %s closed" % conns[-1] in log or "close-channel id=" in log)
        self.assertTrue(wait_for(gone, 10), rig.mg_log()[-2000:])


class GsmToSip(CallCase):
    """A GSM caller reaches the SIP phone through the registrar."""

    def test_hot_line_phone_hangs_up(self):
        rig, phone = self.hot_line_call("hangup.xml")
        # The phone hangs up 1 s later: the GSM call ends.
        self.assertTrue(rig.wait_command("ATH", timeout=10), rig.log()[-2000:])
        Phone.finished(self, rig, phone)
        self.channel_closed(rig)
        invite = Phone.messages(rig, "phone")
        self.assertIn("INVITE sip:%s@" % e2erig.PHONE_USER, invite)
        self.assertIn(e2erig.GSM_CALLER, invite)

    def test_dialled_digits_caller_hangs_up(self):
        rig = self.gateway()
        phone = self.answering_phone(rig, "answer.xml", ["-d", "500"])
        rig.inject("ring " + e2erig.GSM_CALLER)
        # Answered for dialling; the caller keys the phone's number.
        self.assertTrue(rig.wait_command("ATA", timeout=10))
        self.assertTrue(wait_for(lambda: "0x1" in rig.tones(), 5), "no dial tone")
        rig.keys(e2erig.PHONE_USER + "#")
        self.connected(rig)
        self.assertTrue(wait_for(lambda: "SIP/2.0 200 OK" in Phone.messages(rig, "phone"), 10))
        rig.inject("nocarrier")
        # BYE to the phone, which ends its scenario.
        Phone.finished(self, rig, phone)
        self.channel_closed(rig)
        self.assertEqual(rig.count("ATH"), 1)

    def test_phone_busy(self):
        rig = self.gateway()
        phone = self.answering_phone(rig, "busy.xml")
        rig.inject("ring " + e2erig.GSM_CALLER)
        self.assertTrue(rig.wait_command("ATA", timeout=10))
        rig.keys(e2erig.PHONE_USER + "#")
        Phone.finished(self, rig, phone)
        # 486 from the phone: the GSM call is dropped.
        self.assertTrue(rig.wait_command("ATH", timeout=10), rig.log()[-2000:])

    def test_phone_does_not_answer(self):
        rig = self.gateway({"CALLEE_UNANSWER_EXP": "16"})
        phone = self.answering_phone(rig, "noanswer.xml")
        rig.inject("ring " + e2erig.GSM_CALLER)
        self.assertTrue(rig.wait_command("ATA", timeout=10))
        rig.keys(e2erig.PHONE_USER + "#")
        # The gateway gives up ringing after 16 s: CANCEL to the phone,
        # and the GSM call is dropped.
        Phone.finished(self, rig, phone, timeout=30)
        self.assertTrue(rig.wait_command("ATH", timeout=10), rig.log()[-2000:])


class SipToGsm(CallCase):
    """The SIP phone calls the gateway's number: the GSM number is dialled."""

    def test_call_dtmf_and_bye(self):
        rig = self.gateway({"L1_FW_NUM_TO_PSTN": e2erig.GSM_CALLEE})
        phone = self.calling_phone(rig, "call.xml", ["-d", "2000"], keys={"dtmf": "5"})
        self.assertTrue(rig.wait_command("ATD%s;" % e2erig.GSM_CALLEE, timeout=15), rig.sipagent_log()[-3000:])
        # Nothing is answered before the GSM callee answers.
        self.assertNotIn("SIP/2.0 200", Phone.messages(rig, "phone"))
        rig.inject("answer")
        self.connected(rig)
        # The phone's key reaches the GSM call; its BYE ends it.
        self.assertTrue(rig.wait_command("AT+VTS=5", timeout=10), rig.sipagent_log()[-3000:])
        self.assertTrue(rig.wait_command("ATH", timeout=10))
        Phone.finished(self, rig, phone)
        self.channel_closed(rig)

    def refused(self, event):
        rig = self.gateway({"L1_FW_NUM_TO_PSTN": e2erig.GSM_CALLEE})
        phone = self.calling_phone(rig, "refused.xml")
        self.assertTrue(rig.wait_command("ATD%s;" % e2erig.GSM_CALLEE, timeout=15), rig.sipagent_log()[-3000:])
        rig.inject(event)
        Phone.finished(self, rig, phone)
        # The line is released: 486 to the caller, and the module's call
        # is hung up.
        got = Phone.messages(rig, "phone")
        # Once: the phone's ACK matched the INVITE's transaction, so the
        # registrar did not repeat the 486 in the scenario's last second.
        self.assertEqual(got.count("SIP/2.0 486"), 1, got[-3000:])
        self.assertTrue(rig.wait_command("ATH", timeout=10), rig.log()[-2000:])
        self.channel_closed(rig)

    def test_gsm_callee_busy(self):
        self.refused("busy")

    def test_gsm_callee_does_not_answer(self):
        self.refused("noanswer")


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

    def test_sms_to_an_offline_phone_is_given_up_with_a_log_line(self):
        # No phone registered: the registrar answers 404 (after its
        # challenge), which no later try would change.
        rig = self.gateway({"SMS_MODE": "RELAY", "SMS_FW_NUM": e2erig.PHONE_USER})
        rig.inject("sms +8613800138000 meet at nine")
        line = "SMS to %s not delivered after 1 tries: 404" % e2erig.PHONE_USER
        self.assertTrue(wait_for(lambda: line in rig.read("/sipagent.log"), 20), rig.read("/sipagent.log")[-3000:])
        self.assertEqual(rig.kamailio.log().count("NOT FOUND MESSAGE"), 1, "tried once")
        self.assertNotIn("next try", rig.read("/sipagent.log"))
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


class CallFaults(CallCase):
    def test_mgsim_restarted_during_a_call(self):
        rig, phone = self.hot_line_call("answer.xml")
        # The media gateway is killed in the call, its socket left behind,
        # and comes back (its log goes on in the same file).
        before = rig.mg_log()
        links = before.count(" info")
        rig.restart("mgsim", kill=True)
        self.assertTrue(self.wait_mg(rig, " info", links + 1), "the line did not come back to the media gateway")
        # The call still ends cleanly: BYE to the phone, and the GSM call
        # is dropped once.
        rig.inject("nocarrier")
        Phone.finished(self, rig, phone)
        self.assertTrue(rig.wait_command("ATH", timeout=10))
        self.assertTrue(rig.sipagent.running() and rig.ata.running())
        # The next call works, with its channel on the new media gateway.
        phone = rig.sipp("phone2", "hangup.xml", phone.port, args=["-m", "1", "-s", e2erig.PHONE_USER, "-d", "500"])
        rig.inject("ring " + e2erig.GSM_CALLER)
        self.assertTrue(rig.wait_command("ATA", count=2, timeout=15), rig.sipagent_log()[-3000:])
        self.connected(rig, count=2)
        self.assertIn(" open-channel ", rig.mg_log()[len(before):])
        self.assertTrue(rig.wait_command("ATH", count=2, timeout=10))
        Phone.finished(self, rig, phone)

    def test_lossy_link_between_phone_and_registrar(self):
        rig = self.gateway({"L1_FW_NUM_TO_PSTN": e2erig.GSM_CALLEE})
        relay = e2erig.Relay(rig, rig.kam_port, loss=0.05, seed=5)
        rig.inject("autoanswer 300")
        calls = 5
        for n in range(1, calls + 1):
            phone = self.calling_phone(rig, "call.xml", ["-d", "1000"], keys={"dtmf": "7"}, name="phone%d" % n,
                                       relay=relay)
            Phone.finished(self, rig, phone, timeout=30)
            # The next call starts when the line is free: the module's
            # call of this one hung up.
            self.assertTrue(rig.wait_command("ATH", count=n, timeout=10), rig.log()[-2000:])
        self.assertEqual(rig.count("ATD%s;" % e2erig.GSM_CALLEE), calls)
        self.assertEqual(rig.count("AT+VTS=7"), calls)
        self.assertGreater(relay.dropped, 0)

if __name__ == "__main__":
    e2erig.main(sys.modules[__name__])
