#!/usr/bin/env python3
"""ata as a black box: the device stand-ins, a fake sipagent peer on each
line's UI socket, the command FIFO and the store tool from other processes.

usage: ata_blackbox.py --ata PATH --devsim PATH --syscfg PATH CASE
"""
import argparse
import os
import select
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None


def wait_for(pred, timeout=10.0, step=0.02):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


class Rig:
    """One private root with the stand-ins, the peers and an ata."""

    def __init__(self, lines=1, devices=True, fifo_mode=0o600, cfg=None, peers=True):
        self.root = tempfile.mkdtemp(prefix="gwt.", dir="/tmp")
        for d in ("tmp", "etc", "dev", "etc/syscfg"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        self.env = dict(os.environ, GW_ROOT=self.root)
        self.lines = lines
        self.devsim = None
        self.ata = None
        self.peers = {}
        for key, value in (cfg or {}).items():
            self.set(key, value)
        if devices:
            self.devsim = subprocess.Popen([ARGS.devsim, "--lines", str(lines)], env=self.env,
                                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            ready, _, _ = select.select([self.devsim.stdout], [], [], 10)
            assert ready and self.devsim.stdout.readline().strip() == b"ready", "devsim did not start"
        if fifo_mode is not None:
            path = os.path.join(self.root, "etc/ipin")
            os.mkfifo(path, 0o600)
            os.chmod(path, fifo_mode)
        for i in range(lines if peers else 0):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            s.bind(self.path("/tmp/.ippui_cli%d" % i))
            s.settimeout(10)
            self.peers[i] = s

    def path(self, rel):
        return self.root + rel

    def start(self):
        self.log_path = self.path("/ata.log")
        self.log_file = open(self.log_path, "wb")
        self.ata = subprocess.Popen([ARGS.ata], env=self.env, stdout=self.log_file, stderr=self.log_file)

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def wait_log(self, needle, count=1, timeout=10):
        return wait_for(lambda: self.log().count(needle) >= count, timeout)

    def set(self, key, value):
        subprocess.run([ARGS.syscfg, "set", key, value], env=self.env, check=True)

    def get(self, key):
        r = subprocess.run([ARGS.syscfg, "get", key], env=self.env, stdout=subprocess.PIPE)
        return r.stdout.decode().rstrip("\n") if r.returncode == 0 else None

    def wait_cfg(self, key, value, timeout=10):
        return wait_for(lambda: self.get(key) == value, timeout, step=0.05)

    def recv(self, line=0):
        return self.peers[line].recv(2048)

    def send(self, text, line=0, sock=None):
        (sock or self.peers[line]).sendto(text.encode(), self.path("/tmp/.ippui%d" % line))

    def ctl(self, command):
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

    def devlog(self):
        try:
            with open(self.path("/devsim.log")) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def fifo(self, text):
        fd = os.open(self.path("/etc/ipin"), os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, text.encode())
        os.close(fd)

    def close(self):
        for p in (self.ata, self.devsim):
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.devsim:
            self.devsim.stdout.close()
        if self.ata:
            self.log_file.close()
        for s in self.peers.values():
            s.close()
        if os.environ.get("ATA_BLACKBOX_KEEP_LOG") and self.ata:
            sys.stderr.write(self.log())
        shutil.rmtree(self.root, ignore_errors=True)


class Base(unittest.TestCase):
    rig = None

    def make(self, **kw):
        self.rig = Rig(**kw)
        self.addCleanup(self.rig.close)
        return self.rig


class Startup(Base):
    def test_hu_first_on_every_line_and_private_sockets(self):
        rig = self.make(lines=2, cfg={"TELPORT": "2"})
        rig.start()
        self.assertEqual(rig.recv(0), b"hu\n")
        self.assertEqual(rig.recv(1), b"hu\n")
        for i in (0, 1):
            st = os.stat(rig.path("/tmp/.ippui%d" % i))
            self.assertTrue(stat.S_ISSOCK(st.st_mode))
            self.assertEqual(st.st_mode & 0o777, 0o600)
        # What the channels asked of their devices at start-up.
        self.assertTrue(wait_for(lambda: "vpdspctl1 detect 4" in rig.devlog()))
        log = rig.devlog()
        for want in ("gpio open", "vpdspctl0 open", "vpdspctl0 gpioconfig 0000c00300000000",
                     "vpdspctl0 detect 2", "vpdspctl0 detect 3", "vpdspctl0 detect 4"):
            self.assertIn(want, log)
        self.assertIsNone(rig.ata.poll())
        self.assertTrue(rig.wait_log("!!! FXO create: 1!!!!"))

    def test_missing_line_device_leaves_the_line_out(self):
        rig = self.make(lines=1, cfg={"TELPORT": "2"})
        rig.start()
        self.assertEqual(rig.recv(0), b"hu\n")
        self.assertTrue(rig.wait_log("vpdspctl1:"))
        self.assertFalse(os.path.exists(rig.path("/tmp/.ippui1")))
        self.assertIsNone(rig.ata.poll())


class NoGpio(Base):
    def test_exits_255_without_gpio(self):
        rig = self.make(devices=False)
        rig.start()
        self.assertEqual(rig.ata.wait(20), 255)
        self.assertIn("gpio init failed!", rig.log())
        self.assertFalse(os.path.exists(rig.path("/tmp/.ippui0")))


class Login(Base):
    def test_svrd_rsip_and_foreign_sender(self):
        rig = self.make(cfg={"TELPORT": "1"})
        rig.start()
        self.assertEqual(rig.recv(), b"hu\n")
        rig.send("SVRD\n")
        self.assertTrue(rig.wait_cfg("STATUS_LINE0", "LOGIN"))
        self.assertEqual(rig.get("WD_TIMER"), "1000")

        # A datagram from any other path is not the line's peer.
        other = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        other.bind(rig.path("/tmp/intruder"))
        rig.send("RSIP\n", sock=other)
        other.close()
        rig.send("ci marker\n")
        self.assertTrue(rig.wait_log("channel 0: ci marker"))
        self.assertEqual(rig.get("STATUS_LINE0"), "LOGIN")
        self.assertNotIn("channel 0: RSIP", rig.log())

        rig.send("RSIP")
        self.assertTrue(rig.wait_cfg("STATUS_LINE0", "LOGOUT"))
        self.assertEqual(rig.get("WD_TIMER"), "100")


    def test_missing_peer_logs_the_line_out(self):
        rig = self.make(cfg={"TELPORT": "1", "WD_TIMER": "1000"}, peers=False)
        rig.start()
        self.assertTrue(rig.wait_cfg("STATUS_LINE0", "LOGOUT"))
        self.assertEqual(rig.get("WD_TIMER"), "100")
        self.assertIn("text=hu", rig.log())
        self.assertIsNone(rig.ata.poll())


class Fifo(Base):
    def test_fifo_commands(self):
        rig = self.make(cfg={"TELPORT": "1"})
        rig.start()
        self.assertEqual(rig.recv(), b"hu\n")
        rig.send("SVRD")
        self.assertTrue(rig.wait_cfg("STATUS_LINE0", "LOGIN"))
        rig.fifo("NETDOWN\n")
        self.assertTrue(rig.wait_cfg("STATUS_LINE0", "DOWN"))
        self.assertEqual(rig.get("WD_TIMER"), "100")
        rig.fifo("STATE \nSTATE\n")
        self.assertTrue(rig.wait_log("ata state=FXO IDLE STATE"))
        self.assertTrue(rig.wait_log("gsm state="))
        self.assertEqual(rig.log().count("ata state="), 1)
        self.assertNotIn("create ipin callback fail!", rig.log())

    def test_fifo_writable_by_others_is_not_used(self):
        rig = self.make(cfg={"TELPORT": "1"}, fifo_mode=0o622)
        rig.start()
        self.assertEqual(rig.recv(), b"hu\n")
        self.assertTrue(rig.wait_log("create ipin callback fail!"))
        with self.assertRaises(OSError):  # nobody reads it
            rig.fifo("NETDOWN\n")
        rig.send("SVRD")
        self.assertTrue(rig.wait_cfg("STATUS_LINE0", "LOGIN"))
        self.assertNotEqual(rig.get("STATUS_LINE0"), "DOWN")
        self.assertIsNone(rig.ata.poll())

    def test_missing_fifo(self):
        rig = self.make(cfg={"TELPORT": "1"}, fifo_mode=None)
        rig.start()
        self.assertEqual(rig.recv(), b"hu\n")
        self.assertTrue(rig.wait_log("create ipin callback fail!"))
        self.assertIsNone(rig.ata.poll())


class Dsp(Base):
    def test_key_records(self):
        rig = self.make(cfg={"TELPORT": "1"})
        rig.start()
        self.assertEqual(rig.recv(), b"hu\n")
        self.assertTrue(wait_for(lambda: "vpdspctl0 detect 4" in rig.devlog()))
        self.assertEqual(rig.ctl("key 0 11 100 10"), "ok 1")  # marked: ignored
        self.assertEqual(rig.ctl("key 0 12 100"), "ok 1")  # no key of ours
        self.assertEqual(rig.ctl("dsp 0 eb000000640005000000"), "ok 1")
        self.assertEqual(rig.ctl("key 0 5 100"), "ok 1")
        self.assertTrue(rig.wait_log("key=5 5"))
        self.assertEqual(rig.ctl("key 0 10 200"), "ok 1")
        self.assertTrue(rig.wait_log("key=10 *"))
        log = rig.log()
        self.assertNotIn("key=11", log)
        self.assertNotIn("key=12", log)
        # Key records are traced before the key code is looked at.
        self.assertEqual(log.count("dtmf detected:"), 3)
        self.assertEqual(rig.ctl("bogus"), "error unknown command")


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--ata", required=True)
    p.add_argument("--devsim", required=True)
    p.add_argument("--syscfg", required=True)
    p.add_argument("case")
    ARGS, rest = p.parse_known_args()
    suite = unittest.defaultTestLoader.loadTestsFromName(ARGS.case, sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
