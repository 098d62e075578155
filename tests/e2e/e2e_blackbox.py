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


if __name__ == "__main__":
    e2erig.main(sys.modules[__name__])
