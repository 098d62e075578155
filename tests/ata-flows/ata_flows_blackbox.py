#!/usr/bin/env python3
"""The call flows of the ata program, in real time: the GSM module simulator
on its serial port, the device stand-ins, and in sipagent's place either
this driver (it speaks the UI words itself) or the fakesip tool.

usage: ata_flows_blackbox.py --ata PATH --devsim PATH --gsmsim PATH --syscfg PATH [--fakesip PATH] CASE
"""
import argparse
import os
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ata-gsm"))
import ata_gsm_blackbox as gsmbb  # noqa: E402
from ata_gsm_blackbox import wait_for  # noqa: E402

ARGS = None

# Prompt files with bytes of their own, to be found in the stream packets.
PROMPTS = {"passwd": 0x50, "enter": 0x45, "wrong_pw": 0x57, "login_fail": 0x4C}


class FlowRig(gsmbb.Rig):
    def __init__(self, cfg=None, fakesip=False):
        super().__init__(cfg=dict({"TELPORT": "1"}, **(cfg or {})))
        os.makedirs(self.path("/usr/au"), exist_ok=True)
        for name, byte in PROMPTS.items():
            with open(self.path("/usr/au/%s.au" % name), "wb") as f:
                f.write(bytes([byte]) * 400)
        self.fakesip = None
        self.ts = 100
        if fakesip:
            # The tool takes the peer's place on the line's socket.
            self.peer.close()
            os.unlink(self.path("/tmp/.ippui_cli0"))
            self.fs_ctl = self.path("/fakesip.ctl")
            self.fs_log = self.path("/fakesip.log")
            self.fakesip = subprocess.Popen([ARGS.fakesip, "--fifo", self.fs_ctl, "--log", self.fs_log],
                                            env=self.env, stdin=subprocess.DEVNULL)
            assert wait_for(lambda: os.path.exists(self.path("/tmp/.ippui_cli0")) and os.path.exists(self.fs_ctl), 10)

    def start(self):
        if not self.fakesip:
            super().start()
            self.send("SVRD")
            assert wait_for(lambda: self.get("STATUS_LINE0") == "LOGIN", 10)
            return
        self.log_path = self.path("/ata.log")
        self.log_file = open(self.log_path, "wb")
        self.ata = subprocess.Popen([ARGS.ata], env=self.env, stdout=self.log_file, stderr=self.log_file)

    def close(self):
        if self.fakesip and self.fakesip.poll() is None:
            self.fakesip.terminate()
            self.fakesip.wait(5)
            # The driver's peer is closed already; give close() one to close.
            self.peer = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        super().close()

    def fs_text(self):
        try:
            with open(self.fs_log) as f:
                return f.read()
        except FileNotFoundError:
            return ""

    def fs_command(self, text):
        fd = os.open(self.fs_ctl, os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, (text + "\n").encode())
        os.close(fd)

    def devctl(self, command):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(5)
        s.connect(self.path("/devsim.ctl"))
        s.sendall((command + "\n").encode())
        answer = b""
        while not answer.endswith(b"\n"):
            chunk = s.recv(256)
            if not chunk:
                break
            answer += chunk
        s.close()
        return answer.decode().strip()

    def keys(self, text):
        for c in text:
            code = {"*": 10, "#": 11}.get(c, None)
            self.ts += 300
            assert self.devctl("key 0 %d %d" % (code if code is not None else int(c), self.ts)) == "ok 1"
            time.sleep(0.05)

    def words(self, n, timeout=15):
        out = []
        self.peer.settimeout(timeout)
        for _ in range(n):
            out.append(self.recv())
        return out

    def quiet(self, seconds=1.0):
        """The words that arrive within seconds (none expected, usually)."""
        out = []
        self.peer.settimeout(seconds)
        try:
            while True:
                out.append(self.recv())
        except socket.timeout:
            pass
        return out

    def count(self, text):
        return self.sim_commands().count(text)

    def wait_setup_done(self):
        """Past the module's set-up sequence, so that the command queue is
        free again when a call begins."""
        assert self.wait_command("AT+CCFC=0,4", timeout=45)
        n = len(self.sim_commands())
        assert wait_for(lambda: len(self.sim_commands()) > n + 1, 15)

    def played(self, name):
        """1 when stream packets of the prompt went to the DSP."""
        return ("data=" + ("%02x" % PROMPTS[name]) * 8) in "\n".join(self.devlog())

    def tones(self):
        return [l.split(" tone ")[1] for l in self.devlog() if l.startswith("vpdspctl0 tone ")]


class Base(unittest.TestCase):
    def make(self, **kw):
        rig = FlowRig(**kw)
        self.addCleanup(rig.close)
        return rig


class GsmToSip(Base):
    def test_dtmf_dialling_then_passwords(self):
        rig = self.make()
        rig.start()
        rig.wait_setup_done()

        with self.subTest("dialling by DTMF"):
            rig.inject("ring 5551234")
            self.assertEqual(rig.words(1), ["hd"])
            self.assertTrue(rig.wait_command("ATA"))
            rig.send("dl")
            self.assertTrue(wait_for(lambda: "0x1" in rig.tones(), 5))
            # The module's answer to the poll comes while the caller dials.
            self.assertTrue(wait_for(lambda: rig.count("AT+CPAS") >= 1, 5))
            time.sleep(0.5)
            rig.keys("90#")
            self.assertEqual(rig.words(2), ["RPID 5551234", "90#"])
            self.assertEqual(rig.tones()[-3:], ["0x0", "0x0", "0x0"])
            rig.send("CONNECTED")
            self.assertEqual(rig.words(1), ["hd"])
            rig.inject("nocarrier")
            self.assertEqual(rig.words(1), ["hu"])
            self.assertTrue(rig.wait_command("ATH"))
            time.sleep(2.5)
            self.assertEqual(rig.count("ATH"), 1)
            self.assertEqual(rig.quiet(0.2), [])

        def hang_up():
            # The GSM caller hangs up; the next call waits for the hang-up
            # command of this one.
            n = rig.count("ATH")
            rig.inject("nocarrier")
            self.assertEqual(rig.words(1), ["hu"])
            self.assertTrue(rig.wait_command("ATH", count=n + 1, timeout=10))

        rig.set("L1_FW_TO_VOIP_PASSWD", "2468")
        with self.subTest("password right"):
            n = rig.count("ATA")
            cpas = rig.count("AT+CPAS")
            rig.inject("ring 5551234")
            self.assertEqual(rig.words(1), ["hd"])
            self.assertTrue(rig.wait_command("ATA", count=n + 1))
            # The module reports the answered call before the caller dials.
            self.assertTrue(rig.wait_command("AT+CPAS", count=cpas + 1, timeout=5))
            time.sleep(0.3)
            rig.send("dl")
            self.assertTrue(wait_for(lambda: rig.played("passwd"), 5))
            rig.keys("2468#")
            self.assertTrue(wait_for(lambda: rig.played("enter"), 5))
            rig.keys("99#")
            self.assertEqual(rig.words(2), ["RPID 5551234", "99#"])
            hang_up()
        with self.subTest("password wrong"):
            n = rig.count("ATH")
            rig.inject("ring 5551234")
            self.assertEqual(rig.words(1), ["hd"])
            rig.send("dl")
            rig.keys("1357#")
            self.assertTrue(wait_for(lambda: rig.played("wrong_pw"), 5))
            # Released 2 s later.
            self.assertEqual(rig.words(1, timeout=5), ["hu"])
            self.assertTrue(wait_for(lambda: rig.count("ATH") == n + 1, 5))
        # No digit of either password was logged.
        log = rig.log()
        for digit in "12345678":
            self.assertNotIn("key=%s " % digit, log)
            self.assertNotIn("dtmf detected: %s " % digit, log)


class SipToGsm(Base):
    CASES = [
        # name, settings, word, early "hd", number dialled (None: refused)
        ("forward number, early answer", {"ENDPOINT_TYPE": "SIP"}, "fw13800138000", True, "13800138000"),
        ("SIP_183 is 1", {"ENDPOINT_TYPE": "SIP", "SIP_183": "1"}, "fw13800138000", False, "13800138000"),
        ("unsafe forward number", {"ENDPOINT_TYPE": "H323", "L1_FW_NUM_TO_PSTN": "10086"}, "fw12;ATH", False,
         "10086"),
        ("L1_DISABLE_OUT", {"L1_DISABLE_OUT": "1"}, "fw13800138000", False, None),
    ]

    def test_sip_call_variants(self):
        rig = self.make()
        rig.start()
        rig.wait_setup_done()
        applied = set()
        for name, settings, word, early, number in self.CASES:
            with self.subTest(name):
                for key in applied - set(settings):
                    subprocess.run([ARGS.syscfg, "unset", key], env=rig.env, check=True)
                for key, value in settings.items():
                    rig.set(key, value)
                applied = set(settings)
                cpas = rig.count("AT+CPAS")
                atd = len([c for c in rig.sim_commands() if c.startswith("ATD")])
                rig.send(word)
                self.assertTrue(rig.wait_command("AT+CPAS", count=cpas + 1, timeout=5))
                if number is None:
                    self.assertEqual(rig.words(1, timeout=5), ["hu"])
                    time.sleep(1.5)
                    self.assertEqual(len([c for c in rig.sim_commands() if c.startswith("ATD")]), atd)
                    continue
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
                polls = rig.count("AT+CPAS")
                time.sleep(2.0)
                self.assertEqual(rig.count("AT+CPAS"), polls)
                ath = rig.count("ATH")
                rig.send("bz")
                self.assertEqual(rig.words(1, timeout=5), ["hu"])
                self.assertTrue(rig.wait_command("ATH", count=ath + 1, timeout=5))

    def test_unregistered_module_refuses_at_once(self):
        rig = self.make()
        rig.start()
        rig.inject("creg 2")
        self.assertTrue(wait_for(lambda: rig.get("GSM_STATUS") == "LOGOUT", 20))
        rig.send("fw13800138000")
        self.assertEqual(rig.words(1, timeout=5), ["hu"])
        time.sleep(1.5)
        self.assertEqual(rig.count("AT+CPAS"), 0)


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


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--ata", required=True)
    p.add_argument("--devsim", required=True)
    p.add_argument("--gsmsim", required=True)
    p.add_argument("--syscfg", required=True)
    p.add_argument("--fakesip")
    p.add_argument("case")
    ARGS = p.parse_args()
    gsmbb.ARGS = ARGS
    suite = unittest.TestLoader().loadTestsFromTestCase(globals()[ARGS.case])
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
