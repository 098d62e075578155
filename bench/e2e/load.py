#!/usr/bin/env python3
"""Load run of the whole gateway on its one line (not part of CI).

For --seconds (default 600) the SIP phone calls the gateway back to back:
one SIPp with one call at a time, the GSM module simulator answers each
dialled call after 300 ms, the phone hangs up after 1 s, and the next call
starts when the line is free. Whenever a call is in progress (an ATD has
reached the module), a second SIPp calls the busy line once; with call
waiting off each of these must get 486 and none may reach the module.
Then --gsm-calls (default 50) GSM calls to the phone on the hot line, the
phone hanging up after 1 s, for the RING-to-INVITE latency.

Reports the calls attempted, completed and failed, sipagent's and ata's
resident memory at the start and at the end (and every minute, and once
more --settle seconds after the calls), and the
RING-to-INVITE and INVITE-to-ATD latencies (median and 99th percentile)
from the logs' time stamps.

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


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return -1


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
    i = 0
    stamp_re = re.compile(r"^(%s) " % gwrig.STAMP)
    while i < len(lines):
        m = stamp_re.match(lines[i])
        if m:
            last = gwrig.stamp_seconds(m.group(1))
        if marker in lines[i] and last is not None and i + 1 < len(lines):
            first = lines[i + 1]
            call_id = None
            for l in lines[i + 1:i + 40]:
                if l.lower().startswith("call-id:"):
                    call_id = l.split(":", 1)[1].strip()
                    break
            out.append((last, first, call_id))
        i += 1
    return out


def first_per_call(msgs, prefix):
    seen, out = set(), []
    for t, first, cid in msgs:
        if first.startswith(prefix) and cid not in seen:
            seen.add(cid)
            out.append(t)
    return out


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


def run(rig, a):
    rig.wait_up()
    rig.inject("autoanswer 300")
    pids = {"sipagent": rig.sipagent.pid, "ata": rig.ata.pid}
    memory = [(0, {k: rss_kb(p) for k, p in pids.items()})]
    started = time.monotonic()
    sipp_args = ["-s", e2erig.GW_USER, "-au", e2erig.PHONE_USER, "-ap", e2erig.PHONE_PASS]
    remote = "127.0.0.1:%d" % rig.kam_port
    # Back to back: one call at a time, as fast as they end, for the time.
    caller = rig.sipp("caller", "call.xml", gwrig.free_port(), remote=remote,
                      args=sipp_args + ["-l", "1", "-r", "100", "-d", "0", "-timeout", str(a.seconds),
                                        "-trace_stat", "-stf", rig.path("/caller.stat")],
                      keys={"user": e2erig.PHONE_USER, "dtmf": "1"})
    busy_tried = busy_486 = 0
    seen_atd = 0
    busy = None
    next_sample = 60
    while caller.running():
        elapsed = time.monotonic() - started
        if elapsed >= next_sample:
            memory.append((int(elapsed), {k: rss_kb(p) for k, p in pids.items()}))
            next_sample += 60
        atd = rig.count("ATD%s;" % e2erig.GSM_CALLEE)
        if busy is not None and not busy.running():
            if busy.poll() == 0 and "SIP/2.0 486" in rig.read("/busy.messages"):
                busy_486 += 1
            busy.stop()
            os.unlink(rig.path("/busy.messages"))
            busy = None
        if atd > seen_atd and busy is None and elapsed < a.seconds - 5:
            seen_atd = atd
            busy_tried += 1
            busy = rig.sipp("busy", "refused.xml", gwrig.free_port(), remote=remote,
                            args=sipp_args + ["-m", "1", "-timeout", "20"], keys={"user": e2erig.PHONE_USER})
        time.sleep(0.05)
    if busy is not None:
        busy.wait(25)
        if busy.poll() == 0 and "SIP/2.0 486" in rig.read("/busy.messages"):
            busy_486 += 1
        busy.stop()
    caller.stop()
    memory.append((int(time.monotonic() - started), {k: rss_kb(p) for k, p in pids.items()}))
    # The calls' transactions end within seconds; what stays is kept memory.
    time.sleep(a.settle)
    settled = {k: rss_kb(p) for k, p in pids.items()}

    stat = rig.read("/caller.stat").splitlines()
    header = stat[0].split(";") if stat else []
    last = stat[-1].split(";") if len(stat) > 1 else []

    def col(name):
        return int(last[header.index(name)]) if name in header and last else -1
    attempted, completed, failed = col("TotalCallCreated"), col("SuccessfulCall(C)"), col("FailedCall(C)")
    atd_total = rig.count("ATD%s;" % e2erig.GSM_CALLEE)

    # INVITE (received by sipagent) to ATD (at the module).
    log = rig.sipagent_log()
    invites_in = first_per_call(sip_messages(log, RECEIVED), "INVITE ")
    atds = [t for t, c in rig.sim_stamped() if c.startswith("ATD")]
    invite_to_atd = pair_latencies(invites_in, atds)

    # GSM calls to the phone on the hot line: RING to the INVITE sent.
    rig.set("L1_FW_NUM_TO_VOIP", e2erig.PHONE_USER)
    port = gwrig.free_port()
    phone = rig.sipp("phone", "hangup.xml", port, args=["-s", e2erig.PHONE_USER, "-d", "0",
                                                       "-m", str(a.gsm_calls)])
    rig.register_phone(port)
    gsm_done = 0
    for i in range(a.gsm_calls):
        ath = rig.count("ATH")
        rig.inject("ring " + e2erig.GSM_CALLER)
        if not gwrig.wait_for(lambda: rig.count("ATH") > ath, 15, step=0.02):
            break
        gsm_done += 1
        time.sleep(0.5)
    if gsm_done == a.gsm_calls:
        gwrig.wait_for(lambda: not phone.running(), 30)
    phone.stop()
    rings = [t for t, rest in gwrig.stamped(rig.read("/gsmsim.log")) if rest.startswith("EV ring")]
    invites_out = first_per_call(sip_messages(rig.sipagent_log(), SENT), "INVITE ")
    ring_to_invite = pair_latencies(rings, invites_out)

    print("load run: %d s, SIP phone to the GSM number, one line" % a.seconds)
    print("  calls attempted %d, completed %d, failed %d; ATD at the module %d" %
          (attempted, completed, failed, atd_total))
    print("  calls at the busy line %d, of which 486 %d; module dialled %d times for %d calls placed" %
          (busy_tried, busy_486, atd_total, attempted))
    print("  resident memory (kB), time s: " + "; ".join(
        "%d: sipagent %d ata %d" % (t, m["sipagent"], m["ata"]) for t, m in memory))
    print("  resident memory (kB) %d s after the calls: sipagent %d ata %d" %
          (a.settle, settled["sipagent"], settled["ata"]))
    print("  INVITE-to-ATD ms: median %.1f, 99th percentile %.1f (%d calls)" %
          (percentile(invite_to_atd, 50), percentile(invite_to_atd, 99), len(invite_to_atd)))
    print("GSM calls to the SIP phone on the hot line: %d of %d ended" % (gsm_done, a.gsm_calls))
    print("  RING-to-INVITE ms: median %.1f, 99th percentile %.1f (%d calls)" %
          (percentile(ring_to_invite, 50), percentile(ring_to_invite, 99), len(ring_to_invite)))


if __name__ == "__main__":
    main()
