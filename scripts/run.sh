#!/usr/bin/env bash
# Installs what is missing, builds, and runs the gateway on the project's own
# stand-ins in a private directory tree ($GW_ROOT).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_TESTS=OFF
cmake --build "$build" -j "$(nproc)"
export GW_ROOT=${GW_ROOT:-$(mktemp -d /tmp/gw.XXXXXX)}
mkdir -p "$GW_ROOT/tmp" "$GW_ROOT/etc/syscfg" "$GW_ROOT/dev"
echo "gateway root: $GW_ROOT"
# Only the program frames exist so far: each starts and says what it lacks.
"$build/src/sipagent" || true
"$build/ata/ata" || true
