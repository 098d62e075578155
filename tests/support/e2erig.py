"""The rig of the end-to-end tests, on atarig: the whole gateway in one
private $GW_ROOT with free ports. Kamailio as registrar and proxy (its own
configuration, one account for the gateway and one for a SIP phone), the
device stand-ins, the GSM module simulator, the media gateway stand-in,
ata and sipagent; SIPp plays the SIP phone, registered to Kamailio. Every
program is stopped by its own PID on every way out (gwrig)."""
import os
import signal
import socket
import subprocess
import time

import atarig
import gwrig
from gwrig import wait_for

KAMAILIO = "/usr/sbin/kamailio"
KAMAILIO_MODULES = "/usr/lib/x86_64-linux-gnu/kamailio/modules/"

# The two subscribers of the registrar, and the GSM side's numbers.
GW_USER, GW_PASS = "1000", "gw-Secret-1000"
PHONE_USER, PHONE_PASS = "2001", "phone-Secret-2001"
GSM_CALLER = "5551234"
GSM_CALLEE = "13800138000"

# Options of the end-to-end scripts besides atarig's.
OPTIONS = ("--sipagent", "--mgsim", "--kamailio-cfg", "--sipp-dir")


def tools():
    return atarig.TOOLS


def main(module):
    atarig.main(module, extra=OPTIONS)


def kamailio_config(template, port, modules=KAMAILIO_MODULES):
    """The registrar's configuration from its template (the same one that
    scripts/run.sh fills in)."""
    with open(template) as f:
        text = f.read()
    for key, value in (("PORT", str(port)), ("MODULES", modules), ("GW_USER", GW_USER), ("GW_PASS", GW_PASS),
                       ("PHONE_USER", PHONE_USER), ("PHONE_PASS", PHONE_PASS)):
        text = text.replace("@%s@" % key, value)
    return text


def sip_options_probe(port, timeout=0.2):
    """True when something answers an OPTIONS on the port."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.1", 0))
        me = s.getsockname()[1]
        msg = ("OPTIONS sip:127.0.0.1:%d SIP/2.0\r\nVia: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKprobe%d\r\n"
               "Max-Forwards: 5\r\nFrom: <sip:probe@127.0.0.1>;tag=p\r\nTo: <sip:127.0.0.1>\r\n"
               "Call-ID: probe%d@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nContent-Length: 0\r\n\r\n" %
               (port, me, me, time.monotonic_ns()))
        s.sendto(msg.encode(), ("127.0.0.1", port))
        return gwrig.recv_datagram(s, timeout) is not None
    finally:
        s.close()


class Kamailio:
    """Kamailio in the foreground with its files below the root; stopped by
    its main PID (which takes its children with it)."""

    def __init__(self, rig, port):
        self.rig = rig
        self.port = port
        self.dir = rig.path("/kamailio")
        os.makedirs(self.dir, exist_ok=True)
        self.cfg = os.path.join(self.dir, "kamailio.cfg")
        with open(self.cfg, "w") as f:
            f.write(kamailio_config(tools().kamailio_cfg, port))
        self.program = None

    def start(self):
        kam = gwrig.require_program(KAMAILIO)
        self.program = self.rig.spawn("kamailio", [
            kam, "-DD", "-E", "-f", self.cfg, "-P", self.dir + "/kamailio.pid", "-Y", self.dir, "-w", self.dir,
            "-m", "32", "-M", "4"], log="/kamailio.log")
        assert wait_for(lambda: not self.program.running() or sip_options_probe(self.port), 15), "kamailio is silent"
        assert self.program.running(), "kamailio did not start:\n" + self.log()[-3000:]

    def stop(self):
        if self.program:
            self.program.stop()
            self.program = None

    def log(self):
        return self.rig.read("/kamailio.log")

    def registrations(self, user):
        """The registrations accepted for the user, in order: their lines."""
        return [l for l in self.log().splitlines() if "REGISTERED %s " % user in l]


class Relay:
    """The phone's link to the registrar through a datagram relay of our
    own that loses a share of the datagrams in each direction (this
    machine's kernel has no netem). One socket: what the registrar sends
    to it goes to the phone's SIPp (the one started with this relay), what
    comes from elsewhere goes to the registrar. Runs in a thread of the
    test and ends at the rig's close."""

    def __init__(self, rig, registrar_port, loss, seed=1):
        import random
        import threading
        self.registrar = ("127.0.0.1", registrar_port)
        self.phone_port = None
        self.loss = loss
        self.rand = random.Random(seed)
        self.passed = self.dropped = 0
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(0.1)
        self.port = self.sock.getsockname()[1]
        self.running = True
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()
        rig.on_close(self.close)

    def _run(self):
        while self.running:
            try:
                data, src = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                return
            if src == self.registrar:
                if self.phone_port is None:
                    continue
                dst = ("127.0.0.1", self.phone_port)
            else:
                dst = self.registrar
            if self.rand.random() < self.loss:
                self.dropped += 1
                continue
            self.passed += 1
            try:
                self.sock.sendto(data, dst)
            except OSError:
                pass

    def close(self):
        self.running = False
        self.thread.join(2)
        self.sock.close()


class Gateway(atarig.AtaRig):
    """The whole gateway. cfg: store keys for ata and sipagent on top of
    the rig's own; expires: the gateway account's registration expiry (it
    refreshes at half of it); retry: sipagent's re-registration interval."""

    def __init__(self, cfg=None, expires=10, retry=2, sipagent_args=(), start=True, prefix="gwe."):
        super().__init__(cfg=None, gsm=True, peers=False, prefix=prefix)
        try:
            self.kam_port = gwrig.free_port()
            self.sip_port = gwrig.free_port()
            self.expires = expires
            self.retry = retry
            self.sipagent_args = list(sipagent_args)
            self.kamailio = self.mgsim = self.sipagent = None
            self._write_files()
            keys = {
                "TELPORT": "1",
                "SIP_REGISTRAR": "127.0.0.1:%d" % self.kam_port,
                "SIP_LOCAL_PORT": str(self.sip_port),
                "SIP_GROUP_NUM": "1",
                "SIP_LINE0_GROUP": "0",
                "SIP_CONTACT0_GROUP": "0",
                "SIP_CONTACT0_DIAL_DIGITS": GW_USER,
                "SIP_CONTACT0_LOGIN": GW_USER,
                "SIP_CONTACT0_PASSWD": GW_PASS,
                "SIP_CONTACT0_EXPIRED": str(expires),
                # A registrar that is gone is noticed within 2 s.
                "NON_INVITE_TS_EXP": "2",
            }
            keys.update(cfg or {})
            for k, v in keys.items():
                self.set(k, v)
            if start:
                self.start_all()
        except BaseException:
            self.close()
            raise

    def _write_files(self):
        # sipagent's resolver reads these below the root.
        with open(self.path("/etc/resolv.conf"), "w") as f:
            f.write("nameserver 127.0.0.1\n")
        with open(self.path("/etc/hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n")

    # ---- the programs --------------------------------------------------------

    def start_all(self):
        self.start_kamailio()
        self.start_mgsim()
        self.start_ata()
        self.start_sipagent()

    def start_kamailio(self):
        if not self.kamailio:
            self.kamailio = Kamailio(self, self.kam_port)
        self.kamailio.start()

    def start_mgsim(self):
        self.mgsim = self.spawn("mgsim", [tools().mgsim, "-l", "0", "-o", self.path("/mgsim.log")],
                                log="/mgsim.out")
        assert wait_for(lambda: os.path.exists(self.path("/tmp/mg0")), 10), "mgsim did not start"

    def start_ata(self):
        return self.start()

    def start_sipagent(self):
        self.sipagent = self.spawn("sipagent", [tools().sipagent, "--syscfg", "--rereg-inval=%d" % self.retry] +
                                   self.sipagent_args)
        return self.sipagent

    def restart(self, which, kill=False):
        """Stops the program by its PID and starts it again; with kill, it
        gets SIGKILL and leaves whatever it had open as it was."""
        old = getattr(self, which) if which != "kamailio" else self.kamailio.program
        if kill and old.running():
            os.kill(old.pid, signal.SIGKILL)
            old.wait(5)
        old.stop()
        getattr(self, "start_" + which)()

    # ---- what the gateway says ---------------------------------------------------

    def registrations(self):
        return self.kamailio.registrations(GW_USER)

    def wait_registered(self, count=1, timeout=15):
        return wait_for(lambda: len(self.registrations()) >= count, timeout, step=0.05)

    def logged_in(self):
        return self.get("STATUS_LINE0") == "LOGIN"

    def wait_up(self):
        """The module and the gateway are registered and ata's line is
        logged in: calls may begin."""
        assert self.wait_registered(), "the gateway did not register:\n" + self.sipagent_log()[-3000:]
        assert wait_for(self.logged_in, 15, step=0.05), "the line did not log in:\n" + self.log()[-2000:]
        assert wait_for(lambda: self.get("GSM_STATUS") == "LOGIN", 20, step=0.05), "the module did not register"

    def sipagent_log(self):
        return self.sipagent.log() if self.sipagent else ""

    def mg_log(self):
        return self.read("/mgsim.log")

    # ---- the SIP phone -----------------------------------------------------------

    def sipp(self, name, scenario, port, remote=None, args=(), keys=None, relay=None):
        """SIPp with a scenario of tests/e2e/sipp on its port, its messages
        and errors in $GW_ROOT/NAME.*; its stdout in NAME.log. The
        scenarios' [via_port] is the port the phone is reached at: its own,
        or with relay (a Relay) the relay's, through which it then sends."""
        sipp = gwrig.require_program("sipp")
        argv = [sipp] + ([remote] if remote else []) + [
            "-sf", os.path.join(tools().sipp_dir, scenario), "-i", "127.0.0.1", "-p", str(port), "-nostdin",
            "-trace_msg", "-message_file", self.path("/%s.messages" % name), "-trace_err", "-error_file",
            self.path("/%s.errors" % name), "-key", "via_port", str(relay.port if relay else port)] + list(args)
        if relay:
            relay.phone_port = port
            argv += ["-rsa", "127.0.0.1:%d" % relay.port]
        for k, v in (keys or {}).items():
            argv += ["-key", k, str(v)]
        return self.spawn(name, argv)

    def register_phone(self, contact_port, expires=300):
        """The SIP phone registers at the registrar with its contact on
        contact_port (where its answering SIPp listens, or a relay's port
        in front of it); waits for it."""
        p = self.sipp("phone-register", "register.xml", gwrig.free_port(), remote="127.0.0.1:%d" % self.kam_port,
                      args=["-m", "1", "-au", PHONE_USER, "-ap", PHONE_PASS, "-timeout", "10", "-timeout_error"],
                      keys={"user": PHONE_USER, "contact_port": contact_port, "expires": expires})
        try:
            assert p.wait(15) == 0, "the phone did not register:\n" + self.read("/phone-register.messages")[-3000:]
        except subprocess.TimeoutExpired:
            raise AssertionError("the phone's registration hangs")
        finally:
            p.stop()
        assert self.kamailio.registrations(PHONE_USER), "the registrar did not take the phone"


class GatewayCase(atarig.RigCase):
    rig_class = Gateway
