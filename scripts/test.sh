#!/usr/bin/env bash
# Installs what is missing, builds with the sanitizers and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh test
build=${BUILD_DIR:-build-test}
# No weak definitions in the project's sources.
scripts/check-sources.sh
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DGW_WERROR=ON -DGW_SANITIZE=ON -DGW_TESTS=ON
cmake --build "$build" -j "$(nproc)"
# Nor in the programs built from them.
scripts/check-sources.sh "$build/src/sipagent" "$build/ata/ata"
# The parsers of outside input, each fuzzed for a bounded time.
scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Green means every case ran: a missing peer program or namespace fails.
export GW_REQUIRE_PEERS=1
(cd "$build" && ctest --output-on-failure -j "$(nproc)" --timeout 300)
# Once more as the programs ship: optimised, without the sanitizers, so the
# parser's block pool (off under ASan) and the optimiser's warnings are
# covered too.
release=${build}-release
cmake -S . -B "$release" -G Ninja -DCMAKE_BUILD_TYPE=Release -DGW_WERROR=ON -DGW_SANITIZE=OFF -DGW_TESTS=ON
cmake --build "$release" -j "$(nproc)"
unset ASAN_OPTIONS UBSAN_OPTIONS
cd "$release"
ctest --output-on-failure -j "$(nproc)" --timeout 300
