"""The rig of sipagent's black-box tests, on the shared gwrig: the real
sipagent in a private $GW_ROOT with a fake ata on its line's UI socket,
mgsim as the media gateway, a small registrar stand-in, and SIPp as the far
end of the calls, all on loopback. Python's standard library only.

A case makes a rig, starts sipagent with the options it wants, waits for
the line to be registered and its gateway connected, and then speaks for
ata (send, expect) while SIPp plays the far end (uas, uac)."""
import argparse
import os
import re
import socket
import sys
import threading
import time
import unittest

import gwrig
from gwrig import wait_for  # noqa: F401  (the scripts take it from here)

# The programs under test and the scenario folder, from the command line.
TOOLS = None


def parse_args(argv=None):
    p = argparse.ArgumentParser()
    for opt in ("--sipagent", "--mgsim", "--scenarios"):
        p.add_argument(opt)
    p.add_argument("case", help="a test class, or CLASS.test_name")
    return p.parse_args(argv)


def main(module):
    """Runs the named case of the calling test script; exit status 0 or 1."""
    global TOOLS
    TOOLS = parse_args()
    suite = unittest.defaultTestLoader.loadTestsFromName(TOOLS.case, module)
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    sys.exit(0 if ok else 1)


def port_taken(port, kind=socket.SOCK_DGRAM):
    """True while some program holds the UDP port on 127.0.0.1."""
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind(("127.0.0.1", port))
        return False
    except OSError:
        return True
    finally:
        s.close()


def header(message, name):
    """The value of the first header "Name: value" of a SIP text, or ""."""
    m = re.search(r"^%s\s*:\s*(.*?)\r?$" % re.escape(name), message, re.M | re.I)
    return m.group(1) if m else ""


class Registrar:
    """A registrar stand-in on 127.0.0.1: answers every REGISTER with 200
    (the Contact and the expiry of the request), or with the status of
    refuse when set, or not at all when silent. Other requests get 200."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.refuse = None
        self.silent = False
        self.requests = []
        self._stop = False
        self._thread = threading.Thread(target=self._run, daemon=True)
        self._thread.start()

    def _run(self):
        while not self._stop:
            try:
                data, peer = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            text = data.decode(errors="replace")
            if text.startswith("SIP/2.0"):
                continue
            self.requests.append(text)
            if self.silent:
                continue
            status = "200 OK"
            if text.startswith("REGISTER") and self.refuse:
                status = self.refuse
            lines = ["SIP/2.0 " + status]
            for line in text.split("\r\n")[1:]:
                if not line:
                    break
                name = line.split(":", 1)[0].strip().lower()
                if name in ("via", "from", "call-id", "cseq"):
                    lines.append(line)
                elif name == "to":
                    lines.append(line if ";tag=" in line else line + ";tag=reg1")
                elif name == "contact" and status.startswith("200"):
                    lines.append(line)
            lines += ["Content-Length: 0", "", ""]
            try:
                self.sock.sendto("\r\n".join(lines).encode(), peer)
            except OSError:
                return

    def registers(self):
        return [r for r in self.requests if r.startswith("REGISTER")]

    def close(self):
        self._stop = True
        self._thread.join(2)
        self.sock.close()


class SipAgentRig(gwrig.GwRoot):
    """One private root with mgsim on line 0's gateway path, the registrar
    stand-in, a socket in ata's place on line 0's UI path, and (after start)
    sipagent with its account 1001 at the registrar and its proxy at
    proxy_port (where SIPp listens for the calls the line places)."""

    def __init__(self, prefix="gws."):
        super().__init__(prefix=prefix)
        self.sipagent = None
        self.registrar = Registrar()
        self.on_close(self.registrar.close)
        self.proxy_port = gwrig.free_port()
        self.sip_port = None
        self.words_seen = []
        self.sipp_runs = 0
        try:
            with open(self.path("/etc/hosts"), "w") as f:
                f.write("127.0.0.1 localhost\n")
            with open(self.path("/etc/resolv.conf"), "w") as f:
                f.write("nameserver 127.0.0.1\n")
            self.mgsim = self.spawn("mgsim", [TOOLS.mgsim, "-o", self.path("/mgsim.log")])
            assert wait_for(lambda: os.path.exists(self.path("/tmp/mg0")), 10), "mgsim did not start"
            self.ui = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            self.ui.bind(self.path("/tmp/.ippui0"))
            self.on_close(self.ui.close)
        except BaseException:
            self.close()
            raise

    # ---- sipagent ------------------------------------------------------------

    def start(self, args=(), digits="1001", registered=True):
        """Starts sipagent; with registered, waits until its account is
        registered and its line's gateway client is up."""
        self.sip_port = gwrig.free_port()
        argv = [TOOLS.sipagent, "-s", "127.0.0.1:%d" % self.registrar.port, "--proxy",
                "127.0.0.1:%d" % self.proxy_port, "-u", digits, "-l", digits, "-p", "secret", "-e", "3600",
                "--lport", str(self.sip_port), "--noalive"] + list(args)
        self.sipagent = self.spawn("sipagent", argv)
        if registered:
            assert self.wait_word(lambda w: w.startswith("SVRD"), 10), "not registered: %r" % self.words_seen
            assert self.wait_gateway(), "no gateway client"
        return self.sipagent

    def wait_gateway(self, timeout=10):
        """The line's gateway client has read the gateway's description."""
        return wait_for(lambda: re.search(r"conn \d+ info", self.mgsim_log()), timeout)

    def log(self):
        return self.sipagent.log() if self.sipagent else ""

    def mgsim_log(self):
        return self.read("/mgsim.log")

    def mg_sessions(self):
        """The gateway sessions of the calls, in order: for each connection
        that opened a channel, the words of its records ("open-channel",
        "set-channel", "enable", "disable", ..., "closed")."""
        sessions = {}
        for line in self.mgsim_log().splitlines():
            m = re.search(r"conn (\d+) (\S+)", line)
            if not m:
                continue
            conn, what = int(m.group(1)), m.group(2)
            if what == "open-channel":
                sessions[conn] = []
            if conn in sessions:
                sessions[conn].append(what)
        return [sessions[k] for k in sorted(sessions)]

    # ---- the UI socket, in ata's place -----------------------------------------

    def send(self, word):
        """A word as ata sends it: the text and a line end."""
        self.ui.sendto((word + "\n").encode(), self.path("/tmp/.ippui_cli0"))

    def recv(self, timeout=10):
        """The next word from sipagent (without its NUL), or None."""
        d = gwrig.recv_datagram(self.ui, timeout)
        if d is None:
            return None
        w = d[:-1] if d.endswith(b"\0") else d
        w = w.decode(errors="replace")
        self.words_seen.append(w)
        return w

    def wait_word(self, pred, timeout=10):
        """Reads words until one satisfies pred (a text or a predicate);
        the words read, the matching one last, or [] after the deadline."""
        if isinstance(pred, str):
            want = pred
            pred = lambda w: w == want  # noqa: E731
        got = []
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return []
            w = self.recv(left)
            if w is None:
                return []
            got.append(w)
            if pred(w):
                return got

    def expect(self, *words, timeout=10):
        """Reads words until each of words came, in this order (others may
        come between); the words read. Fails the case on the deadline."""
        got = []
        for want in words:
            more = self.wait_word(want, timeout)
            got += more
            if not more:
                raise AssertionError("no %r after %r" % (want, self.words_seen[-30:]))
        return got

    def quiet(self, seconds=0.5):
        """The words that arrive within seconds."""
        out = []
        end = time.monotonic() + seconds
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return out
            w = self.recv(left)
            if w is None:
                return out
            out.append(w)

    # ---- SIPp ---------------------------------------------------------------------

    def _sipp(self, scenario, port, target=None, service="1001", fill=None, extra=(), timeout=30):
        sipp = gwrig.require_program("sipp")
        self.sipp_runs += 1
        n = self.sipp_runs
        path = os.path.join(TOOLS.scenarios, scenario)
        if fill:
            # SIPp checks some fields (a status line) before it reads keys:
            # the scenario is written out with {{name}} filled in.
            with open(path) as f:
                text = f.read()
            for key, value in fill.items():
                text = text.replace("{{%s}}" % key, value)
            path = self.path("/sipp%d_%s" % (n, scenario))
            with open(path, "w") as f:
                f.write(text)
        argv = [sipp] + ([target] if target else []) + [
            "-sf", path, "-i", "127.0.0.1", "-p", str(port), "-s", service,
            "-m", "1", "-nostdin", "-timeout", "%ds" % timeout, "-timeout_error", "-trace_msg", "-message_file",
            self.path("/sipp%d_messages.log" % n), "-trace_err", "-error_file",
            self.path("/sipp%d_errors.log" % n)] + list(extra)
        p = self.spawn("sipp%d" % n, argv, log="/sipp%d_screen.log" % n)
        p.run = n
        return p

    def uas(self, scenario, fill=None, extra=(), timeout=30):
        """SIPp on the proxy's port, answering the call the line places."""
        p = self._sipp(scenario, self.proxy_port, fill=fill, extra=extra, timeout=timeout)
        assert wait_for(lambda: port_taken(self.proxy_port), 10), "SIPp did not start"
        return p

    def uac(self, scenario, service="1001", fill=None, extra=(), timeout=30):
        """SIPp calling the line's number at sipagent."""
        return self._sipp(scenario, gwrig.free_port(), target="127.0.0.1:%d" % self.sip_port, service=service,
                          fill=fill, extra=extra, timeout=timeout)

    def sipp_result(self, p, timeout=40):
        """SIPp's exit status once it ended (None while it runs on)."""
        try:
            return p.wait(timeout)
        except Exception:
            return None

    def sipp_messages(self, p):
        return self.read("/sipp%d_messages.log" % p.run)

    def sipp_errors(self, p):
        return self.read("/sipp%d_errors.log" % p.run) + self.read("/sipp%d_screen.log" % p.run)[-2000:]

    def sipp_sent(self, p, prefix):
        """The messages SIPp received (that sipagent sent) whose first line
        begins with prefix, in order."""
        out = []
        for block in re.split(r"-{10,}[^\n]*\n", self.sipp_messages(p)):
            m = re.search(r"(?:UDP|udp) message received \[\d+\] bytes :\s*\n\n(.*)", block, re.S)
            if m and m.group(1).startswith(prefix):
                out.append(m.group(1))
        return out

    def sipp_requests(self, p, method):
        """The requests of method that SIPp received, each once: a repeat
        (lost answer, or an answer slower than T1) has the branch and the
        CSeq of the request it repeats."""
        out, seen = [], set()
        for m in self.sipp_sent(p, method + " "):
            key = (header(m, "Via"), header(m, "CSeq"))
            if key not in seen:
                seen.add(key)
                out.append(m)
        return out


class RigCase(unittest.TestCase):
    """A test case whose rigs are closed however it ends."""

    def make(self):
        rig = SipAgentRig()
        self.addCleanup(rig.close)
        return rig
