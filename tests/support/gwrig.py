"""The rig of the black-box tests, for any of the gateway's programs and
their peers: a private $GW_ROOT, programs started with their logs and
stopped each by its own PID on every way out, waits for a log line or a
datagram with a deadline, free ports, and the rule that a missing peer
program or namespace fails when GW_REQUIRE_PEERS=1 (CI) instead of
skipping. Python's standard library only.
"""
import atexit
import datetime
import os
import re
import shutil
import random
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

# The stamp that begins every log line of a run (ata, devsim, gsmsim,
# fakesip, mgsim): local wall-clock time with milliseconds.
STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}"
_STAMP_RE = re.compile(r"^(%s) ?" % STAMP)


def require_peers():
    return os.environ.get("GW_REQUIRE_PEERS") == "1"


def skip_or_fail(reason):
    """A case that cannot run without a peer program or a namespace."""
    if require_peers():
        raise AssertionError("required by GW_REQUIRE_PEERS=1 but missing: " + reason)
    raise unittest.SkipTest(reason)


def require_program(name):
    """The path of a peer program, or skip_or_fail."""
    path = shutil.which(name) or (name if os.path.isabs(name) and os.access(name, os.X_OK) else None)
    if not path:
        skip_or_fail(name + " not installed")
    return path


def wait_for(pred, timeout=10.0, step=0.02):
    """Polls pred until it is true or the deadline passes; its last value."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if pred():
            return True
        time.sleep(step)
    return pred()


def stamp_seconds(stamp):
    """A log stamp as seconds since the epoch."""
    return datetime.datetime.strptime(stamp, "%Y-%m-%d %H:%M:%S.%f").timestamp()


def strip_stamp(line):
    return _STAMP_RE.sub("", line, count=1)


def stamped(text):
    """(seconds, rest) of every stamped line of a log text."""
    out = []
    for line in text.splitlines():
        m = _STAMP_RE.match(line)
        if m:
            out.append((stamp_seconds(m.group(1)), line[m.end():]))
    return out


def _status_kb(pid, field):
    try:
        with open("/proc/%d/status" % pid) as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return -1


def rss_kb(pid):
    """Resident memory of a process in kB, -1 when it cannot be read."""
    return _status_kb(pid, "VmRSS")


def peak_kb(pid):
    """Most resident memory the process ever had, in kB; -1 when unknown."""
    return _status_kb(pid, "VmHWM")


_ports = random.SystemRandom()


def free_port(kind=socket.SOCK_DGRAM, host="127.0.0.1"):
    """A port that nobody holds right now (others run tests beside us).
    Drawn below the kernel's ephemeral range (32768 up), so that a socket
    bound to port 0 elsewhere cannot take it before our peer binds it."""
    for _ in range(64):
        port = _ports.randint(12000, 32000)
        s = socket.socket(socket.AF_INET, kind)
        try:
            s.bind((host, port))
            return port
        except OSError:
            continue
        finally:
            s.close()
    raise OSError("no free port")


def recv_datagram(sock, timeout=10.0):
    """The next datagram within the deadline, or None."""
    sock.settimeout(max(timeout, 0.001))
    try:
        return sock.recv(65536)
    except socket.timeout:
        return None


def wait_datagram(sock, pred=lambda d: True, timeout=10.0):
    """The first datagram for which pred holds within the deadline, or None;
    the others are dropped."""
    end = time.monotonic() + timeout
    while True:
        left = end - time.monotonic()
        if left <= 0:
            return None
        d = recv_datagram(sock, left)
        if d is not None and pred(d):
            return d


# Every program started and not yet stopped, so that no way out of the
# test process (an exception, SIGTERM from ctest's timeout) leaves one.
_live = []


def _stop_live():
    for p in list(reversed(_live)):
        p.stop()


def _on_term(signum, frame):
    _stop_live()
    sys.exit(128 + signum)


atexit.register(_stop_live)
for _sig in (signal.SIGTERM, signal.SIGHUP):
    signal.signal(_sig, _on_term)


class Program:
    """One started program with its log file."""

    def __init__(self, name, argv, env, log_path=None, stdin=subprocess.DEVNULL, stdout=None):
        self.name = name
        self.log_path = log_path
        self._log = open(log_path, "ab") if log_path else None
        if stdout is not None:
            # The caller reads the output (such as a readiness line).
            out, err = stdout, subprocess.STDOUT
        else:
            out = err = self._log or subprocess.DEVNULL
        self.popen = subprocess.Popen(argv, env=env, stdin=stdin, stdout=out, stderr=err)
        self.pid = self.popen.pid
        _live.append(self)

    def running(self):
        return self.popen.poll() is None

    def poll(self):
        return self.popen.poll()

    def wait(self, timeout):
        return self.popen.wait(timeout)

    def stop(self, timeout=5.0):
        """SIGTERM to this program's own PID, SIGKILL when it does not go."""
        if self in _live:
            _live.remove(self)
        if self.popen.poll() is None:
            try:
                os.kill(self.pid, signal.SIGTERM)
                self.popen.wait(timeout)
            except subprocess.TimeoutExpired:
                os.kill(self.pid, signal.SIGKILL)
                self.popen.wait()
            except ProcessLookupError:
                pass
        for f in (self.popen.stdout, self.popen.stdin, self._log):
            if f:
                f.close()
        self._log = None
        return self.popen.returncode

    def log(self):
        if not self.log_path:
            return ""
        try:
            with open(self.log_path, "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def wait_log(self, needle, count=1, timeout=10.0):
        return wait_for(lambda: self.log().count(needle) >= count, timeout)


class GwRoot:
    """A private directory tree used as $GW_ROOT, and the programs started
    in it. close() stops them and removes the tree (GW_KEEP_ROOT=1 keeps
    it, and says where)."""

    def __init__(self, prefix="gw.", dirs=("tmp", "etc", "dev", "etc/syscfg")):
        self.root = tempfile.mkdtemp(prefix=prefix, dir="/tmp")
        for d in dirs:
            os.makedirs(os.path.join(self.root, d), exist_ok=True)
        self.env = dict(os.environ, GW_ROOT=self.root)
        self.programs = []
        self.closers = []

    def path(self, rel):
        return self.root + rel

    def spawn(self, name, argv, log=True, prefix=(), **kw):
        """Starts argv (under prefix, such as "ip netns exec NS") with its
        standard output and error in $GW_ROOT/NAME.log, or in the file below
        the root that log names, or nowhere when log is False."""
        path = self.path(log if isinstance(log, str) else "/%s.log" % name) if log else None
        p = Program(name, list(prefix) + list(argv), self.env, path, **kw)
        self.programs.append(p)
        return p

    def on_close(self, fn):
        """fn runs at close(), before the programs stop."""
        self.closers.append(fn)

    def read(self, rel):
        try:
            with open(self.path(rel), "rb") as f:
                return f.read().decode(errors="replace")
        except FileNotFoundError:
            return ""

    def close(self):
        for fn in reversed(self.closers):
            try:
                fn()
            except Exception:  # every closer runs
                pass
        self.closers = []
        for p in reversed(self.programs):
            p.stop()
        if os.environ.get("GW_KEEP_ROOT") == "1":
            sys.stderr.write("kept %s\n" % self.root)
        else:
            shutil.rmtree(self.root, ignore_errors=True)
