#!/usr/bin/env bash
# Installs what is missing, builds, and runs the gateway on the project's own
# stand-ins in a private directory tree ($GW_ROOT): the DSP and GPIO stand-in
# (devsim), the GSM module simulator (gsmsim), a stand-in for sipagent's side
# of the line sockets (fakesip) and ata between them.
# RUN_SECONDS=N stops everything after N seconds; otherwise Ctrl-C.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh build
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
export GW_ROOT=${GW_ROOT:-$(mktemp -d /tmp/gw.XXXXXX)}
mkdir -p "$GW_ROOT/tmp" "$GW_ROOT/etc/syscfg" "$GW_ROOT/dev" "$GW_ROOT/sbin"
# Reboots ordered by ata only leave a note here.
printf '#!/bin/sh\necho "reboot requested $(date)" >> "%s/reboot.log"\n' "$GW_ROOT" > "$GW_ROOT/sbin/reboot"
chmod 755 "$GW_ROOT/sbin/reboot"
[ -p "$GW_ROOT/etc/ipin" ] || mkfifo -m 600 "$GW_ROOT/etc/ipin"
"$build/tools/syscfg/syscfg" set TELPORT "${LINES_N:-1}"
echo "gateway root: $GW_ROOT (logs: devsim.log gsmsim.log fakesip.log ata.log)"

pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; }
trap cleanup EXIT INT TERM
"$build/tools/devsim/devsim" --lines "${LINES_N:-1}" > "$GW_ROOT/devsim.out" 2>&1 &
pids+=($!)
"$build/tools/gsmsim/gsmsim" --fifo "$GW_ROOT/gsmsim.ctl" --log "$GW_ROOT/gsmsim.log" < /dev/null > "$GW_ROOT/gsmsim.out" 2>&1 &
pids+=($!)
"$build/tools/fakesip/fakesip" --lines "${LINES_N:-1}" --fifo "$GW_ROOT/fakesip.ctl" --log "$GW_ROOT/fakesip.log" < /dev/null > "$GW_ROOT/fakesip.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  [ -e "$GW_ROOT/dev/gpio" ] && [ -e "$GW_ROOT/dev/ttyS0" ] && break
  sleep 0.1
done
"$build/ata/ata" > "$GW_ROOT/ata.log" 2>&1 &
pids+=($!)
cat <<EOT
running: devsim, gsmsim, fakesip, ata
  GSM call:                 echo 'ring 5551234' > $GW_ROOT/gsmsim.ctl
  SIP call to a GSM number: echo 'fw 13800138000' > $GW_ROOT/fakesip.ctl
  the GSM callee answers:   echo answer > $GW_ROOT/gsmsim.ctl
  the SIP side hangs up:    echo bz > $GW_ROOT/fakesip.ctl
  the GSM caller hangs up:  echo nocarrier > $GW_ROOT/gsmsim.ctl
EOT
if [ -n "${RUN_SECONDS:-}" ]; then
  sleep "$RUN_SECONDS"
  echo "--- gsmsim.log (AT commands ata sent)"
  tail -n 20 "$GW_ROOT/gsmsim.log" || true
  echo "--- fakesip.log (line words between ata and the SIP side)"
  tail -n 20 "$GW_ROOT/fakesip.log" || true
else
  wait -n "${pids[@]}" || true
fi
