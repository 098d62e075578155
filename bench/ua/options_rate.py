#!/usr/bin/env python3
"""OPTIONS at rising rates to sipagent (not part of CI).

For each configuration, log destination and rate, a fresh sipagent in a
private $GW_ROOT on loopback (one line, mgsim as its media gateway, a socket
in ata's place on the line's UI path) takes OPTIONS from SIPp
(bench/ua/sipp/options.xml) for --seconds at the rate. By default 40 s: a
server transaction of OPTIONS lives 32 s after its answer, so the run
reaches the steady number of live transactions and sees them end.
Configurations: "register" (account 1001 registered at a registrar
stand-in) and "p2p" (--p2p, nothing registers). Log destinations: "file"
(stderr to a file, as operators run it) and "null" (stderr to /dev/null).

Per run it reports the OPTIONS sent, answered with 200, SIPp's
retransmissions and failed calls, the kernel's drops on sipagent's socket
(the drops column of /proc/net/udp for its port) and the most bytes seen
queued there (the kernel counts about 1,280 for each OPTIONS; the default
receive buffer holds 212,992), sipagent's CPU (utime + stime over the run)
and its resident memory before and after. A run is clean when every
OPTIONS was answered, nothing was retransmitted and the kernel dropped
nothing.

usage: bench/ua/options_rate.py [--build DIR | --sipagent PATH --mgsim PATH]
         [--rates 100,200,500,1000,1500,2000] [--seconds 40] [--repeat 1]
         [--configs register,p2p] [--logs file,null] [--perf DIR]
         [--linger S] [--markdown FILE] [--scenario FILE] [--ip ADDRESS]
Without --sipagent it builds sipagent and mgsim in Release in --build
(default build-bench). With --perf it records `perf record -g` of sipagent
during each run into DIR. With --linger it also reports the resident
memory S seconds after the load (the server transactions of OPTIONS live
32 s after their answer). The peak is the most resident memory sipagent
ever had (VmHWM).

--scenario takes another SIPp scenario of bench/ua/sipp (or a path) in
place of options.xml: invite_scan.xml (INVITEs, each refused and never
acknowledged, as scanners leave them) or invite_refused.xml (each refusal
acknowledged); --ip the address SIPp sends from (127.0.0.2 makes it a
stranger, whose INVITEs get 403 in the register configuration). A flood
of 2,000 refused INVITEs from a stranger, and the memory 40 s after:
  bench/ua/options_rate.py --scenario invite_scan.xml --ip 127.0.0.2 \
      --configs register --logs null --rates 1000 --seconds 2 --linger 40
"""
import argparse
import os
import shutil
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import gwrig  # noqa: E402
import sipagentrig  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")
SCENARIO = os.path.join(HERE, "sipp", "options.xml")
USER = "1001"


def cpu_seconds(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICKS


def udp_socket(port):
    """(queued bytes, drops) of the UDP socket on 127.0.0.1:port, or None."""
    want = "0100007F:%04X" % port
    # The table is read a page at a time: sockets that others open and
    # close meanwhile can shift a line out of the read, so look again.
    for _ in range(20):
        with open("/proc/net/udp") as f:
            next(f)
            for line in f:
                cols = line.split()
                if cols[1] == want:
                    return int(cols[4].split(":")[1], 16), int(cols[-1])
    return None


def build(build_dir):
    jobs = os.environ.get("BENCH_JOBS", "4")
    subprocess.run(["cmake", "-S", ROOT, "-B", build_dir, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
                    "-DGW_BENCH=ON", "-DGW_TESTS=OFF"], check=True, stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", build_dir, "-j", jobs, "--target", "sipagent", "mgsim"], check=True,
                   stdout=subprocess.DEVNULL)


def options_probe(port, timeout=0.5):
    """True when sipagent answers one OPTIONS to the line's number with 200."""
    s = gwrig.socket.socket(gwrig.socket.AF_INET, gwrig.socket.SOCK_DGRAM)
    try:
        s.bind(("127.0.0.1", 0))
        me = s.getsockname()[1]
        text = ("OPTIONS sip:%s@127.0.0.1:%d SIP/2.0\r\n"
                "Via: SIP/2.0/UDP 127.0.0.1:%d;branch=z9hG4bKprobe%d\r\n"
                "From: <sip:probe@127.0.0.1:%d>;tag=probe\r\nTo: <sip:%s@127.0.0.1:%d>\r\n"
                "Call-ID: probe%d@127.0.0.1\r\nCSeq: 1 OPTIONS\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n"
                % (USER, port, me, me, me, USER, port, me))
        s.sendto(text.encode(), ("127.0.0.1", port))
        d = gwrig.recv_datagram(s, timeout)
        return d is not None and d.startswith(b"SIP/2.0 200")
    finally:
        s.close()


class Agent:
    """One sipagent with its line's peers in a private root."""

    def __init__(self, tools, config, log):
        sipagentrig.TOOLS = tools
        self.rig = sipagentrig.SipAgentRig(prefix="gwrate.")
        self.config = config
        self.log = log
        self._stop = False
        self._drain = None

    def start(self):
        rig = self.rig
        rig.sip_port = gwrig.free_port()
        argv = [rig_tools().sipagent, "-u", USER, "-l", USER, "--lport", str(rig.sip_port), "--noalive"]
        if self.config == "register":
            argv += ["-s", "127.0.0.1:%d" % rig.registrar.port, "--proxy", "127.0.0.1:%d" % rig.proxy_port,
                     "-p", "secret", "-e", "3600"]
        else:
            argv += ["--p2p"]
        rig.sipagent = rig.spawn("sipagent", argv, log=self.log == "file")
        if self.config == "register":
            assert rig.wait_word(lambda w: w.startswith("SVRD"), 15), "not registered: %r" % rig.words_seen
        assert rig.wait_gateway(15), "no gateway client"
        assert gwrig.wait_for(lambda: options_probe(rig.sip_port), 15, step=0.2), "no 200 to OPTIONS"
        # The line's words to ata are read and dropped while the load runs.
        self._drain = threading.Thread(target=self._drain_ui, daemon=True)
        self._drain.start()
        return rig.sipagent

    def _drain_ui(self):
        while not self._stop:
            try:
                gwrig.recv_datagram(self.rig.ui, 0.2)
            except OSError:
                return

    def log_bytes(self):
        try:
            return os.path.getsize(self.rig.path("/sipagent.log"))
        except OSError:
            return 0

    def close(self):
        self._stop = True
        if self._drain:
            self._drain.join(2)
        self.rig.close()


_TOOLS = None


def rig_tools():
    return _TOOLS


def sipp_stats(path):
    lines = open(path).read().splitlines() if os.path.exists(path) else []
    if len(lines) < 2:
        return {}
    head, last = lines[0].split(";"), lines[-1].split(";")
    return dict(zip(head, last))


def one_run(config, log, rate, seconds, perf_dir, linger, scenario, ip):
    agent = Agent(_TOOLS, config, log)
    try:
        p = agent.start()
        rig = agent.rig
        time.sleep(1.0)
        pid, port = p.pid, rig.sip_port
        rss0, cpu0 = gwrig.rss_kb(pid), cpu_seconds(pid)
        q0, drops0 = udp_socket(port)
        log0 = agent.log_bytes()
        sipp_port = gwrig.free_port()
        stat = rig.path("/sipp.stat")
        total = rate * seconds
        argv = [shutil.which("sipp"), "127.0.0.1:%d" % port, "-sf", scenario, "-i", ip, "-p",
                str(sipp_port), "-s", USER, "-r", str(rate), "-rp", "1000", "-m", str(total), "-l",
                str(max(rate * 40, 1000)), "-nostdin", "-timeout", "%ds" % (seconds + 40), "-trace_stat", "-stf",
                stat, "-fd", "1", "-trace_err", "-error_file", rig.path("/sipp_errors.log")]
        t0 = time.monotonic()
        sipp = rig.spawn("sipp", argv, log="/sipp_screen.log")
        perf = None
        if perf_dir:
            out = os.path.join(perf_dir, "perf.%s.%s.%d.data" % (config, log, rate))
            perf = rig.spawn("perf", ["perf", "record", "-g", "-o", out, "-p", str(pid), "--", "sleep",
                                      str(seconds)], log="/perf.log")
        queued_max = 0
        sipp_cpu = 0.0
        while sipp.running() and time.monotonic() - t0 < seconds + 60:
            s = udp_socket(port)
            if s:
                queued_max = max(queued_max, s[0])
            try:
                sipp_cpu = cpu_seconds(sipp.pid)
            except OSError:
                pass
            time.sleep(0.1)
        wall = time.monotonic() - t0
        cpu1, rss1, peak = cpu_seconds(pid), gwrig.rss_kb(pid), gwrig.peak_kb(pid)
        q1, drops1 = udp_socket(port)
        log1 = agent.log_bytes()
        sipp.stop()
        rss2 = None
        if linger:
            time.sleep(linger)
            rss2 = gwrig.rss_kb(pid)
        if perf:
            perf.wait(seconds + 30)
            perf.stop()
        st = sipp_stats(stat)

        def col(name):
            return int(st.get(name, "-1") or -1)
        return {
            "config": config, "log": log, "rate": rate, "seconds": seconds,
            "sent": col("TotalCallCreated"), "answered": col("SuccessfulCall(C)"),
            "retrans": col("Retransmissions(C)"), "failed": col("FailedCall(C)"),
            "drops": drops1 - drops0, "queued_max": queued_max, "wall": wall,
            "cpu": (cpu1 - cpu0) / wall * 100.0, "sipp_cpu": sipp_cpu / wall * 100.0,
            "rss0": rss0, "rss1": rss1, "rss2": rss2, "peak": peak, "log_mb": (log1 - log0) / 1e6,
        }
    finally:
        agent.close()


HEADER = ("| config | stderr | rate/s | sent | answered | retrans | failed | kernel drops | max queued B "
          "| CPU % | RSS kB before → after [→ lingered] | peak kB | log MB | SIPp CPU % |")
RULE = "|" + "---|" * 14


def row(r):
    rss = "%d → %d" % (r["rss0"], r["rss1"]) + (" → %d" % r["rss2"] if r["rss2"] is not None else "")
    return ("| %s | %s | %d | %d | %d | %d | %d | %d | %d | %.0f | %s | %d | %.1f | %.0f |" %
            (r["config"], r["log"], r["rate"], r["sent"], r["answered"], r["retrans"], r["failed"], r["drops"],
             r["queued_max"], r["cpu"], rss, r["peak"], r["log_mb"], r["sipp_cpu"]))


def clean(r):
    return r["sent"] > 0 and r["answered"] == r["sent"] and r["drops"] == 0 and r["retrans"] == 0


def main():
    global _TOOLS
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"))
    ap.add_argument("--sipagent")
    ap.add_argument("--mgsim")
    ap.add_argument("--rates", default="100,200,500,1000,1500,2000")
    ap.add_argument("--seconds", type=int, default=40)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--configs", default="register,p2p")
    ap.add_argument("--logs", default="file,null")
    ap.add_argument("--perf")
    ap.add_argument("--linger", type=int, default=0)
    ap.add_argument("--markdown", help="append the table to this file")
    ap.add_argument("--scenario", default=SCENARIO)
    ap.add_argument("--ip", default="127.0.0.1")
    a = ap.parse_args()
    if not shutil.which("sipp"):
        sys.exit("sipp is not installed")
    if not a.sipagent:
        build(a.build)
        a.sipagent = os.path.join(a.build, "src", "sipagent")
        a.mgsim = a.mgsim or os.path.join(a.build, "tools", "mgsim", "mgsim")
    if not a.mgsim:
        sys.exit("--mgsim is needed with --sipagent")
    if a.perf:
        os.makedirs(a.perf, exist_ok=True)
    scenario = a.scenario if os.path.exists(a.scenario) else os.path.join(HERE, "sipp", a.scenario)
    _TOOLS = sipagentrig.parse_args(["--sipagent", os.path.abspath(a.sipagent), "--mgsim",
                                     os.path.abspath(a.mgsim), "--scenarios", os.path.join(HERE, "sipp"), "x"])
    rates = [int(x) for x in a.rates.split(",")]
    results = []
    print(HEADER)
    print(RULE)
    sys.stdout.flush()
    for config in a.configs.split(","):
        for log in a.logs.split(","):
            for rate in rates:
                for _ in range(a.repeat):
                    r = one_run(config, log, rate, a.seconds, a.perf, a.linger, scenario, a.ip)
                    results.append(r)
                    print(row(r))
                    sys.stdout.flush()
    print()
    for config in a.configs.split(","):
        for log in a.logs.split(","):
            ok = [r["rate"] for r in results if r["config"] == config and r["log"] == log and clean(r)]
            bad = [r["rate"] for r in results if r["config"] == config and r["log"] == log and not clean(r)]
            best = max([x for x in ok if all(b > x for b in bad)], default=0)
            print("%s, stderr to %s: highest rate with every run clean: %s/s" % (config, log, best or "none"))
    if a.markdown:
        with open(a.markdown, "a") as f:
            f.write(HEADER + "\n" + RULE + "\n")
            for r in results:
                f.write(row(r) + "\n")


if __name__ == "__main__":
    main()
