#!/usr/bin/env bash
# sipagent answering OPTIONS at rising rates (not in CI). sipagent runs with
# one line beside its stand-ins (scripts/gateway-standins.sh); SIPp on
# loopback sends each OPTIONS once (no retransmissions) at each rate in turn
# for STEP_SECONDS (default 10) and counts the 200s that come back; an
# OPTIONS unanswered for 5 s is lost. The kernel's drop counter of
# sipagent's socket (/proc/net/udp) gives the datagrams it never read.
# Usage: bench/sip/options_rate.sh [build-dir] [rate/s ...]
#        (default build-bench; rates 250 500 1000 1500 2000)
set -euo pipefail
cd "$(dirname "$0")/../.."
. scripts/gateway-standins.sh
build=${1:-build-bench}
shift || true
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(250 500 1000 1500 2000)
secs=${STEP_SECONDS:-10}
port=${SIP_PORT:-15988}
command -v sipp >/dev/null || { echo "sipp is not installed"; exit 2; }
gw_start "$build" 1 "$port"
sleep 2
kill -0 "$gw_sip" 2>/dev/null || gw_fail "sipagent did not stay up:"

# Datagrams the kernel dropped at the socket bound to the port.
drops()
{
    awk -v p="$(printf ':%04X' "$1")" '$2 ~ p"$" {d += $NF} END {print d + 0}' /proc/net/udp
}

# One column of the last line of a SIPp statistics file.
stat_col()
{
    awk -F';' -v name="$2" 'NR == 1 {for (i = 1; i <= NF; i++) if ($i == name) c = i} END {print c ? $c : -1}' "$1"
}

echo "sipagent on 127.0.0.1:$port, one line; ${secs} s per rate; idle: $(gw_rss "$gw_sip") resident"
for rate in "${rates[@]}"; do
    stat="$GW_ROOT/options-$rate.stat"
    before=$(drops "$port")
    sipp "127.0.0.1:$port" -sf bench/sip/options.xml -s 100 -i 127.0.0.1 -p $((port + 1)) -nostdin -nr \
        -r "$rate" -rp 1000 -m $((rate * secs)) -l $((rate * 6)) -timeout $((secs + 30))s \
        -trace_stat -stf "$stat" -fd 1 -trace_err -error_file "$GW_ROOT/options-$rate.errors" \
        > "$GW_ROOT/options-$rate.out" 2>&1 || true
    kill -0 "$gw_sip" 2>/dev/null || gw_fail "sipagent ended at $rate/s:"
    sent=$(stat_col "$stat" "TotalCallCreated")
    answered=$(stat_col "$stat" "SuccessfulCall(C)")
    failed=$(stat_col "$stat" "FailedCall(C)")
    echo "$rate/s: sent $sent, answered $answered, lost $failed; kernel drops at sipagent's socket" \
        "$(($(drops "$port") - before)); sipagent $(gw_rss "$gw_sip") resident"
    sleep 2
done
echo "sipagent peak: $(gw_hwm "$gw_sip")"
