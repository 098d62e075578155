#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a bounded time.
# Usage: scripts/fuzz.sh [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/.."
per=${1:-30}
build=${FUZZ_BUILD_DIR:-build-fuzz}
shopt -s nullglob
srcs=(fuzz/*.cpp)
if [ ${#srcs[@]} -eq 0 ]; then
  echo "fuzz: no targets"
  exit 0
fi
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DGW_FUZZ=ON -DGW_SANITIZE=ON -DGW_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
jobs=$(nproc)
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
fail=0
for s in "${srcs[@]}"; do
  # At most one target per core at a time.
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n || fail=1; done
  n=$(basename "$s" .cpp)
  corpus="$build/corpus/$n"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/corpus/$n" ] && seeds=("fuzz/corpus/$n")
  # Targets run side by side; each stops by itself.
  ( "$build/fuzz/fuzz_$n" -max_total_time="$per" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
      -print_final_stats=0 "$corpus" "${seeds[@]}" >"$build/fuzz_$n.log" 2>&1 \
    && echo "fuzz $n: clean for ${per}s" \
    || { echo "fuzz $n: FAILED"; tail -n 60 "$build/fuzz_$n.log"; exit 1; } ) &
done
while [ "$(jobs -rp | wc -l)" -gt 0 ]; do wait -n || fail=1; done
exit $fail
