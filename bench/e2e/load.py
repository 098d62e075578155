"""Load run of the whole gateway on its one line (not part of CI).

For --seconds (default 600) the SIP phone calls the gateway back to back:
one call at a time (a SIPp run per call), the GSM module simulator answers
each dialled call 300 ms after its ATD, the phone keys one digit by INFO and
hangs up 1 s after the answer, and the next call starts when the line is
free (the module's call of the last one hung up). While a call is up (its
ATD has reached the module) a second SIPp calls the busy line once; with
call waiting off each of these must get 486 and none may reach the module.
Then --gsm-calls (default 50) GSM calls to the phone on the hot line, the
phone hanging up after 1 s, for the RING-to-INVITE latency.

Reports the calls attempted, completed and failed, sipagent's and ata's
resident memory at the start and at the end (and every minute, and once
more --settle seconds after the calls), and the
RING-to-INVITE and INVITE-to-ATD latencies (median and 99th percentile)
from the logs' time stamps, with the share of each that the gateway adds
beyond the fixed waits of its own design: ata takes a RING 200 ms after
it; before an ATD it asks the module AT+CPAS, which goes out once the pause
of the command written before it has passed (at most 1000 ms), and the ATD
follows the AT+CPAS after that command's 1000 ms pause.

usage: bench/e2e/load.py --build DIR [--seconds N] [--gsm-calls N] [--settle N]
"""
import argparse
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, os.path.join(ROOT, "tests", "support"))
import atarig  # noqa: E402
import e2erig  # noqa: E402
import gwrig  # noqa: E402


def percentile(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    k = min(len(v) - 1, max(0, int(round(p / 100.0 * len(v) + 0.5)) - 1))
    return v[k]


SENT, RECEIVED = "Sending Message to ", "Receive a Message:"


def sip_messages(log, marker):
    """(stamp, first line, Call-ID) of each SIP message that sipagent's log
    shows it sent (SENT) or received (RECEIVED), in order: the stamp is the
    one of the log line that the message is printed under."""
    out = []
    lines = log.splitlines()
    last = None
    stamp_re = re.compile(r"^(%s) " % gwrig.STAMP)
    for i, line in enumerate(lines):
        m = stamp_re.match(line)
        if m:
            last = gwrig.stamp_seconds(m.group(1))
        if marker in line and last is not None and i + 1 < len(lines):
            call_id = None
            for l in lines[i + 1:i + 40]:
                if l.lower().startswith("call-id:"):
                    call_id = l.split(":", 1)[1].strip()
                    break
            out.append((last, lines[i + 1], call_id))
    return out


def first_per_call(msgs, prefix):
    seen, out = set(), []
    for t, first, cid in msgs:
        if first.startswith(prefix) and cid not in seen:
            seen.add(cid)
            out.append(t)
    return out


def stamps_of(text, needle):
    """The stamps of the log lines that hold needle."""
    return [t for t, rest in gwrig.stamped(text) if needle in rest]


def pair_latencies(starts, ends):
    """Each start with the first end after it that no earlier start took."""
    out, j = [], 0
    for s in starts:
        while j < len(ends) and ends[j] < s:
            j += 1
        if j == len(ends):
            break
        out.append((ends[j] - s) * 1000.0)
        j += 1
    return out


def last_before(values, t):
    """The latest of the sorted values at or before t, or None."""
    best = None
    for v in values:
        if v > t:
            break
        best = v
    return best


def summary(values):
    return "median %.1f, 99th percentile %.1f (%d calls)" % (percentile(values, 50), percentile(values, 99),
                                                              len(values))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--seconds", type=int, default=600)
    ap.add_argument("--gsm-calls", type=int, default=50)
    ap.add_argument("--settle", type=int, default=40, help="seconds without calls before the last memory figure")
    a = ap.parse_args()
    b = os.path.abspath(a.build)
    atarig.TOOLS = atarig.parse_args([
        "--ata", b + "/ata/ata", "--devsim", b + "/tools/devsim/devsim", "--gsmsim", b + "/tools/gsmsim/gsmsim",
        "--syscfg", b + "/tools/syscfg/syscfg", "--sipagent", b + "/src/sipagent", "--mgsim", b + "/tools/mgsim/mgsim",
        "--kamailio-cfg", ROOT + "/tools/kamailio/gateway.cfg.in", "--sipp-dir", ROOT + "/tests/e2e/sipp", "load"],
        extra=e2erig.OPTIONS)
    rig = e2erig.Gateway(cfg={"L1_FW_NUM_TO_PSTN": e2erig.GSM_CALLEE, "SIP_CONTACT0_CALL_WAIT": "0"},
                         expires=60, prefix="gwload.")
    try:
        run(rig, a)
    finally:
        rig.close()


class BusyCaller:
    """The second phone: one call at the busy line while a call is up."""

    def __init__(self, rig, remote, sipp_args):
        self.rig, self.remote, self.sipp_args = rig, remote, sipp_args
        self.program = None
        self.tried = self.refused_486 = self.other = 0

    def start(self):
        self.tried += 1
        self.program = self.rig.sipp("busy", "refused.xml", gwrig.free_port(), remote=self.remote,
                                     args=self.sipp_args + ["-m", "1", "-timeout", "20"],
                                     keys={"user": e2erig.PHONE_USER})

    def poll(self, wait=0):
        """Counts the busy call once its SIPp has ended."""
        if self.program is None:
            return
        if wait:
            gwrig.wait_for(lambda: not self.program.running(), wait)
        if self.program.running():
            return
        got = self.rig.read("/busy.messages")
        if self.program.poll() == 0 and "SIP/2.0 486" in got:
            self.refused_486 += 1
        else:
            self.other += 1
        self.program.stop()
        for name in ("/busy.messages", "/busy.errors"):
            if os.path.exists(self.rig.path(name)):
                os.unlink(self.rig.path(name))
        self.program = None


def run(rig, a):
    rig.wait_up()
    rig.inject("autoanswer 300")
    pids = {"sipagent": rig.sipagent.pid, "ata": rig.ata.pid}
    memory = [(0, {k: gwrig.rss_kb(p) for k, p in pids.items()})]
    started = time.monotonic()
    sipp_args = ["-s", e2erig.GW_USER, "-au", e2erig.PHONE_USER, "-ap", e2erig.PHONE_PASS]
    remote = "127.0.0.1:%d" % rig.kam_port
    busy = BusyCaller(rig, remote, sipp_args)
    attempted = completed = failed = 0
    next_sample = 60
    port = gwrig.free_port()
    atd = "ATD%s;" % e2erig.GSM_CALLEE
    # Back to back, one call at a time, for the time.
    while time.monotonic() - started < a.seconds:
        attempted += 1
        hangups = rig.count("ATH")
        dialled = rig.count(atd)
        caller = rig.sipp("caller", "call.xml", port, remote=remote,
                          args=sipp_args + ["-m", "1", "-d", "0", "-timeout", "30"],
                          keys={"user": e2erig.PHONE_USER, "dtmf": "1"})
        tried_busy = False
        while caller.running():
            busy.poll()
            if not tried_busy and busy.program is None and rig.count(atd) > dialled:
                tried_busy = True
                busy.start()
            time.sleep(0.02)
        ok = caller.poll() == 0
        caller.stop()
        # The line is free when the module's call has hung up.
        ok = gwrig.wait_for(lambda: rig.count("ATH") > hangups, 10) and ok
        if ok:
            completed += 1
        else:
            failed += 1
            sys.stderr.write("call %d failed: %s\n" % (attempted, rig.read("/caller.errors")[-1500:]))
        for name in ("/caller.messages", "/caller.errors"):
            if os.path.exists(rig.path(name)):
                os.unlink(rig.path(name))
        busy.poll(wait=25)
        elapsed = time.monotonic() - started
        if elapsed >= next_sample:
            memory.append((int(elapsed), {k: gwrig.rss_kb(p) for k, p in pids.items()}))
            next_sample += 60
    busy.poll(wait=25)
    memory.append((int(time.monotonic() - started), {k: gwrig.rss_kb(p) for k, p in pids.items()}))
    atd_total = rig.count(atd)
    # The calls' transactions end within seconds; what stays is kept memory.
    time.sleep(a.settle)
    settled = {k: gwrig.rss_kb(p) for k, p in pids.items()}

    # INVITE received by sipagent to ATD at the module, and the gateway's
    # own share: INVITE to "rg" read by ata. The rest is the command
    # queue's wait for the AT+CPAS slot and that command's pause.
    log = rig.sipagent_log()
    invites_in = first_per_call(sip_messages(log, RECEIVED), "INVITE ")
    ata_log = rig.read("/ata.log")
    rg_in = stamps_of(ata_log, ": rg")
    cpas = stamps_of(ata_log, "gsm_write(): AT+CPAS")
    writes = stamps_of(ata_log, "gsm_write(): ")
    atds = [t for t, c in rig.sim_stamped() if c.startswith("ATD")]
    invite_to_atd, invite_to_rg, waits, cpas_late, slot_late = [], [], [], [], []
    for t_atd in atds:
        t_rg = last_before(rg_in, t_atd)
        t_inv = last_before(invites_in, t_rg) if t_rg is not None else None
        t_cpas = last_before(cpas, t_atd)
        if None in (t_rg, t_inv, t_cpas) or t_cpas < t_rg:
            continue
        invite_to_atd.append((t_atd - t_inv) * 1000.0)
        invite_to_rg.append((t_rg - t_inv) * 1000.0)
        waits.append((t_atd - t_rg) * 1000.0)
        cpas_late.append((t_atd - t_cpas) * 1000.0 - 1000.0)
        # The AT+CPAS's slot: the "rg", or the end of the default pause
        # of the command written before it, whichever is later.
        t_prev = last_before([w for w in writes if w < t_cpas], t_cpas)
        slot = max(t_rg, t_prev + 1.0) if t_prev is not None else t_rg
        slot_late.append((t_cpas - slot) * 1000.0)

    # GSM calls to the phone on the hot line: RING to the INVITE sent.
    rig.set("L1_FW_NUM_TO_VOIP", e2erig.PHONE_USER)
    port = gwrig.free_port()
    phone = rig.sipp("phone", "hangup.xml", port, args=["-s", e2erig.PHONE_USER, "-d", "0",
                                                       "-m", str(a.gsm_calls)])
    # Registered for longer than the calls last.
    rig.register_phone(port, expires=3600)
    gsm_done = 0
    gsm_memory = [(0, {k: gwrig.rss_kb(p) for k, p in pids.items()})]
    for i in range(a.gsm_calls):
        ath = rig.count("ATH")
        rig.inject("ring " + e2erig.GSM_CALLER)
        if not gwrig.wait_for(lambda: rig.count("ATH") > ath, 15, step=0.02):
            break
        gsm_done += 1
        if gsm_done % 25 == 0:
            gsm_memory.append((gsm_done, {k: gwrig.rss_kb(p) for k, p in pids.items()}))
        time.sleep(0.5)
    if gsm_done == a.gsm_calls:
        gwrig.wait_for(lambda: not phone.running(), 30)
    phone.stop()
    memory.append((int(time.monotonic() - started), {k: gwrig.rss_kb(p) for k, p in pids.items()}))
    rings = [t for t, rest in gwrig.stamped(rig.read("/gsmsim.log")) if rest.startswith("EV ring")]
    invites_out = first_per_call(sip_messages(rig.sipagent_log(), SENT), "INVITE ")
    ring_to_invite = pair_latencies(rings, invites_out)

    print("load run: %d s of SIP calls to the GSM number, then %d GSM calls to the SIP phone, one line" %
          (a.seconds, a.gsm_calls))
    print("  SIP calls attempted %d, completed %d, failed %d; ATD at the module %d" %
          (attempted, completed, failed, atd_total))
    print("  calls at the busy line %d: 486 %d, other %d; none dialled: %s" %
          (busy.tried, busy.refused_486, busy.other, "yes" if atd_total == attempted else "NO"))
    print("  resident memory (kB), at s: " + "; ".join(
        "%d: sipagent %d ata %d" % (t, m["sipagent"], m["ata"]) for t, m in memory))
    print("  resident memory (kB) %d s after the calls: sipagent %d ata %d" %
          (a.settle, settled["sipagent"], settled["ata"]))
    print("  INVITE-to-ATD ms: " + summary(invite_to_atd))
    print("    of which the gateway's own (INVITE in sipagent to \"rg\" in ata) ms: " + summary(invite_to_rg))
    print("    and the command queue's waits (\"rg\" to ATD: the AT+CPAS slot and its 1000 ms pause) ms: " +
          summary(waits))
    print("    of which past the AT+CPAS's slot (\"rg\", or 1000 ms after the command before it) ms: " +
          summary(slot_late))
    print("    and past the AT+CPAS's pause (AT+CPAS to ATD less 1000) ms: " + summary(cpas_late))
    print("GSM calls to the SIP phone on the hot line: %d of %d ended" % (gsm_done, a.gsm_calls))
    print("  resident memory (kB), after calls: " + "; ".join(
        "%d: sipagent %d ata %d" % (n, m["sipagent"], m["ata"]) for n, m in gsm_memory))
    print("  RING-to-INVITE ms: " + summary(ring_to_invite))
    print("    less ata's 200 ms before taking a RING ms: " + summary([v - 200.0 for v in ring_to_invite]))


if __name__ == "__main__":
    main()
