#!/usr/bin/env bash
# Builds the benchmarks in Release and runs them: bench_parser (messages/s and
# bytes/s of parse and parse + print), then callgrind on one parse + print of
# the typical INVITE with SDP and of every other message of the round-trip
# corpus, printing the instruction counts; sipagent's resident memory with
# one and with four lines idle; and, when SIPp is installed, sipagent
# answering OPTIONS at rising rates.
# Usage: scripts/bench.sh [extra bench_parser arguments]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BENCH_BUILD_DIR:-build-bench}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_BENCH=ON -DGW_TESTS=OFF >/dev/null
cmake --build "$build" -j "${BENCH_JOBS:-6}" --target bench_parser parse_print_once sipagent ata syscfg_tool devsim gsmsim mgsim
"$build/bench/parser/bench_parser" "$@"

msg=tests/osipparser2-parser/corpus/invite_sdp.sip
out=$(mktemp /tmp/callgrind.parser.XXXXXX)
trap 'rm -f "$out"' EXIT
# Symbols are bound at start-up so that lazy binding is not counted. The
# first figure is the call in a fresh process (every block is a first one:
# new slabs of the record pool, the top of a new heap); the second follows
# one uncounted warm-up call.
count() {
  LD_BIND_NOW=1 valgrind --tool=callgrind --callgrind-out-file="$out" \
    --toggle-collect=gw_parse_and_print "$build/bench/parser/parse_print_once" "$@" >/dev/null 2>&1
  callgrind_annotate "$out" 2>/dev/null | awk '/PROGRAM TOTALS/ && !n { gsub(",", "", $1); print $1; n = 1 }'
}
cold=$(count "$msg")
warm=$(count "$msg" warm)
echo "parse + print of $msg ($(wc -c <"$msg") bytes): ${cold} instructions (fresh process), ${warm} after one warm-up"

# Every message of the round-trip corpus, the INVITE's figure beside the others.
echo "parse + print of each corpus message, instructions (fresh process, after one warm-up):"
for m in tests/osipparser2-parser/corpus/*.sip; do
  printf "  %-28s %5d bytes %7s %7s\n" "$(basename "$m")" "$(wc -c <"$m")" "$(count "$m")" "$(count "$m" warm)"
done

# Memory of the running agent with its lines idle.
scripts/bench-memory.sh "$build"
scripts/bench-memory.sh "$build" 4

# Requests per second: OPTIONS at rising rates to a fresh sipagent each,
# with the memory 40 s after the load.
if command -v sipp >/dev/null; then
  bench/ua/options_rate.py --sipagent "$build/src/sipagent" --mgsim "$build/tools/mgsim/mgsim" \
    --configs p2p --logs file --rates 500,1000,2000 --linger 40
else
  echo "OPTIONS rates: sipp is not installed"
fi
