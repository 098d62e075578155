#!/usr/bin/env bash
# Resident memory of sipagent with its lines idle (one, or as many as given,
# up to four): ata, the device stand-in, the GSM simulator and a media gateway
# stand-in per line run beside it in a private $GW_ROOT; sipagent registers a
# number per line toward a loopback address where nothing answers.
# MEM_DETAIL=1 also shows where the resident memory is.
# Usage: scripts/bench-memory.sh [build-dir] [lines]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/gateway-standins.sh
build=${1:-build-bench}
lines=${2:-1}
gw_start "$build" "$lines" 15998
sleep "${IDLE_SECONDS:-5}"
kill -0 "$gw_sip" 2>/dev/null || gw_fail "sipagent did not stay up:"
if [ -n "${MEM_DETAIL:-}" ]; then
  # The summary, then the mappings by size.
  grep -E '^(Rss|Pss|Shared|Private|Anonymous)' "/proc/$gw_sip/smaps_rollup"
  awk '/^[0-9a-f]+-[0-9a-f]+ / {name = $6 == "" ? "[anon]" : $6} /^Rss:/ {rss[name] += $2}
       END {for (n in rss) if (rss[n] > 0) printf "%8d kB  %s\n", rss[n], n}' "/proc/$gw_sip/smaps" | sort -rn | head -n 15
fi
if [ "$lines" = 1 ]; then what="one line"; else what="$lines lines"; fi
echo "sipagent, $what idle: $(gw_rss "$gw_sip") resident ($(gw_hwm "$gw_sip") peak)"
