#!/usr/bin/env python3
"""sipagent as a black box, started by the test in a private $GW_ROOT: its
command line, its start-up log, what other local users can read of it and
how it idles.

usage: sipagent_blackbox.py --sipagent PATH CASE
"""
import argparse
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import gwrig  # noqa: E402
from gwrig import wait_for  # noqa: E402

SIPAGENT = None
TICKS = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    """User and system time used so far by the process."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


class Base(unittest.TestCase):
    def setUp(self):
        self.root = gwrig.GwRoot(prefix="gws.")
        self.addCleanup(self.root.close)
        self.write("/etc/resolv.conf", "nameserver 127.0.0.1\n")
        self.write("/etc/hosts", "127.0.0.1 localhost\n")

    def write(self, rel, text):
        with open(self.root.path(rel), "w") as f:
            f.write(text)

    def start(self, args, stdin=subprocess.DEVNULL, name="sipagent"):
        return self.root.spawn(name, [SIPAGENT] + args, stdin=stdin)

    # One line in console mode, peer-to-peer: nothing to register, no
    # gateway to reach beyond its retries.
    def console_args(self):
        return ["--no-ui", "--p2p", "--mg", self.root.path("/tmp/mg0"), "--lport", str(gwrig.free_port())]

    def assert_idles(self, p, seconds=2.0):
        """Still running, using next to no CPU and writing next to no log."""
        self.assertIsNone(p.poll(), p.log())
        cpu, size = cpu_seconds(p.pid), len(p.log())
        time.sleep(seconds)
        self.assertIsNone(p.poll(), p.log())
        self.assertLess(cpu_seconds(p.pid) - cpu, 0.1 * seconds, "busy while it should idle")
        return len(p.log()) - size


class CommandLine(Base):
    def run_once(self, args):
        r = subprocess.run([SIPAGENT] + args, env=self.root.env, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=30)
        return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")

    def test_help_prints_one_screen_and_exits_2(self):
        code, out, err = self.run_once(["--help"])
        self.assertEqual(code, 2)
        self.assertIn("usage: sipagent", out)
        usage = out[out.index("usage: sipagent"):].splitlines()
        self.assertLessEqual(len(usage), 24)
        self.assertLessEqual(max(len(line) for line in usage), 80)
        for opt in ("--mg", "--ui", "--no-ui", "-s ", "--help"):
            self.assertIn(opt, out)

    def test_unknown_option_says_so_and_exits_2(self):
        code, out, err = self.run_once(["--no-such-option", "-s", "127.0.0.1"])
        self.assertEqual(code, 2)
        self.assertIn("unrecognized option", err)
        self.assertIn("usage: sipagent", err)

    def test_ports_outside_the_range_are_refused(self):
        for n, (args, says) in enumerate(
                ((["--lport", "70000"], "local port 70000 refused (--lport): a port is 1 to 65535"),
                 (["--relay-port", "0"], "--relay-port 0 refused: a port is 1 to 65535"))):
            p = self.start(["--no-ui", "--p2p", "--mg", "/tmp/mg0"] + args, name="sipagent%d" % n)
            self.assertTrue(p.wait_log("App init error!"), p.log())
            self.assertIn(says, p.log())
            # A failed start idles (it does not end the process).
            self.assert_idles(p, 1.0)
            p.stop()


class StartUp(Base):
    def test_missing_hosts_file_is_named_and_the_process_idles(self):
        os.unlink(self.root.path("/etc/hosts"))
        p = self.start(self.console_args())
        self.assertTrue(p.wait_log("App init error!"), p.log())
        log = p.log()
        self.assertIn("open hosts file error:No such file or directory (%s)" % self.root.path("/etc/hosts"), log)
        self.assertIn("resolver start error! (%s and %s must be readable)"
                      % (self.root.path("/etc/resolv.conf"), self.root.path("/etc/hosts")), log)
        self.assertEqual(self.assert_idles(p), 0, "a failed start writes nothing more")

    def test_log_shows_the_discovered_line_paths(self):
        socks = []
        for rel in ("/tmp/mg0", "/tmp/.ippui0"):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM if "ippui" in rel else socket.SOCK_STREAM)
            s.bind(self.root.path(rel))
            socks.append(s)
        self.addCleanup(lambda: [s.close() for s in socks])
        srv = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        srv.bind(("127.0.0.1", 0))
        self.addCleanup(srv.close)
        p = self.start(["-s", "127.0.0.1:%d" % srv.getsockname()[1], "-u", "100",
                        "--lport", str(gwrig.free_port())])
        self.assertTrue(p.wait_log("Display ="), p.log())
        log = p.log()
        self.assertIn("UI = %s" % self.root.path("/tmp/.ippui0"), log)
        self.assertIn("MG = %s" % self.root.path("/tmp/mg0"), log)
        self.assertNotIn("UI = (null)", log)


class Settings(Base):
    """A wrong setting is named in the log with what to check."""

    def challenging_registrar(self):
        """A registrar on 127.0.0.1 that challenges every REGISTER, as one
        does that takes neither the login nor the password."""
        srv = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        srv.bind(("127.0.0.1", 0))
        srv.settimeout(0.1)
        self.addCleanup(srv.close)
        done = []
        self.addCleanup(done.append, 1)

        def run():
            while not done:
                try:
                    data, peer = srv.recvfrom(65536)
                except (socket.timeout, OSError):
                    continue
                head, _, _ = data.decode(errors="replace").partition("\r\n\r\n")
                lines = head.split("\r\n")
                keep = [l for l in lines[1:] if l.split(":", 1)[0].strip().lower() in ("via", "from", "to", "call-id",
                                                                                       "cseq")]
                answer = "\r\n".join(["SIP/2.0 401 Unauthorized"] + keep + [
                    'WWW-Authenticate: Digest realm="gw.test", nonce="%d"' % time.monotonic_ns(),
                    "Content-Length: 0", "", ""])
                srv.sendto(answer.encode(), peer)

        threading.Thread(target=run, daemon=True).start()
        return srv.getsockname()[1]

    def test_refused_password_is_named(self):
        port = self.challenging_registrar()
        p = self.start(["--no-ui", "--mg", self.root.path("/tmp/mg0"), "-s", "127.0.0.1:%d" % port, "-u", "100",
                        "-l", "100", "-p", "wrong-one", "--lport", str(gwrig.free_port())])
        self.assertTrue(p.wait_log("refused the login and password of 100"), p.log()[-3000:])
        self.assertIn("127.0.0.1:%d refused the login and password of 100: check them" % port, p.log())
        self.assertNotIn("wrong-one", p.log())

    def test_registrar_without_an_answer_is_named(self):
        port = gwrig.free_port()
        # The REGISTER is given up after 2 s.
        self.write("/etc/syscfg/live", "NON_INVITE_TS_EXP=2\n")
        p = self.start(["--no-ui", "--mg", self.root.path("/tmp/mg0"), "-s", "127.0.0.1:%d" % port, "-u", "100",
                        "--lport", str(gwrig.free_port())])
        self.assertTrue(p.wait_log("register timedout"), p.log()[-3000:])
        self.assertIn("127.0.0.1:%d register timedout: no answer (check the server's address" % port, p.log())

    def test_missing_media_gateway_is_named(self):
        p = self.start(self.console_args())
        self.assertTrue(p.wait_log("mg connect error!"), p.log()[-3000:])
        self.assertIn("connect error:No such file or directory (%s)" % self.root.path("/tmp/mg0"), p.log())
        self.assertIn("is the media gateway running?", p.log())


class Secrets(Base):
    def test_command_line_of_a_running_agent_holds_no_secret(self):
        secrets = {"-p": "918273", "--p2": "827364", "--p3": "736455", "--p4": "645546",
                   "--relay-passwd": "554637", "--rc4-key": "463728"}
        args = self.console_args() + ["-u", "100"]
        for opt, value in secrets.items():
            args += [opt, value]
        p = self.start(args)
        self.assertTrue(p.wait_log("Display ="), p.log())
        with open("/proc/%d/cmdline" % p.pid, "rb") as f:
            cmdline = f.read().decode(errors="replace")
        for value in secrets.values():
            self.assertNotIn(value, cmdline)
            self.assertNotIn(value, p.log())
        words = cmdline.split("\0")
        for opt in secrets:
            self.assertIn(opt, words)
            self.assertEqual(words[words.index(opt) + 1], "", "the text after %s is wiped" % opt)
        self.assertIn("100", words, "other options stay as given")


class Console(Base):
    def test_end_of_standard_input_leaves_it_idle(self):
        p = self.start(self.console_args())
        self.assertTrue(p.wait_log("end of standard input"), p.log())
        # No spinning on the closed input, and a log of a few lines.
        grown = self.assert_idles(p, 5.0)
        self.assertLess(grown, 4096, p.log()[-2000:])
        log = p.log()
        self.assertEqual(log.count("end of standard input"), 1)
        self.assertNotIn("receive 0 bytes", log)

    def test_every_line_of_one_read_is_a_word(self):
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        p = self.start(self.console_args(), stdin=r)
        self.assertTrue(p.wait_log("Display ="), p.log())
        os.write(w, b"mdebug\n:logout\n")
        os.close(w)
        self.assertTrue(p.wait_log("end of standard input"), p.log())
        log = p.log()
        self.assertIn("receive ui: mdebug", log)
        self.assertIn("receive ui: :logout", log)


def main():
    global SIPAGENT
    ap = argparse.ArgumentParser()
    ap.add_argument("--sipagent", required=True)
    ap.add_argument("case")
    a = ap.parse_args()
    SIPAGENT = a.sipagent
    suite = unittest.defaultTestLoader.loadTestsFromName(a.case, sys.modules[__name__])
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
