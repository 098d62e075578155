"""The rig of ata's black-box tests, on the shared gwrig: the device
stand-ins (devsim), the GSM module simulator (gsmsim) on the serial port,
sockets in sipagent's place on the lines' UI paths, the command FIFO, the
store tool and ata itself, all in one private $GW_ROOT."""
import argparse
import os
import select
import socket
import subprocess
import sys
import time
import unittest

import gwrig
from gwrig import wait_for  # noqa: F401  (the scripts take it from here)

# devsim's control client is the tool's.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "devsim"))
import devsimctl  # noqa: E402

# The programs under test, from the command line (parse_args).
TOOLS = None


def parse_args(argv=None, extra=()):
    """The programs' paths; extra: options of a rig built on this one."""
    p = argparse.ArgumentParser()
    for opt in ("--ata", "--devsim", "--gsmsim", "--syscfg", "--fakesip") + tuple(extra):
        p.add_argument(opt)
    p.add_argument("case", help="a test class, or CLASS.test_name")
    return p.parse_args(argv)


def main(module, extra=()):
    """Runs the named case of the calling test script; exit status 0 or 1."""
    global TOOLS
    TOOLS = parse_args(extra=extra)
    suite = unittest.defaultTestLoader.loadTestsFromName(TOOLS.case, module)
    ok = unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful()
    sys.exit(0 if ok else 1)


class AtaRig(gwrig.GwRoot):
    """One private root with the stand-ins, the peers and (after start) an
    ata. gsm: run the module simulator (with its control FIFO when
    sim_fifo); peers: bind sipagent's socket of every line."""

    def __init__(self, cfg=None, lines=1, devices=True, gsm=False, sim_fifo=True, fifo_mode=0o600, peers=True,
                 prefix="gwa."):
        super().__init__(prefix=prefix)
        self.lines = lines
        self.ata = self.devsim = self.sim = None
        self.ctl_fd = None
        self.peers = {}
        self.key_ts = 100
        self.on_close(self._close_sockets)
        try:
            self._set_up(cfg, lines, devices, gsm, sim_fifo, fifo_mode, peers)
        except BaseException:
            self.close()
            raise

    def _set_up(self, cfg, lines, devices, gsm, sim_fifo, fifo_mode, peers):
        for key, value in (cfg or {}).items():
            self.set(key, value)
        if devices:
            self.devsim = self.spawn("devsim", [TOOLS.devsim, "--lines", str(lines)], log=False,
                                     stdout=subprocess.PIPE)
            ready, _, _ = select.select([self.devsim.popen.stdout], [], [], 10)
            assert ready and self.devsim.popen.stdout.readline().strip() == b"ready", "devsim did not start"
        self.sim_log = self.path("/gsmsim.log")
        if gsm:
            argv = [TOOLS.gsmsim, "--log", self.sim_log]
            self.sim_ctl = self.path("/gsmsim.ctl") if sim_fifo else None
            if self.sim_ctl:
                argv += ["--fifo", self.sim_ctl]
            self.sim = self.spawn("gsmsim", argv, log="/gsmsim.out")
            assert wait_for(lambda: os.path.islink(self.path("/dev/ttyS0")) and
                            (not self.sim_ctl or os.path.exists(self.sim_ctl)), 10), "gsmsim did not start"
            if self.sim_ctl:
                self.ctl_fd = os.open(self.sim_ctl, os.O_WRONLY)
        if fifo_mode is not None:
            path = self.path("/etc/ipin")
            os.mkfifo(path, 0o600)
            os.chmod(path, fifo_mode)
        for i in range(lines if peers else 0):
            self.peers[i] = self.ui_socket(i)

    def _close_sockets(self):
        for s in self.peers.values():
            s.close()
        self.peers = {}
        if self.ctl_fd is not None:
            os.close(self.ctl_fd)
            self.ctl_fd = None

    def ui_socket(self, line):
        """A socket bound to sipagent's path of the line."""
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        s.bind(self.path("/tmp/.ippui_cli%d" % line))
        s.settimeout(15)
        return s

    # ---- ata --------------------------------------------------------------

    def start(self, prefix=()):
        """Starts ata (under prefix, such as "ip netns exec NS")."""
        self.ata = self.spawn("ata", [TOOLS.ata], prefix=prefix)
        return self.ata

    def log(self):
        return self.ata.log() if self.ata else ""

    def wait_log(self, needle, count=1, timeout=10):
        return wait_for(lambda: self.log().count(needle) >= count, timeout)

    # ---- the store -----------------------------------------------------------

    def set(self, key, value):
        subprocess.run([TOOLS.syscfg, "set", key, value], env=self.env, check=True)

    def unset(self, key):
        subprocess.run([TOOLS.syscfg, "unset", key], env=self.env, check=True)

    def get(self, key):
        r = subprocess.run([TOOLS.syscfg, "get", key], env=self.env, stdout=subprocess.PIPE)
        return r.stdout.decode().rstrip("\n") if r.returncode == 0 else None

    def wait_cfg(self, key, value, timeout=10):
        return wait_for(lambda: self.get(key) == value, timeout, step=0.05)

    # ---- the UI sockets --------------------------------------------------------

    def recv_raw(self, line=0):
        return self.peers[line].recv(2048)

    def recv(self, line=0):
        """The next word from ata on the line, without its newline."""
        data = self.recv_raw(line).decode()
        return data[:-1] if data.endswith("\n") else data

    def send(self, text, line=0, sock=None):
        (sock or self.peers[line]).sendto(text.encode(), self.path("/tmp/.ippui%d" % line))

    def words(self, n, timeout=15, line=0):
        self.peers[line].settimeout(timeout)
        return [self.recv(line) for _ in range(n)]

    def quiet(self, seconds=1.0, line=0):
        """The words that arrive within seconds (none expected, usually)."""
        out = []
        self.peers[line].settimeout(seconds)
        try:
            while True:
                out.append(self.recv(line))
        except socket.timeout:
            pass
        return out

    # ---- the device stand-ins --------------------------------------------------

    def devctl(self, command):
        return devsimctl.command(self.path("/devsim.ctl"), command)

    def devlog(self):
        """devsim's records, without their time stamps."""
        return [gwrig.strip_stamp(l) for l in self.read("/devsim.log").splitlines()]

    def keys(self, text):
        """Keys typed on the line (the GSM caller's DTMF, as the DSP
        reports them), 300 ms apart on the DSP's clock."""
        for c in text:
            self.key_ts += 300
            assert self.devctl("key 0 %d %d" % (devsimctl.key_code(c), self.key_ts)) == "ok 1"
            time.sleep(0.05)

    def tones(self):
        """The tones played on line 0, in order."""
        return [l.split(" tone ")[1] for l in self.devlog() if l.startswith("vpdspctl0 tone ")]

    def fifo(self, text):
        fd = os.open(self.path("/etc/ipin"), os.O_WRONLY | os.O_NONBLOCK)
        os.write(fd, text.encode())
        os.close(fd)

    # ---- the GSM module simulator ------------------------------------------------

    def sim_stamped(self):
        """(seconds, text) of every command the module received."""
        return [(t, rest[3:]) for t, rest in gwrig.stamped(self.read("/gsmsim.log")) if rest.startswith("RX ")]

    def sim_commands(self):
        return [text for _, text in self.sim_stamped()]

    def sim_text(self):
        return self.read("/gsmsim.log")

    def count(self, text):
        return self.sim_commands().count(text)

    def wait_command(self, text, count=1, timeout=15):
        return wait_for(lambda: self.sim_commands().count(text) >= count, timeout)

    def inject(self, command):
        os.write(self.ctl_fd, (command + "\n").encode())


class RigCase(unittest.TestCase):
    """A test case whose rigs are closed however it ends."""

    rig_class = AtaRig

    def make(self, **kw):
        rig = self.rig_class(**kw)
        self.addCleanup(rig.close)
        return rig

