#!/usr/bin/env bash
# Resident memory of sipagent with one line idle: ata, the device stand-in,
# the GSM simulator and the media gateway stand-in run beside it in a private
# $GW_ROOT; sipagent registers toward a loopback address where nothing answers.
# Usage: scripts/bench-memory.sh [build-dir]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
export GW_ROOT=$(mktemp -d /tmp/gwm.XXXXXX)
mkdir -p "$GW_ROOT/tmp" "$GW_ROOT/etc/syscfg" "$GW_ROOT/dev" "$GW_ROOT/sbin"
echo "nameserver 127.0.0.1" > "$GW_ROOT/etc/resolv.conf"
: > "$GW_ROOT/etc/hosts"
"$build/tools/syscfg/syscfg" set TELPORT 1
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$GW_ROOT"; }
trap cleanup EXIT
"$build/tools/devsim/devsim" --lines 1 > "$GW_ROOT/devsim.out" 2>&1 & pids+=($!)
"$build/tools/gsmsim/gsmsim" --log "$GW_ROOT/gsmsim.log" < /dev/null > /dev/null 2>&1 & pids+=($!)
"$build/tools/mgsim/mgsim" -l 0 -o "$GW_ROOT/mgsim.log" > /dev/null 2>&1 & pids+=($!)
for _ in $(seq 50); do [ -e "$GW_ROOT/dev/gpio" ] && [ -e "$GW_ROOT/tmp/mg0" ] && break; sleep 0.1; done
"$build/ata/ata" > "$GW_ROOT/ata.log" 2>&1 & pids+=($!)
for _ in $(seq 50); do [ -S "$GW_ROOT/tmp/.ippui0" ] && break; sleep 0.1; done
"$build/src/sipagent" -s 127.0.0.1:15999 -u 100 -l 100 -p secret --lport 15998 > "$GW_ROOT/sipagent.log" 2>&1 &
sip=$!
pids+=($sip)
sleep "${IDLE_SECONDS:-5}"
if ! kill -0 "$sip" 2>/dev/null; then
  echo "sipagent did not stay up:"; tail -n 20 "$GW_ROOT/sipagent.log"; exit 1
fi
echo "sipagent, one line idle: $(awk '/VmRSS/ {print $2, $3}' /proc/$sip/status) resident ($(awk '/VmHWM/ {print $2, $3}' /proc/$sip/status) peak)"
