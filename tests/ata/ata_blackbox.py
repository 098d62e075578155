#!/usr/bin/env python3
"""ata as a black box: the device stand-ins, a fake sipagent peer on each
line's UI socket, the command FIFO and the store tool from other processes.

usage: ata_blackbox.py --ata PATH --devsim PATH --syscfg PATH CASE
"""
import os
import socket
import stat
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import atarig  # noqa: E402
from atarig import wait_for  # noqa: E402


class Base(atarig.RigCase):
    pass


class Startup(Base):
    def test_hu_first_on_every_line_and_private_sockets(self):
        rig = self.make(lines=2, cfg={"TELPORT": "2"})
        rig.start()
        self.assertEqual(rig.recv_raw(0), b"hu\n")
        self.assertEqual(rig.recv_raw(1), b"hu\n")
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
        self.assertEqual(rig.recv_raw(0), b"hu\n")
        self.assertTrue(rig.wait_log("vpdspctl1:"))
        self.assertFalse(os.path.exists(rig.path("/tmp/.ippui1")))
        self.assertIsNone(rig.ata.poll())

    def test_no_line_channel_is_said(self):
        # (TELPORT, remove line 0's control device, the text)
        cases = (("0", False, 'no line channel: TELPORT="0" gives none'),
                 ("abc", False, 'no line channel: TELPORT="abc" gives none'),
                 ("1", True, "no line channel: none of the 1 lines could open its devices"))
        for telport, no_device, text in cases:
            with self.subTest(telport=telport, no_device=no_device):
                rig = self.make(cfg={"TELPORT": telport})
                if no_device:
                    os.unlink(rig.path("/dev/vpdspctl0"))
                rig.start()
                self.assertTrue(rig.wait_log(text), rig.log())
                self.assertIsNone(rig.ata.poll())

    def test_missing_module_port_is_named(self):
        rig = self.make(cfg={"TELPORT": "1"})
        rig.start()
        self.assertTrue(rig.wait_log("open %s: No such file or directory" % rig.path("/dev/ttyS0")), rig.log())
        self.assertIsNone(rig.ata.poll())


class NoGpio(Base):
    def test_exits_255_without_gpio(self):
        rig = self.make(devices=False)
        rig.start()
        self.assertEqual(rig.ata.wait(20), 255)
        self.assertIn("gpio init failed!", rig.log())
        # The device it looked for is named, below the root.
        self.assertIn("SYS ERROR: No such file or directory (%s)" % rig.path("/dev/gpio"), rig.log())
        self.assertFalse(os.path.exists(rig.path("/tmp/.ippui0")))


class Login(Base):
    def test_svrd_rsip_and_foreign_sender(self):
        rig = self.make(cfg={"TELPORT": "1"})
        rig.start()
        self.assertEqual(rig.recv_raw(), b"hu\n")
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
        self.assertEqual(rig.recv_raw(), b"hu\n")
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
        self.assertEqual(rig.recv_raw(), b"hu\n")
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
        self.assertEqual(rig.recv_raw(), b"hu\n")
        self.assertTrue(rig.wait_log("create ipin callback fail!"))
        self.assertIsNone(rig.ata.poll())


class Dsp(Base):
    def test_key_records(self):
        rig = self.make(cfg={"TELPORT": "1"})
        rig.start()
        self.assertEqual(rig.recv_raw(), b"hu\n")
        self.assertTrue(wait_for(lambda: "vpdspctl0 detect 4" in rig.devlog()))
        self.assertEqual(rig.devctl("key 0 11 100 10"), "ok 1")  # marked: ignored
        self.assertEqual(rig.devctl("key 0 12 100"), "ok 1")  # no key of ours
        self.assertEqual(rig.devctl("dsp 0 eb000000640005000000"), "ok 1")
        self.assertEqual(rig.devctl("key 0 5 100"), "ok 1")
        self.assertTrue(rig.wait_log("key=5 5"))
        self.assertEqual(rig.devctl("key 0 10 200"), "ok 1")
        self.assertTrue(rig.wait_log("key=10 *"))
        log = rig.log()
        self.assertNotIn("key=11", log)
        self.assertNotIn("key=12", log)
        # Key records are traced before the key code is looked at.
        self.assertEqual(log.count("dtmf detected:"), 3)
        self.assertEqual(rig.devctl("bogus"), "error unknown command")


if __name__ == "__main__":
    atarig.main(sys.modules[__name__])
