#!/usr/bin/env python3
"""ata in group mode as a black box: server and client programs in network
namespaces that each test makes (and removes), the GSM module simulator on
the server's serial port, members played by UDP sockets made inside the
namespaces. Everything runs in real time.

usage: ata_group_blackbox.py --ata PATH --devsim PATH --gsmsim PATH --syscfg PATH CASE
"""
import argparse
import ctypes
import itertools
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
CLONE_NEWNET = 0x40000000
SVR_PORT = 45001
CLI_PORT = 45000
_libc = ctypes.CDLL(None, use_errno=True)
_seq = itertools.count()


def wait_for(pred, timeout=15.0, step=0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def ip(*args, check=True):
    return subprocess.run(["ip"] + list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class Netns:
    """A network namespace of this test, with its loopback up."""

    def __init__(self, tag):
        self.name = "gwgrp%d%s%d" % (os.getpid(), tag, next(_seq))
        r = ip("netns", "add", self.name, check=False)
        if r.returncode != 0:
            raise unittest.SkipTest("ip netns not permitted: " + r.stderr.decode().strip())
        ip("-n", self.name, "link", "set", "lo", "up")

    def exec_prefix(self):
        return ["ip", "netns", "exec", self.name]

    def udp(self, address, port):
        """A UDP socket made inside the namespace, bound to address:port."""
        own = os.open("/proc/self/ns/net", os.O_RDONLY)
        target = os.open("/run/netns/" + self.name, os.O_RDONLY)
        try:
            if _libc.setns(target, CLONE_NEWNET) != 0:
                raise OSError(ctypes.get_errno(), "setns")
            try:
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                s.bind((address, port))
            finally:
                if _libc.setns(own, CLONE_NEWNET) != 0:
                    raise OSError(ctypes.get_errno(), "setns back")
        finally:
            os.close(own)
            os.close(target)
        s.settimeout(10)
        return s

    def delete(self):
        ip("netns", "del", self.name, check=False)


def veth(a, a_addr, b, b_addr):
    """A veth pair between two namespaces, with addresses and broadcast."""
    ip("-n", a.name, "link", "add", "gva", "type", "veth", "peer", "name", "gvb", "netns", b.name)
    ip("-n", a.name, "addr", "add", a_addr + "/24", "brd", "+", "dev", "gva")
    ip("-n", b.name, "addr", "add", b_addr + "/24", "brd", "+", "dev", "gvb")
    ip("-n", a.name, "link", "set", "gva", "up")
    ip("-n", b.name, "link", "set", "gvb", "up")


class Gateway:
    """One ata with its device stand-ins, run inside a namespace."""

    def __init__(self, ns, cfg, gsm=True):
        self.ns = ns
        self.root = tempfile.mkdtemp(prefix="gwp.", dir="/tmp")
        for d in ("tmp", "etc", "dev", "etc/syscfg"):
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        self.env = dict(os.environ, GW_ROOT=self.root)
        for key, value in cfg.items():
            subprocess.run([ARGS.syscfg, "set", key, value], env=self.env, check=True)
        self.devsim = subprocess.Popen([ARGS.devsim, "--lines", "1"], env=self.env,
                                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        ready, _, _ = select.select([self.devsim.stdout], [], [], 10)
        assert ready and self.devsim.stdout.readline().strip() == b"ready", "devsim did not start"
        self.sim_log = self.root + "/gsmsim.log"
        if gsm:
            self.sim = subprocess.Popen([ARGS.gsmsim, "--log", self.sim_log], env=self.env,
                                        stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            assert wait_for(lambda: os.path.islink(self.root + "/dev/ttyS0"), 10)
        os.mkfifo(self.root + "/etc/ipin", 0o600)
        # The sipagent side of line 0 (AF_UNIX by path: no namespace).
        self.peer = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.peer.bind(self.root + "/tmp/.ippui_cli0")
        self.log_path = self.root + "/ata.log"
        self.log_file = open(self.log_path, "wb")
        self.ata = subprocess.Popen(ns.exec_prefix() + [ARGS.ata], env=self.env,
                                    stdout=self.log_file, stderr=self.log_file)

    def get(self, key):
        r = subprocess.run([ARGS.syscfg, "get", key], env=self.env, stdout=subprocess.PIPE)
        return r.stdout.decode().rstrip("\n") if r.returncode == 0 else None

    def log(self):
        with open(self.log_path, "rb") as f:
            return f.read().decode(errors="replace")

    def commands(self):
        """(time, text) of every command the module simulator received."""
        try:
            with open(self.sim_log) as f:
                return [(float(m.group(1)), m.group(2))
                        for m in re.finditer(r"^(\d+\.\d{3}) RX (.*)$", f.read(), re.M)]
        except FileNotFoundError:
            return []

    def texts(self):
        return [t for _, t in self.commands()]

    def close(self):
        for p in (self.ata, self.sim, self.devsim):
            if p and p.poll() is None:
                p.send_signal(signal.SIGTERM)
                try:
                    p.wait(5)
                except subprocess.TimeoutExpired:
                    p.kill()
                    p.wait()
        if self.devsim:
            self.devsim.stdout.close()
        if self.peer:
            self.peer.close()
        if self.log_file:
            self.log_file.close()
            if os.environ.get("ATA_BLACKBOX_KEEP_LOG"):
                sys.stderr.write(self.log())
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)


def keepalive(num, state, name="KeepAlive"):
    return ("%s %s ui/1.0\nnum: %s\nstate: %d\n\n\n" % (name, name, num, state)).encode()


class Base(unittest.TestCase):
    def netns(self, tag):
        ns = Netns(tag)
        self.addCleanup(ns.delete)
        return ns

    def gateway(self, ns, cfg, gsm=True):
        g = Gateway.__new__(Gateway)
        g.ata = g.sim = g.devsim = g.peer = g.log_file = None
        g.root = None
        self.addCleanup(g.close)  # runs before the namespace goes, even after a failed start
        g.__init__(ns, cfg, gsm)
        return g

    def sock(self, ns, address, port):
        s = ns.udp(address, port)
        self.addCleanup(s.close)
        return s


class Discovery(Base):
    def test_client_finds_server_by_broadcast(self):
        ns_s, ns_c = self.netns("s"), self.netns("c")
        veth(ns_s, "10.203.0.1", ns_c, "10.203.0.2")
        server = self.gateway(ns_s, {"TELPORT": "1", "GROUP_MODE": "SVR"})
        self.assertTrue(wait_for(lambda: "group server created!" in server.log(), 10))
        client = self.gateway(ns_c, {"TELPORT": "1", "GROUP_MODE": "CLI", "GSM_NUMBER": "13900000001"},
                              gsm=False)
        # The client's broadcast crosses the veth; the server answers it,
        # takes the member and has the module forward to it.
        self.assertTrue(wait_for(lambda: "num=13900000001 state=0" in server.log(), 15), server.log())
        self.assertTrue(wait_for(lambda: 'AT+CCFC=0,3,"13900000001"' in server.texts(), 15))
        # The answer reached the client: its keep-alive follows the discovery.
        self.assertTrue(wait_for(lambda: "KeepAlive KeepAlive ui/1.0" in client.log(), 10), client.log())
        self.assertIn("Discovery Discovery ui/1.0", client.log())

    def test_configured_server_without_port(self):
        ns = self.netns("k")
        listener = self.sock(ns, "127.0.0.1", SVR_PORT)
        self.gateway(ns, {"TELPORT": "1", "GROUP_MODE": "CLI", "GSM_NUMBER": "13900000002",
                          "GROUP_SVR": "127.0.0.1"}, gsm=False)
        data, sender = listener.recvfrom(1024)
        self.assertEqual(keepalive("13900000002", 0), data)
        self.assertEqual(CLI_PORT, sender[1])


class Forwarding(Base):
    def test_forwarding_moves_to_the_next_idle_member_six_seconds_apart(self):
        ns = self.netns("f")
        server = self.gateway(ns, {"TELPORT": "1", "GROUP_MODE": "SVR"})
        a = self.sock(ns, "127.0.0.1", 45101)
        b = self.sock(ns, "127.0.0.1", 45102)
        # Let the module register and take its set-up sequence, which
        # clears the forwarding, before the members come.
        self.assertTrue(wait_for(lambda: server.get("GSM_STATUS") == "LOGIN", 20))
        self.assertTrue(wait_for(lambda: "AT+CMGF=1" in server.texts(), 20))
        a.sendto(keepalive("1001", 0), ("127.0.0.1", SVR_PORT))
        b.sendto(keepalive("1002", 0, "Discovery"), ("127.0.0.1", SVR_PORT))
        self.assertEqual(b"Discovery Discovery ui/1.0\naction:Ack\n\n", b.recv(1024))
        self.assertTrue(wait_for(lambda: "num=1002 state=0" in server.log(), 5))
        a.sendto(keepalive("1001", 1), ("127.0.0.1", SVR_PORT))
        # A member that sends what is no number changes nothing.
        b.sendto(keepalive('1";ATH;"', 0), ("127.0.0.1", SVR_PORT))
        self.assertTrue(wait_for(lambda: 'AT+CCFC=0,3,"1002"' in server.texts(), 60))
        cmds = server.commands()
        texts = [t for _, t in cmds]
        self.assertEqual(1, texts.count('AT+CCFC=0,3,"1001"'))
        erase = texts.index('AT+CCFC=0,4,"1001"')
        self.assertLess(texts.index('AT+CCFC=0,3,"1001"'), erase)
        self.assertLess(erase, texts.index('AT+CCFC=0,3,"1002"'))
        # Nothing is written for 6 s after a forwarding command.
        self.assertGreaterEqual(cmds[erase + 1][0] - cmds[erase][0], 5.9)
        self.assertFalse(any("ATH" in t for t in texts))
        self.assertIn("not a dial number", server.log())


def main():
    global ARGS
    p = argparse.ArgumentParser()
    for opt in ("--ata", "--devsim", "--gsmsim", "--syscfg"):
        p.add_argument(opt, required=True)
    p.add_argument("case")
    ARGS = p.parse_args()
    suite = unittest.TestLoader().loadTestsFromTestCase(globals()[ARGS.case])
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
