#!/usr/bin/env python3
"""The ata program with the GSM module simulator on its serial port, the
device stand-ins and a fake sipagent peer on line 0, in real time.

usage: ata_gsm_blackbox.py --ata PATH --devsim PATH --gsmsim PATH --syscfg PATH CASE
"""
import argparse
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None


def wait_for(pred, timeout=15.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


class Rig:
    def __init__(self, cfg=None):
        self.root = tempfile.mkdtemp(prefix="gwg.", dir="/tmp")
        for d in ("tmp", "etc", "dev", "etc/syscfg"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        self.env = dict(os.environ, GW_ROOT=self.root)
        self.ata = None
        for key, value in (cfg or {}).items():
            self.set(key, value)
        self.devsim = subprocess.Popen([ARGS.devsim, "--lines", "1"], env=self.env,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        ready, _, _ = select.select([self.devsim.stdout], [], [], 10)
        assert ready and self.devsim.stdout.readline().strip() == b"ready", "devsim did not start"
        self.sim_ctl = self.path("/gsmsim.ctl")
        self.sim_log = self.path("/gsmsim.log")
        self.sim = subprocess.Popen([ARGS.gsmsim, "--fifo", self.sim_ctl, "--log", self.sim_log],
                                    env=self.env, stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        assert wait_for(lambda: os.path.islink(self.path("/dev/ttyS0")) and os.path.exists(self.sim_ctl), 10)
        self.ctl_fd = os.open(self.sim_ctl, os.O_WRONLY)
        os.mkfifo(self.path("/etc/ipin"), 0o600)
        self.peer = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.peer.bind(self.path("/tmp/.ippui_cli0"))
        self.peer.settimeout(15)

    def path(self, rel):
        return self.root + rel

    def set(self, key, value):
        subprocess.run([ARGS.syscfg, "set", key, value], env=self.env, check=True)

    def get(self, key):
        r = subprocess.run([ARGS.syscfg, "get", key], env=self.env, stdout=subprocess.PIPE)
        return r.stdout.decode().rstrip("\n") if r.returncode == 0 else None

    def start(self):
        self.log_path = self.path("/ata.log")
        self.log_file = open(self.log_path, "wb")
        self.ata = subprocess.Popen([ARGS.ata], env=self.env, stdout=self.log_file, stderr=self.log_file)
        assert self.recv() == "hu"

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def sim_commands(self):
        try:
            with open(self.sim_log) as f:
                return [m.group(1) for m in re.finditer(r"^\d+\.\d{3} RX (.*)$", f.read(), re.M)]
        except FileNotFoundError:
            return []

    def sim_text(self):
        with open(self.sim_log) as f:
            return f.read()

    def wait_command(self, text, count=1, timeout=15):
        return wait_for(lambda: self.sim_commands().count(text) >= count, timeout)

    def inject(self, command):
        os.write(self.ctl_fd, (command + "\n").encode())

    def recv(self):
        data = self.peer.recv(2048).decode()
        return data[:-1] if data.endswith("\n") else data

    def send(self, text):
        self.peer.sendto(text.encode(), self.path("/tmp/.ippui0"))

    def devlog(self):
        try:
            with open(self.path("/devsim.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def close(self):
        for p in (self.ata, self.sim, self.devsim):
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        self.devsim.stdout.close()
        os.close(self.ctl_fd)
        self.peer.close()
        if self.ata:
            self.log_file.close()
            if os.environ.get("ATA_BLACKBOX_KEEP_LOG"):
                sys.stderr.write(self.log())
        shutil.rmtree(self.root, ignore_errors=True)


class Base(unittest.TestCase):
    def make(self, **kw):
        rig = Rig(**kw)
        self.addCleanup(rig.close)
        return rig


class BringUp(Base):
    def test_module_comes_up_and_registers(self):
        rig = self.make(cfg={"TELPORT": "1"})
        rig.start()
        self.assertTrue(rig.wait_command("AT+CGMM"))
        self.assertTrue(wait_for(lambda: rig.get("GSM_MODEL") == "GTM900B"))
        self.assertTrue(wait_for(lambda: rig.get("GSM_STATUS") == "LOGIN"))
        log = rig.devlog()
        self.assertIn("gpio write 6 1", log)
        self.assertIn("gpio write 5 0", log)
        self.assertLess(log.index("gpio write 6 1"), log.index("gpio write 5 0"))
        # The FIFO's STATE names the module's state.
        fd = os.open(rig.path("/etc/ipin"), os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, b"STATE\n")
        os.close(fd)
        self.assertTrue(wait_for(lambda: "gsm state=GSM IDLE STATE" in rig.log()))

    def test_status_line_interrupt_is_enabled_and_beats(self):
        rig = self.make(cfg={"TELPORT": "1", "GSM_ST": "7"})
        rig.start()
        self.assertTrue(wait_for(lambda: "gpio irq3 10" in rig.devlog()))
        log = rig.devlog()
        self.assertLess(log.index("gpio irq mask=0x80 enable=1"), log.index("gpio irq2 1"))
        self.assertLess(log.index("gpio irq2 1"), log.index("gpio irq3 10"))
        self.assertTrue(rig.wait_command("AT+CGMM"))


class Sms(Base):
    def test_relay_both_ways_without_texts_in_logs(self):
        rig = self.make(cfg={"TELPORT": "1", "SMS_MODE": "RELAY", "SMS_FW_NUM": "2001"})
        rig.start()
        self.assertTrue(rig.wait_command("AT+CGMM"))
        rig.inject("sms +8613800138000 private words here")
        self.assertEqual(rig.recv(), "MSG 2001\n+8613800138000\nprivate words here")
        rig.send("MSG alice 7 13800138000\nanother private text")
        self.assertTrue(rig.wait_command('AT+CMGS="13800138000"'))
        self.assertTrue(wait_for(lambda: "SMS to 13800138000, 20 bytes" in rig.sim_text()))
        self.assertNotIn("private", rig.log())

    def test_info_reply_and_reboot_command(self):
        rig = self.make(cfg={"TELPORT": "1", "ADMIN_PASSWORD": "pw123", "@version": "V9"})
        stub = rig.path("/sbin/reboot")
        os.makedirs(os.path.dirname(stub))
        with open(stub, "w") as f:
            f.write('#!/bin/sh\necho "$0" >> "$(dirname "$0")/../reboot.log"\n')
        os.chmod(stub, 0o755)
        rig.start()
        self.assertTrue(rig.wait_command("AT+CGMM"))
        rig.inject("sms +8613800138000 info")
        self.assertTrue(rig.wait_command('AT+CMGS="+8613800138000"'))
        self.assertTrue(wait_for(lambda: re.search(r"SMS to \+8613800138000, \d+ bytes", rig.sim_text())))
        rig.inject("sms +8613800138000 REBOOT wrong")
        time.sleep(0.5)
        self.assertFalse(os.path.exists(rig.path("/reboot.log")))
        rig.inject("sms +8613800138000 REBOOT pw123")
        self.assertTrue(wait_for(lambda: os.path.exists(rig.path("/reboot.log"))))
        self.assertNotIn("pw123", rig.log())


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--ata", required=True)
    p.add_argument("--devsim", required=True)
    p.add_argument("--gsmsim", required=True)
    p.add_argument("--syscfg", required=True)
    p.add_argument("case")
    ARGS = p.parse_args()
    suite = unittest.TestLoader().loadTestsFromTestCase(globals()[ARGS.case])
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
