#!/usr/bin/env python3
"""The call flows of the ata program, in real time: the GSM module simulator
on its serial port, the device stand-ins, and in sipagent's place either
this driver (it speaks the UI words itself) or the fakesip tool.

usage: ata_flows_blackbox.py --ata PATH --devsim PATH --gsmsim PATH --syscfg PATH [--fakesip PATH] CASE
"""
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import atarig  # noqa: E402
from atarig import wait_for  # noqa: E402

# Prompt files with bytes of their own, to be found in the stream packets.
PROMPTS = {"passwd": 0x50, "enter": 0x45, "wrong_pw": 0x57, "login_fail": 0x4C}


class FlowRig(atarig.AtaRig):
    def __init__(self, cfg=None, fakesip=False):
        super().__init__(cfg=dict({"TELPORT": "1"}, **(cfg or {})), gsm=True, peers=not fakesip)
        os.makedirs(self.path("/usr/au"), exist_ok=True)
        for name, byte in PROMPTS.items():
            with open(self.path("/usr/au/%s.au" % name), "wb") as f:
                f.write(bytes([byte]) * 400)
        self.fakesip = None
        if fakesip:
            # The tool takes sipagent's place on the line's socket.
            self.fs_ctl = self.path("/fakesip.ctl")
            self.fs_log = self.path("/fakesip.log")
            self.fakesip = self.spawn("fakesip", [atarig.TOOLS.fakesip, "--fifo", self.fs_ctl, "--log", self.fs_log],
                                      log="/fakesip.out")
            assert wait_for(lambda: os.path.exists(self.path("/tmp/.ippui_cli0")) and os.path.exists(self.fs_ctl), 10)

    def start(self):
        super().start()
        if not self.fakesip:
            assert self.recv() == "hu"
            self.send("SVRD")
            assert wait_for(lambda: self.get("STATUS_LINE0") == "LOGIN", 10)

    def fs_text(self):
        return self.read("/fakesip.log")

    def fs_command(self, text):
        fd = os.open(self.fs_ctl, os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, (text + "\n").encode())
        os.close(fd)

    def wait_registered(self):
        """The module is registered: calls may begin. They need not wait
        for the module's set-up sequence, which goes on beside them."""
        assert wait_for(lambda: self.get("GSM_STATUS") == "LOGIN", 20)

    def played(self, name):
        """1 when stream packets of the prompt went to the DSP."""
        return ("data=" + ("%02x" % PROMPTS[name]) * 8) in "\n".join(self.devlog())



class Base(atarig.RigCase):
    rig_class = FlowRig


class GsmToSip(Base):
    """Each case with its own rig, so that the cases run side by side and
    one failure leaves the others alone."""

    def caller_hangs_up(self, rig):
        n = rig.count("ATH")
        rig.inject("nocarrier")
        self.assertEqual(rig.words(1), ["hu"])
        self.assertTrue(rig.wait_command("ATH", count=n + 1, timeout=10))

    def no_password_digit_logged(self, rig):
        log = rig.log()
        for digit in "12345678":
            self.assertNotIn("key=%s " % digit, log)
            self.assertNotIn("dtmf detected: %s " % digit, log)

    def test_dtmf_dialling(self):
        rig = self.make()
        rig.start()
        rig.wait_registered()
        rig.inject("ring 5551234")
        self.assertEqual(rig.words(1), ["hd"])
        self.assertTrue(rig.wait_command("ATA"))
        rig.send("dl")
        self.assertTrue(wait_for(lambda: "0x1" in rig.tones(), 5))
        # The module's answer to the poll comes while the caller dials.
        self.assertTrue(wait_for(lambda: rig.count("AT+CPAS") >= 1, 5))
        rig.keys("90#")
        self.assertEqual(rig.words(2), ["RPID 5551234", "90#"])
        self.assertEqual(rig.tones()[-3:], ["0x0", "0x0", "0x0"])
        rig.send("CONNECTED")
        self.assertEqual(rig.words(1), ["hd"])
        rig.inject("nocarrier")
        self.assertEqual(rig.words(1), ["hu"])
        self.assertTrue(rig.wait_command("ATH"))
        # One hang-up, and nothing more toward the SIP side.
        self.assertEqual(rig.quiet(2.5), [])
        self.assertEqual(rig.count("ATH"), 1)

    def test_password_right(self):
        rig = self.make(cfg={"L1_FW_TO_VOIP_PASSWD": "2468"})
        rig.start()
        rig.wait_registered()
        rig.inject("ring 5551234")
        self.assertEqual(rig.words(1), ["hd"])
        self.assertTrue(rig.wait_command("ATA"))
        # The module reports the answered call before the caller dials.
        self.assertTrue(rig.wait_command("AT+CPAS", timeout=5))
        rig.send("dl")
        self.assertTrue(wait_for(lambda: rig.played("passwd"), 5))
        rig.keys("2468#")
        self.assertTrue(wait_for(lambda: rig.played("enter"), 5))
        rig.keys("99#")
        self.assertEqual(rig.words(2), ["RPID 5551234", "99#"])
        self.caller_hangs_up(rig)
        self.no_password_digit_logged(rig)

    def test_password_wrong(self):
        rig = self.make(cfg={"L1_FW_TO_VOIP_PASSWD": "2468"})
        rig.start()
        rig.wait_registered()
        rig.inject("ring 5551234")
        self.assertEqual(rig.words(1), ["hd"])
        rig.send("dl")
        rig.keys("1357#")
        self.assertTrue(wait_for(lambda: rig.played("wrong_pw"), 5))
        # Released 2 s later.
        self.assertEqual(rig.words(1, timeout=5), ["hu"])
        self.assertTrue(rig.wait_command("ATH", timeout=5))
        self.no_password_digit_logged(rig)


class SipToGsm(Base):
    """A SIP call to a GSM number in its variants, each with its own rig."""

    def sip_call(self, settings, word, early, number):
        rig = self.make(cfg=settings)
        rig.start()
        rig.wait_registered()
        cpas = rig.count("AT+CPAS")
        rig.send(word)
        self.assertTrue(rig.wait_command("AT+CPAS", count=cpas + 1, timeout=5))
        if number is None:
            self.assertEqual(rig.words(1, timeout=5), ["hu"])
            self.assertEqual(rig.quiet(1.5), [])
            self.assertEqual([c for c in rig.sim_commands() if c.startswith("ATD")], [])
            return
        if early:
            self.assertEqual(rig.words(1, timeout=5), ["hd"])
        self.assertTrue(rig.wait_command("ATD%s;" % number, timeout=5))
        # Polled every 1.5 s; the callee rings (+CPAS 3) and nothing
        # reaches the SIP side.
        polls = rig.count("AT+CPAS")
        self.assertTrue(rig.wait_command("AT+CPAS", count=polls + 2, timeout=6))
        self.assertEqual(rig.quiet(0.1), [])
        rig.inject("answer")
        self.assertEqual(rig.words(1, timeout=5), ["hd"])
        # The poll stops. A question queued before the answer may still be
        # written: a key for the GSM call goes through the same queue behind
        # it, and after that key no further question comes.
        rig.send("DTMF 5")
        self.assertTrue(rig.wait_command("AT+VTS=5", timeout=5))
        polls = rig.count("AT+CPAS")
        self.assertEqual(rig.quiet(3.5), [])
        self.assertEqual(rig.count("AT+CPAS"), polls)
        rig.send("bz")
        self.assertEqual(rig.words(1, timeout=5), ["hu"])
        self.assertTrue(rig.wait_command("ATH", timeout=5))

    def test_forward_number_early_answer(self):
        self.sip_call({"ENDPOINT_TYPE": "SIP"}, "fw13800138000", True, "13800138000")

    def test_sip_183_is_1(self):
        self.sip_call({"ENDPOINT_TYPE": "SIP", "SIP_183": "1"}, "fw13800138000", False, "13800138000")

    def test_unsafe_forward_number(self):
        self.sip_call({"ENDPOINT_TYPE": "H323", "L1_FW_NUM_TO_PSTN": "10086"}, "fw12;ATH", False, "10086")

    def test_outgoing_calls_disabled(self):
        self.sip_call({"L1_DISABLE_OUT": "1"}, "fw13800138000", False, None)

    def test_bz_while_the_module_is_asked(self):
        rig = self.make()
        rig.start()
        rig.wait_registered()
        rig.send("fw13800138000")
        time.sleep(0.05)
        rig.send("bz")
        self.assertEqual(rig.words(1, timeout=5), ["hu"])
        # The module's answer comes, and nothing is dialled.
        self.assertTrue(rig.wait_command("AT+CPAS", timeout=5))
        self.assertEqual(rig.quiet(2.5), [])
        self.assertEqual([c for c in rig.sim_commands() if c.startswith("ATD")], [])

    def test_unregistered_module_refuses_at_once(self):
        rig = self.make()
        rig.start()
        rig.inject("creg 2")
        self.assertTrue(wait_for(lambda: rig.get("GSM_STATUS") == "LOGOUT", 20))
        rig.send("fw13800138000")
        self.assertEqual(rig.words(1, timeout=5), ["hu"])
        self.assertEqual(rig.quiet(1.5), [])
        self.assertEqual(rig.count("AT+CPAS"), 0)


    def answered_hot_line_call(self):
        """A SIP call to the line's forward number, answered by the module."""
        rig = self.make(cfg={"L1_FW_NUM_TO_PSTN": "10086"})
        rig.start()
        rig.wait_registered()
        rig.send("rg")
        self.assertTrue(rig.wait_command("ATD10086;", timeout=8))
        rig.inject("answer")
        self.assertEqual(rig.words(1, timeout=5), ["hd"])
        return rig

    def test_call_left_up_by_a_restart_is_ended(self):
        rig = self.answered_hot_line_call()
        # ata goes down in the call and comes back; the module still
        # carries the call, which no line knows of.
        rig.ata.stop()
        creg = rig.log().count("+CREG: 0,1")
        before = len(rig.sim_commands())
        rig.start()
        self.assertTrue(rig.wait_log("+CREG: 0,1", count=creg + 1, timeout=15))
        # The next SIP call ends it and goes through.
        rig.send("rg")
        self.assertTrue(rig.wait_command("ATD10086;", count=2, timeout=8))
        after = rig.sim_commands()[before:]
        self.assertIn("ATH", after)
        self.assertLess(after.index("ATH"), after.index("ATD10086;"))
        rig.inject("answer")
        self.assertEqual(rig.words(1, timeout=5), ["hd"])


    def test_ring_of_a_restarted_sip_side_ends_the_call_it_lost(self):
        rig = self.answered_hot_line_call()
        # sipagent goes down in the call and comes back with its line idle.
        rig.peers[0].close()
        os.unlink(rig.path("/tmp/.ippui_cli0"))
        rig.peers[0] = rig.ui_socket(0)
        rig.send("SVRD")
        before = len(rig.sim_commands())
        rig.send("rg")
        # The old GSM call ends and the new one is dialled; no "hu" refuses
        # the new SIP call.
        self.assertTrue(rig.wait_command("ATD10086;", count=2, timeout=8))
        after = rig.sim_commands()[before:]
        self.assertEqual(after.count("ATH"), 1)
        self.assertLess(after.index("ATH"), after.index("ATD10086;"))
        rig.inject("answer")
        self.assertEqual(rig.words(1, timeout=5), ["hd"])


class FakeSipPeer(Base):
    def test_gsm_call_reaches_the_fake_sip_side(self):
        rig = self.make(fakesip=True)
        rig.start()
        self.assertTrue(wait_for(lambda: rig.get("STATUS_LINE0") == "LOGIN", 10))
        rig.inject("ring 5551234")
        self.assertTrue(wait_for(lambda: "line 0 > dl" in rig.fs_text(), 10))
        rig.keys("42#")
        self.assertTrue(wait_for(lambda: "line 0 call to 42#" in rig.fs_text(), 10))
        self.assertIn("line 0 < RPID 5551234", rig.fs_text())
        self.assertTrue(wait_for(lambda: "line 0 > CONNECTED" in rig.fs_text(), 10))
        rig.inject("nocarrier")
        self.assertTrue(wait_for(lambda: rig.fs_text().rstrip().endswith("line 0 < hu"), 10))


if __name__ == "__main__":
    atarig.main(sys.modules[__name__])
