#!/usr/bin/env python3
"""sipagent as a black box: a fake ata on the line's UI socket, mgsim as the
media gateway, a registrar stand-in, and SIPp as the far end of the calls.

usage: sipagent_line_blackbox.py --sipagent PATH --mgsim PATH --scenarios DIR CASE
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import sipagentrig  # noqa: E402
from sipagentrig import wait_for  # noqa: E402

CDR_OUT = re.compile(r'^CDR O 2000 "" (\d+) (\d+)$')


class Base(sipagentrig.RigCase):
    def call_to(self, rig, scenario, number="2000", fill=None):
        """Off hook and number keyed; SIPp answers with scenario."""
        sipp = rig.uas(scenario, fill=fill)
        rig.send("hd")
        rig.expect("dial", "dl")
        rig.send(number)
        rig.expect("ss", "display CONNECTING %s" % number)
        return sipp

    def sipp_ok(self, rig, sipp):
        self.assertEqual(rig.sipp_result(sipp), 0, rig.sipp_errors(sipp))


class Outgoing(Base):
    def test_answered_and_hung_up_by_the_line(self):
        rig = self.make()
        rig.start()
        sipp = self.call_to(rig, "uas_answer.xml")
        rig.expect("wt")
        got = rig.expect("CONNECTED")
        self.assertIn("callstate 2000,,0", got)
        self.assertIn("ss", got)
        self.assertTrue(wait_for(lambda: rig.mg_sessions() and "enable" in rig.mg_sessions()[0]))
        rig.send("hu")
        got = rig.expect("idle", lambda w: w.startswith("CDR "))
        m = CDR_OUT.match(got[-1])
        self.assertTrue(m, got)
        self.assertGreater(int(m.group(1)), 0)
        self.sipp_ok(rig, sipp)
        self.assertEqual(len(rig.sipp_requests(sipp, "BYE")), 1)
        self.assertTrue(wait_for(lambda: rig.mg_sessions()[0][-1] == "closed"), rig.mg_sessions())
        invite = rig.sipp_sent(sipp, "INVITE ")[0]
        self.assertTrue(invite.startswith("INVITE sip:2000@127.0.0.1:%d" % rig.proxy_port), invite)

    def test_far_end_hangs_up(self):
        rig = self.make()
        rig.start()
        sipp = self.call_to(rig, "uas_answer_bye.xml")
        rig.expect("CONNECTED")
        got = rig.expect("bz", "display CALL END", lambda w: w.startswith("CDR "))
        self.assertTrue(CDR_OUT.match(got[-1]), got)
        self.sipp_ok(rig, sipp)
        self.assertTrue(wait_for(lambda: rig.mg_sessions()[0][-1] == "closed"), rig.mg_sessions())
        # The line waits in its call-end state for the user side.
        rig.send("hu")
        rig.expect("idle")
        self.assertEqual(rig.sipp_sent(sipp, "BYE "), [])

    def test_refusals_show_their_reason(self):
        for status, text in (("486", "LINE BUSY"), ("404", "VACANT NUMBER"), ("408", "NO ANSWER")):
            with self.subTest(status=status):
                rig = self.make()
                rig.start()
                sipp = self.call_to(rig, "uas_refuse.xml", fill={"status": status})
                got = rig.expect("display %s" % text, "bz", lambda w: w.startswith("CDR "))
                self.assertTrue(CDR_OUT.match(got[-1]), got)
                self.sipp_ok(rig, sipp)
                rig.send("hu")
                rig.expect("idle")

    def test_hang_up_while_ringing_cancels(self):
        rig = self.make()
        rig.start()
        sipp = self.call_to(rig, "uas_ring_cancel.xml")
        rig.expect("wt")
        rig.send("hu")
        got = rig.expect("idle", lambda w: w.startswith("CDR "))
        self.assertEqual(got[-1], 'CDR O 2000 "" 0 0')
        self.sipp_ok(rig, sipp)
        self.assertEqual(len(rig.sipp_requests(sipp, "CANCEL")), 1)

    def test_answer_crossing_the_cancel_is_acknowledged_and_ended(self):
        rig = self.make()
        rig.start()
        sipp = self.call_to(rig, "uas_answer_after_cancel.xml")
        rig.expect("wt")
        rig.send("hu")
        got = rig.expect("idle", lambda w: w.startswith("CDR "))
        self.assertEqual(got[-1], 'CDR O 2000 "" 0 0')
        self.sipp_ok(rig, sipp)
        invite = rig.sipp_sent(sipp, "INVITE ")[0]
        ack, bye = rig.sipp_sent(sipp, "ACK ")[0], rig.sipp_sent(sipp, "BYE ")
        self.assertEqual(len(bye), 1)
        tag = re.search(r"^To:.*;tag=(\S+)", bye[0], re.M | re.I)
        self.assertTrue(tag and tag.group(1).endswith("callee1"), bye[0])
        self.assertIn(tag.group(0), ack)
        call_id = re.search(r"^Call-ID:.*$", invite, re.M | re.I).group(0)
        self.assertIn(call_id, bye[0])
        # The line heard nothing of it: no word after the call record, and
        # the gateway session of the call stays closed, no other opened.
        self.assertEqual(rig.quiet(0.5), [])
        self.assertEqual(len(rig.mg_sessions()), 1, rig.mg_sessions())
        self.assertEqual(rig.mg_sessions()[0][-1], "closed")
        # The line goes on with its calls.
        sipp = self.call_to(rig, "uas_answer.xml")
        rig.expect("CONNECTED")
        rig.send("hu")
        rig.expect("idle")
        self.sipp_ok(rig, sipp)

    def test_pound_ends_the_number_and_a_lone_pound_is_dialled(self):
        for keyed, user in (("2000#", "2000"), ("#", "%23")):
            with self.subTest(keyed=keyed):
                rig = self.make()
                rig.start()
                sipp = rig.uas("uas_refuse.xml", fill={"status": "404"})
                rig.send("hd")
                rig.expect("dl")
                rig.send(keyed)
                rig.expect("bz")
                self.sipp_ok(rig, sipp)
                invite = rig.sipp_sent(sipp, "INVITE ")[0]
                self.assertRegex(invite.split("\r\n", 1)[0], r"^INVITE sip:(%s|#)@" % re.escape(user))

    def test_not_registered(self):
        rig = self.make()
        rig.registrar.refuse = "403 Forbidden"
        rig.start(registered=False)
        self.assertTrue(wait_for(lambda: rig.registrar.registers(), 10))
        self.assertTrue(rig.wait_gateway())
        rig.send("hd")
        rig.expect("idle", "bz")
        rig.send("2000")
        rig.expect("ss", "display NOT REGISTERED", "bz")
        self.assertNotIn("INVITE", "".join(rig.registrar.requests))
        rig.send("hu")
        rig.expect("ss", "idle")

    def test_ccp_dialect_reports_each_state(self):
        rig = self.make()
        rig.start(args=["--newui"], registered=False)
        self.assertTrue(rig.wait_gateway())
        self.assertTrue(wait_for(lambda: rig.registrar.registers(), 10))
        rig.quiet(0.5)
        sipp = rig.uas("uas_answer.xml")

        def state(name):
            return lambda w: w.startswith("STATE CCP/1.0\nphone-state: %s\n" % name)

        rig.send("hd")
        rig.expect(state("DIAL"))
        rig.send("2000")
        got = rig.expect(state("DIALING"))
        self.assertIn("number: 2000\n", got[-1])
        rig.expect(state("REMOTE-RINGING"))
        got = rig.expect(state("CONNECTED"))
        self.assertIn("number: 2000\nname: \nduration: 0\npending: \n", got[-1])
        rig.send("hu")
        got = rig.expect(lambda w: w.startswith("INFO CCP/1.0\ninfo-type: CDR\n"), state("IDLE"))
        self.assertIn("direction: OUT\nnumber: 2000\n", got[-2])
        self.sipp_ok(rig, sipp)


CDR_IN = re.compile(r'^CDR I 2002 "Peer" (\d+) (\d+)$')


class Incoming(Base):
    def answered(self, rig, scenario):
        sipp = rig.uac(scenario, fill={"user": "2002"})
        rig.expect("ci(2002,Peer)", "rg1")
        rig.send("hd")
        got = rig.expect("CONNECTED", "callstate 2002,Peer,0")
        self.assertEqual(got[0], "ss")
        self.assertTrue(wait_for(lambda: rig.mg_sessions() and "enable" in rig.mg_sessions()[0]))
        return sipp

    def test_answered_and_ended_by_the_caller(self):
        rig = self.make()
        rig.start()
        sipp = self.answered(rig, "uac_answered_bye.xml")
        got = rig.expect("bz", "display CALL END", lambda w: w.startswith("CDR "))
        m = CDR_IN.match(got[-1])
        self.assertTrue(m, got)
        self.assertGreater(int(m.group(1)), 0)
        self.sipp_ok(rig, sipp)
        self.assertTrue(wait_for(lambda: rig.mg_sessions()[0][-1] == "closed"), rig.mg_sessions())
        rig.send("hu")
        rig.expect("idle")

    def test_answered_and_ended_by_the_line(self):
        rig = self.make()
        rig.start()
        sipp = self.answered(rig, "uac_answered.xml")
        rig.send("hu")
        got = rig.expect("idle", lambda w: w.startswith("CDR "))
        self.assertTrue(CDR_IN.match(got[-1]), got)
        self.sipp_ok(rig, sipp)
        self.assertTrue(wait_for(lambda: rig.mg_sessions()[0][-1] == "closed"), rig.mg_sessions())

    def test_caller_gives_up_while_ringing(self):
        rig = self.make()
        rig.start()
        sipp = rig.uac("uac_cancel.xml")
        rig.expect("ci(2002,Peer)", "rg1")
        got = rig.expect("idle", lambda w: w.startswith("CDR "))
        self.assertEqual(got[0], "ss")
        self.assertEqual(got[-1], 'CDR I 2002 "Peer" 0 0')
        self.sipp_ok(rig, sipp)
        self.assertTrue(wait_for(lambda: rig.mg_sessions() and rig.mg_sessions()[0][-1] == "closed"))


def ccp_state(name):
    return lambda w: w.startswith("STATE CCP/1.0\nphone-state: %s\n" % name)


class Modes(Base):
    """What each operating mode (--mode N) does differently, one case each."""

    def connected(self, rig, scenario, ccp=False):
        sipp = rig.uas(scenario)
        rig.send("hd")
        rig.send("2000")
        rig.expect(ccp_state("CONNECTED") if ccp else "CONNECTED")
        return sipp

    def held(self, rig, sipp):
        """The hold re-INVITE was answered and acknowledged."""
        self.assertTrue(wait_for(lambda: len(rig.sipp_sent(sipp, "ACK ")) >= 2), rig.sipp_errors(sipp))
        reinvite = rig.sipp_sent(sipp, "INVITE ")[1]
        self.assertIn("a=sendonly", reinvite)

    def mode1_transfer_refers_at_once(self, rig):
        rig.start(args=["--mode", "1"])
        sipp = self.connected(rig, "uas_held_referred.xml")
        rig.send(":transfer")
        rig.expect("LED:ON", "dial", "dl")
        self.held(rig, sipp)
        rig.send("3000")
        rig.expect("idle")
        self.sipp_ok(rig, sipp)
        refer = rig.sipp_sent(sipp, "REFER ")
        self.assertEqual(len(refer), 1)
        self.assertIn("sip:3000@", sipagentrig.header(refer[0], "Refer-To"))
        # No consultation call to the target.
        self.assertFalse([m for m in rig.sipp_sent(sipp, "INVITE ") if "3000@" in m.split("\r\n", 1)[0]])

    def mode2_starts_in_progress(self, rig):
        rig.registrar.silent = True
        rig.start(args=["--mode", "2", "--newui"], registered=False)
        self.assertTrue(rig.wait_gateway())
        self.assertTrue(wait_for(lambda: rig.registrar.registers(), 10))
        # The greeting says the same, without the body.
        self.assertEqual(rig.quiet(0.5), ["STATE CCP/1.0\nphone-state: START-IN-PROGRESS\n"])
        rig.send("hd")
        got = rig.expect(ccp_state("START-IN-PROGRESS"))
        self.assertEqual(got[-1], "STATE CCP/1.0\nphone-state: START-IN-PROGRESS\nreason: NOT LOGIN\n\n\n")

    def mode3_transfer_without_held_call_holds(self, rig):
        rig.start(args=["--mode", "3"])
        sipp = self.connected(rig, "uas_held.xml")
        rig.send(":transfer")
        rig.expect("LED:ON", "dial", "dl")
        self.sipp_ok(rig, sipp)
        self.held(rig, sipp)

    def mode4_flash_is_an_info(self, rig):
        rig.start(args=["--mode", "4"])
        sipp = self.connected(rig, "uas_info_bye.xml")
        rig.send("hf")
        self.assertTrue(wait_for(lambda: rig.sipp_sent(sipp, "INFO ")), rig.sipp_errors(sipp))
        info = rig.sipp_sent(sipp, "INFO ")[0]
        self.assertEqual(sipagentrig.header(info, "Content-Type"), "application/broadsoft")
        self.assertTrue(info.rstrip("\r\n").endswith("event flashhook"), info)
        # Still connected: hanging up ends the call with its record.
        rig.send("hu")
        got = rig.expect("idle", lambda w: w.startswith("CDR "))
        self.assertTrue(CDR_OUT.match(got[-1]), got)
        self.sipp_ok(rig, sipp)

    def mode5_hold_says_idle_then_holding(self, rig):
        rig.start(args=["--mode", "5", "--newui"], registered=False)
        self.assertTrue(rig.wait_gateway())
        self.assertTrue(wait_for(lambda: rig.registrar.registers(), 10))
        rig.quiet(0.5)
        sipp = self.connected(rig, "uas_held.xml", ccp=True)
        rig.send(":hold")
        got = rig.expect("IDLE\nreason: hold\n", ccp_state("HOLDING"))
        self.assertEqual(len(got), 2, got)
        self.sipp_ok(rig, sipp)
        self.held(rig, sipp)

    def test_each_mode(self):
        for name in ("mode1_transfer_refers_at_once", "mode2_starts_in_progress",
                     "mode3_transfer_without_held_call_holds", "mode4_flash_is_an_info",
                     "mode5_hold_says_idle_then_holding"):
            with self.subTest(name):
                rig = self.make()
                getattr(self, name)(rig)


if __name__ == "__main__":
    sipagentrig.main(sys.modules[__name__])
