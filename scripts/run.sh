#!/usr/bin/env bash
# Installs what is missing, builds, and runs the gateway on the project's own
# stand-ins in a private directory tree ($GW_ROOT): the DSP and GPIO stand-in
# (devsim), the GSM module simulator (gsmsim), a stand-in for sipagent's side
# of the line sockets (fakesip) and ata between them.
# RUN_SECONDS=N stops everything N seconds after the module has registered
# (when the hints are printed); otherwise Ctrl-C. LINES_N: number of lines
# (default 1). BUILD_DIR: build folder (default build). GW_ROOT: the tree to
# use (default a new one under /tmp).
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
syscfg="$build/tools/syscfg/syscfg"
"$syscfg" set TELPORT "${LINES_N:-1}"
# SMS from the GSM side go on to the SIP side (the "sms" hint below).
"$syscfg" get SMS_MODE >/dev/null || "$syscfg" set SMS_MODE RELAY
"$syscfg" get SMS_FW_NUM >/dev/null || "$syscfg" set SMS_FW_NUM 2001
echo "gateway root: $GW_ROOT (logs: devsim.log gsmsim.log fakesip.log ata.log, one time base)"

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
# Calls need the module registered with the network (its first answer to
# AT+CREG?, some 5-10 s after the start).
echo "waiting for the GSM module to register..."
for _ in $(seq 300); do
  [ "$("$syscfg" get GSM_STATUS 2>/dev/null)" = LOGIN ] && break
  sleep 0.1
done
[ "$("$syscfg" get GSM_STATUS 2>/dev/null)" = LOGIN ] || { echo "the GSM module did not register; see $GW_ROOT/ata.log" >&2; exit 1; }
ctl="$build/tools/devsim/devsimctl"
cat <<EOT
running: devsim, gsmsim, fakesip, ata; the module is registered and calls may begin.
(The module's set-up sequence goes on beside them for about 30 s more; it is
done when gsmsim.log shows AT+CCFC=0,4.)
  GSM call, the caller dials 42#: echo 'ring 5551234' > $GW_ROOT/gsmsim.ctl
                                  $ctl --root $GW_ROOT keys 42#
  GSM call to a hot line:         GW_ROOT=$GW_ROOT $syscfg set L1_FW_NUM_TO_VOIP 2001
                                  (then ring as above; no keys)
  SIP call to a GSM number:       echo 'fw 13800138000' > $GW_ROOT/fakesip.ctl
  the GSM callee answers:         echo answer > $GW_ROOT/gsmsim.ctl
  the SIP side hangs up:          echo bz > $GW_ROOT/fakesip.ctl
  the GSM caller hangs up:        echo nocarrier > $GW_ROOT/gsmsim.ctl
  SMS to the SIP side:            echo 'sms +8613800138000 hello' > $GW_ROOT/gsmsim.ctl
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
