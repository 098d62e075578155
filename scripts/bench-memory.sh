#!/usr/bin/env bash
# Resident memory of sipagent with its lines idle (one, or as many as given,
# up to four): ata, the device stand-in, the GSM simulator and a media gateway
# stand-in per line run beside it in a private $GW_ROOT; sipagent registers a
# number per line toward a loopback address where nothing answers.
# Usage: scripts/bench-memory.sh [build-dir] [lines]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-bench}
lines=${2:-1}
case $lines in 1|2|3|4) ;; *) echo "lines: 1 to 4"; exit 2;; esac
export GW_ROOT=$(mktemp -d /tmp/gwm.XXXXXX)
mkdir -p "$GW_ROOT/tmp" "$GW_ROOT/etc/syscfg" "$GW_ROOT/dev" "$GW_ROOT/sbin"
echo "nameserver 127.0.0.1" > "$GW_ROOT/etc/resolv.conf"
: > "$GW_ROOT/etc/hosts"
"$build/tools/syscfg/syscfg" set TELPORT "$lines"
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$GW_ROOT"; }
trap cleanup EXIT
"$build/tools/devsim/devsim" --lines "$lines" > "$GW_ROOT/devsim.out" 2>&1 & pids+=($!)
"$build/tools/gsmsim/gsmsim" --log "$GW_ROOT/gsmsim.log" < /dev/null > /dev/null 2>&1 & pids+=($!)
last=$((lines - 1))
for i in $(seq 0 "$last"); do
  "$build/tools/mgsim/mgsim" -l "$i" -o "$GW_ROOT/mgsim$i.log" > /dev/null 2>&1 & pids+=($!)
done
for _ in $(seq 50); do [ -e "$GW_ROOT/dev/gpio" ] && [ -e "$GW_ROOT/tmp/mg$last" ] && break; sleep 0.1; done
"$build/ata/ata" > "$GW_ROOT/ata.log" 2>&1 & pids+=($!)
for _ in $(seq 50); do [ -S "$GW_ROOT/tmp/.ippui$last" ] && break; sleep 0.1; done
numbers=()
for k in $(seq 1 "$lines"); do
  n=$((99 + k))
  numbers+=("--u$k" "$n" "--l$k" "$n" "--p$k" secret)
done
"$build/src/sipagent" -s 127.0.0.1:15999 "${numbers[@]}" --lport 15998 > "$GW_ROOT/sipagent.log" 2>&1 &
sip=$!
pids+=($sip)
sleep "${IDLE_SECONDS:-5}"
if ! kill -0 "$sip" 2>/dev/null; then
  echo "sipagent did not stay up:"; tail -n 20 "$GW_ROOT/sipagent.log"; exit 1
fi
# Each line of sipagent binds its own UI socket.
made=$(find "$GW_ROOT/tmp" -maxdepth 1 -name '.ippui_cli*' -type s | wc -l)
if [ "$made" != "$lines" ]; then
  echo "sipagent made $made lines, not $lines:"; tail -n 20 "$GW_ROOT/sipagent.log"; exit 1
fi
if [ "$lines" = 1 ]; then what="one line"; else what="$lines lines"; fi
if [ -n "${MEM_DETAIL:-}" ]; then
  # Where the resident memory is: the summary, then the mappings by size.
  grep -E '^(Rss|Pss|Shared|Private|Anonymous)' "/proc/$sip/smaps_rollup"
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = $6 == "" ? "[anon]" : $6} /^Rss:/ {rss[name] += $2}
       END {for (n in rss) if (rss[n] > 0) printf "%8d kB  %s\n", rss[n], n}' "/proc/$sip/smaps" | sort -rn | head -n 15
fi
echo "sipagent, $what idle: $(awk '/VmRSS/ {print $2, $3}' /proc/$sip/status) resident ($(awk '/VmHWM/ {print $2, $3}' /proc/$sip/status) peak)"
