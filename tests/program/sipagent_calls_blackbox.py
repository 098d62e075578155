#!/usr/bin/env python3
"""sipagent as a black box with the calls of a line that is in a call: call
waiting, hold, the three-way conference and transfers both ways, with a
fake ata on the line's UI socket, mgsim as the media gateway, a registrar
stand-in and SIPp as the far ends.

usage: sipagent_calls_blackbox.py --sipagent PATH --mgsim PATH --scenarios DIR CASE
"""
import os
import re
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import sipagentrig  # noqa: E402
from sipagentrig import header, wait_for  # noqa: E402


def channel_modes(rig):
    """For each gateway session of a call, in order: the modes its channel
    was switched to ("1" on, "0" off, "2" conference), and "closed" at its
    end."""
    sessions = {}
    for line in rig.mgsim_log().splitlines():
        m = re.search(r"conn (\d+) (open-channel|enable id=\d+ mode=(\d+)|closed)", line)
        if not m:
            continue
        conn = int(m.group(1))
        if m.group(2) == "open-channel":
            sessions[conn] = []
        elif conn in sessions:
            sessions[conn].append(m.group(3) or "closed")
    return [sessions[k] for k in sorted(sessions)]


class Calls(sipagentrig.RigCase):
    def answered(self, rig, scenario, user="2002", fill=None):
        """SIPp calls the line; the line rings and "hd" answers."""
        values = {"user": user}
        values.update(fill or {})
        sipp = rig.uac(scenario, fill=values)
        rig.expect("ci(%s,Peer)" % user, "rg1")
        rig.send("hd")
        rig.expect("CONNECTED", "callstate %s,Peer,0" % user)
        return sipp

    def sipp_ok(self, rig, sipp):
        self.assertEqual(rig.sipp_result(sipp), 0, rig.sipp_errors(sipp))

    def modes_become(self, rig, session, modes):
        """The session's channel modes end with modes (in this order)."""
        ok = wait_for(lambda: len(channel_modes(rig)) > session and
                      channel_modes(rig)[session][-len(modes):] == modes)
        self.assertTrue(ok, channel_modes(rig))

    def modes_are(self, rig, session, modes):
        """The session's channel modes become exactly modes (the gateway
        logs a close when it reads it, which may be after the call's end)."""
        wait_for(lambda: channel_modes(rig)[session:session + 1] == [modes])
        self.assertEqual(channel_modes(rig)[session:session + 1], [modes])

    def acked(self, rig, sipp, n):
        """The far end has got our ACKs of n re-INVITE answers."""
        self.assertTrue(wait_for(lambda: len(rig.sipp_sent(sipp, "ACK ")) >= n), rig.sipp_messages(sipp))

    def resumed(self, rig, sipp):
        """The first call, held once, is on again. Its channel is switched on
        before the resume is answered: this waits for the ACK of that answer
        too, so that a hang-up after it does not overtake the answer."""
        self.modes_become(rig, 0, ["1", "0", "1"])
        self.acked(rig, sipp, 2)

    def reinvites(self, rig, sipp):
        return [m for m in rig.sipp_sent(sipp, "INVITE ")]

    def test_call_waiting_answered_and_swapped_by_flash(self):
        rig = self.make()
        rig.start()
        first = self.answered(rig, "uac_held_twice.xml")
        self.modes_become(rig, 0, ["1"])
        second = rig.uac("uac_waiting_held.xml", fill={"user": "2003"})
        rig.expect("SCRI 2003 pending", "LED:ON")
        # The flash holds the first call and answers the waiting one.
        rig.send("hf")
        self.modes_become(rig, 0, ["1", "0"])
        self.modes_become(rig, 1, ["1"])
        rig.expect(lambda w: w.startswith("callstate 2003,Peer,"))
        self.acked(rig, first, 1)
        # Again: the answered call is held, the first one comes back.
        rig.send("hf")
        self.modes_become(rig, 1, ["1", "0"])
        self.resumed(rig, first)
        rig.expect(lambda w: w.startswith("callstate 2002,Peer,"))
        # The held second caller hangs up; the line goes on with the first.
        self.sipp_ok(rig, second)
        self.modes_become(rig, 1, ["1", "0", "closed"])
        rig.send("hu")
        rig.expect("idle", lambda w: w.startswith("CDR I 2002 "))
        self.sipp_ok(rig, first)
        held = self.reinvites(rig, first)
        self.assertEqual(len(held), 2, held)
        self.assertIn("a=sendonly", held[0])
        self.assertNotIn("sendonly", held[1])

    def test_waiting_call_rejected(self):
        rig = self.make()
        rig.start(["--dispatch"])
        first = self.answered(rig, "uac_answered.xml")
        second = rig.uac("uac_rejected.xml", fill={"user": "2003"})
        rig.expect(lambda w: w.startswith("PEND") and w.endswith("2003"))
        rig.send("DISPATCH 2")
        self.sipp_ok(rig, second)
        # The rejected call's gateway session is closed with it.
        self.modes_become(rig, 1, ["closed"])
        self.assertEqual(channel_modes(rig)[0], ["1"])
        rig.send("hu")
        rig.expect("idle")
        self.sipp_ok(rig, first)

    def test_hold_and_resume_from_the_line(self):
        rig = self.make()
        rig.start()
        sipp = self.answered(rig, "uac_held_twice.xml")
        rig.send(":hold")
        rig.expect("LED:ON", "display HOLDING", "ss")
        self.modes_become(rig, 0, ["1", "0"])
        self.acked(rig, sipp, 1)
        rig.send(":hold")
        rig.expect(lambda w: w.startswith("callstate 2002,Peer,"))
        self.resumed(rig, sipp)
        rig.send("hu")
        rig.expect("idle")
        self.sipp_ok(rig, sipp)
        invites = self.reinvites(rig, sipp)
        self.assertIn("c=IN IP4 0.0.0.0", invites[0])
        self.assertNotIn("0.0.0.0", invites[1])

    def test_three_way_conference(self):
        rig = self.make()
        rig.start()
        held = self.answered(rig, "uac_held_twice.xml")
        rig.send("hf")
        rig.expect("LED:ON", "dial", "dl")
        other = rig.uas("uas_answer.xml")
        rig.send("3000")
        rig.expect("CONNECTED")
        self.acked(rig, held, 1)
        rig.send(":conf")
        rig.expect("CONF(3000,2002)")
        # Both channels are in the conference: the call up and the held one.
        self.modes_become(rig, 1, ["2"])
        self.modes_become(rig, 0, ["0", "2"])
        # The hang-up once the conference re-INVITE is through.
        self.acked(rig, held, 2)
        rig.send("hu")
        rig.expect("idle")
        self.sipp_ok(rig, held)
        self.sipp_ok(rig, other)
        self.assertEqual(len(rig.sipp_requests(held, "BYE")), 1)
        self.assertEqual(len(rig.sipp_requests(other, "BYE")), 1)

    def transfer_keyed(self, rig, sipp):
        rig.send(":transfer")
        rig.expect("LED:ON", "dial", "dl")
        self.modes_become(rig, 0, ["1", "0"])
        # ata's line end arrives as a blank: no part of the target.
        rig.send("3000")
        rig.expect("ss", "display HANGUP FOR BLNDXFR")
        self.acked(rig, sipp, 1)

    def comes_back(self, rig, sipp):
        """The failed transfer rings the held call back; "hd" takes it and
        its channel is on again."""
        rig.expect("rg1", "display TRANSFER FAILED")
        rig.send("hd")
        rig.expect(lambda w: w.startswith("callstate 2002,Peer,"))
        self.resumed(rig, sipp)
        rig.send("hu")
        rig.expect("idle")
        self.sipp_ok(rig, sipp)

    def test_blind_transfer_fails_and_the_call_comes_back(self):
        rig = self.make()
        rig.start()
        sipp = self.answered(rig, "uac_refer_fails.xml", fill={"status": "486"})
        self.transfer_keyed(rig, sipp)
        rig.send("hu")
        rig.expect("idle")
        self.comes_back(rig, sipp)
        refer = rig.sipp_sent(sipp, "REFER ")[0]
        self.assertEqual(header(refer, "Refer-To"), "<sip:3000@127.0.0.1:%d>" % rig.proxy_port)

    def test_attended_transfer_fails_and_the_call_comes_back(self):
        rig = self.make()
        rig.start()
        sipp = self.answered(rig, "uac_refer_fails.xml", fill={"status": "480"})
        target = rig.uas("uas_answer.xml")
        self.transfer_keyed(rig, sipp)
        # No hang-up within 2 s: the target is called first.
        rig.expect("display CONNECTING 3000", timeout=5)
        rig.expect("CONNECTED")
        rig.send("hu")
        # The consultation call ends when the transferee reports failure.
        self.sipp_ok(rig, target)
        self.comes_back(rig, sipp)
        refer = rig.sipp_sent(sipp, "REFER ")[0]
        refer_to = header(refer, "Refer-To")
        self.assertIn("sip:3000@", refer_to)
        consult = rig.sipp_sent(target, "INVITE ")[0]
        self.assertIn("Replaces=" + header(consult, "Call-ID").split("@")[0], refer_to)

    def test_refer_received_with_a_busy_target(self):
        rig = self.make()
        rig.start()
        target = rig.uas("uas_refuse.xml", fill={"status": "486"})
        sipp = self.answered(rig, "uac_refers.xml",
                             fill={"target": "3000@127.0.0.1:%d" % rig.proxy_port, "linger": "1500"})
        self.sipp_ok(rig, target)
        # The NOTIFY tells the transferor; the first call is audible again
        # until the transferor hangs up.
        rig.expect("bz", "display CALL END", lambda w: w.startswith("CDR I 2002 "))
        self.sipp_ok(rig, sipp)
        self.modes_are(rig, 0, ["1", "0", "1", "closed"])
        notify = rig.sipp_sent(sipp, "NOTIFY ")[0]
        self.assertIn("SIP/2.0 480 Remote Busy", notify)
        self.assertEqual(header(notify, "Event"), "refer")
        invite = rig.sipp_sent(target, "INVITE ")[0]
        self.assertTrue(invite.startswith("INVITE sip:3000@"), invite)


if __name__ == "__main__":
    sipagentrig.main(sys.modules[__name__])
