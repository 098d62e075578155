#!/usr/bin/env python3
"""ata in group mode as a black box: server and client programs in network
namespaces that each test makes (and removes), the GSM module simulator on
the server's serial port, members played by UDP sockets made inside the
namespaces. Everything runs in real time.

usage: ata_group_blackbox.py --ata PATH --devsim PATH --gsmsim PATH --syscfg PATH CASE
"""
import ctypes
import itertools
import os
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import atarig  # noqa: E402
import gwrig  # noqa: E402
from atarig import wait_for  # noqa: E402

CLONE_NEWNET = 0x40000000
SVR_PORT = 45001
CLI_PORT = 45000
_libc = ctypes.CDLL(None, use_errno=True)
_seq = itertools.count()


def ip(*args, check=True):
    return subprocess.run(["ip"] + list(args), check=check, stdout=subprocess.PIPE, stderr=subprocess.PIPE)


class Netns:
    """A network namespace of this test, with its loopback up."""

    def __init__(self, tag):
        self.name = "gwgrp%d%s%d" % (os.getpid(), tag, next(_seq))
        r = ip("netns", "add", self.name, check=False)
        if r.returncode != 0:
            gwrig.skip_or_fail("ip netns not permitted: " + r.stderr.decode().strip())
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


class Gateway(atarig.AtaRig):
    """One ata with its device stand-ins, run inside a namespace."""

    def __init__(self, ns, cfg, gsm=True):
        super().__init__(cfg=cfg, gsm=gsm, sim_fifo=False, prefix="gwp.")
        self.ns = ns
        # The sipagent side of line 0 is bound by the rig (AF_UNIX by path:
        # no namespace).
        self.start(prefix=ns.exec_prefix())

    def commands(self):
        """(time, text) of every command the module simulator received."""
        return self.sim_stamped()

    def texts(self):
        return self.sim_commands()


def keepalive(num, state, name="KeepAlive"):
    return ("%s %s ui/1.0\nnum: %s\nstate: %d\n\n\n" % (name, name, num, state)).encode()


class Base(unittest.TestCase):
    def netns(self, tag):
        ns = Netns(tag)
        self.addCleanup(ns.delete)
        return ns

    def gateway(self, ns, cfg, gsm=True):
        # A start that fails closes what it made; afterwards the cleanup
        # runs before the namespace goes.
        g = Gateway(ns, cfg, gsm)
        self.addCleanup(g.close)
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


if __name__ == "__main__":
    atarig.main(sys.modules[__name__])
