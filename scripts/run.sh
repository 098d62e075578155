#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole gateway on one machine
# in a private directory tree ($GW_ROOT): Kamailio as registrar and proxy on
# 127.0.0.1 (its configuration written here, one account for the gateway and
# one for a SIP phone), the DSP and GPIO stand-in (devsim), the GSM module
# simulator (gsmsim), the media gateway stand-in (mgsim), ata and sipagent;
# the SIP phone is SIPp, registered to Kamailio. Prints how to make each kind
# of call and where each log is.
# RUN_SECONDS=N stops everything N seconds after the hints are printed;
# otherwise Ctrl-C. BUILD_DIR: build folder (default build). GW_ROOT: the
# tree to use (default a new one under /tmp).
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
scripts/install-deps.sh run
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGW_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"
build=$(cd "$build" && pwd)
export GW_ROOT=${GW_ROOT:-$(mktemp -d /tmp/gw.XXXXXX)}
mkdir -p "$GW_ROOT/tmp" "$GW_ROOT/etc/syscfg" "$GW_ROOT/dev" "$GW_ROOT/sbin" "$GW_ROOT/kamailio"
# Reboots ordered by ata only leave a note here.
printf '#!/bin/sh\necho "reboot requested $(date)" >> "%s/reboot.log"\n' "$GW_ROOT" > "$GW_ROOT/sbin/reboot"
chmod 755 "$GW_ROOT/sbin/reboot"
[ -p "$GW_ROOT/etc/ipin" ] || mkfifo -m 600 "$GW_ROOT/etc/ipin"
# sipagent's resolver reads these below the root.
echo "nameserver 127.0.0.1" > "$GW_ROOT/etc/resolv.conf"
echo "127.0.0.1 localhost" > "$GW_ROOT/etc/hosts"

# Free ports on loopback: the registrar, the gateway, the SIP phone (as
# callee, as caller and while it registers).
read -r kam_port sip_port phone_port caller_port reg_port < <(python3 -c '
import socket
ss = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(5)]
for s in ss:
    s.bind(("127.0.0.1", 0))
print(" ".join(str(s.getsockname()[1]) for s in ss))')
gw_user=1000 gw_pass=gw-$RANDOM$RANDOM phone_user=2001 phone_pass=phone-$RANDOM$RANDOM
gsm_number=13800138000
sed -e "s|@PORT@|$kam_port|" -e "s|@MODULES@|/usr/lib/x86_64-linux-gnu/kamailio/modules/|" \
    -e "s|@GW_USER@|$gw_user|" -e "s|@GW_PASS@|$gw_pass|" \
    -e "s|@PHONE_USER@|$phone_user|" -e "s|@PHONE_PASS@|$phone_pass|" \
    tools/kamailio/gateway.cfg.in > "$GW_ROOT/kamailio/kamailio.cfg"

syscfg="$build/tools/syscfg/syscfg"
set_key() { "$syscfg" get "$1" >/dev/null || "$syscfg" set "$1" "$2"; }
"$syscfg" set TELPORT 1
# Status left by an earlier run in this tree would pass the waits below at once.
"$syscfg" unset GSM_STATUS || true
"$syscfg" unset STATUS_LINE0 || true
# sipagent: one line, one account registered at the registrar.
"$syscfg" set SIP_REGISTRAR "127.0.0.1:$kam_port"
"$syscfg" set SIP_LOCAL_PORT "$sip_port"
"$syscfg" set SIP_GROUP_NUM 1
"$syscfg" set SIP_LINE0_GROUP 0
"$syscfg" set SIP_CONTACT0_GROUP 0
"$syscfg" set SIP_CONTACT0_DIAL_DIGITS "$gw_user"
"$syscfg" set SIP_CONTACT0_LOGIN "$gw_user"
"$syscfg" set SIP_CONTACT0_PASSWD "$gw_pass"
set_key SIP_CONTACT0_EXPIRED 60
# ata: a SIP call to the gateway dials this GSM number; SMS from the GSM
# side go on to the SIP phone, and MESSAGEs from it become SMS.
set_key L1_FW_NUM_TO_PSTN "$gsm_number"
set_key SMS_MODE RELAY
set_key SMS_FW_NUM "$phone_user"

pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM
kamailio -DD -E -f "$GW_ROOT/kamailio/kamailio.cfg" -P "$GW_ROOT/kamailio/kamailio.pid" -Y "$GW_ROOT/kamailio" \
  -w "$GW_ROOT/kamailio" -m 32 -M 4 > "$GW_ROOT/kamailio.log" 2>&1 &
pids+=($!)
"$build/tools/devsim/devsim" --lines 1 > "$GW_ROOT/devsim.out" 2>&1 &
pids+=($!)
"$build/tools/gsmsim/gsmsim" --fifo "$GW_ROOT/gsmsim.ctl" --log "$GW_ROOT/gsmsim.log" < /dev/null > "$GW_ROOT/gsmsim.out" 2>&1 &
pids+=($!)
"$build/tools/mgsim/mgsim" -l 0 -o "$GW_ROOT/mgsim.log" > "$GW_ROOT/mgsim.out" 2>&1 &
pids+=($!)
for _ in $(seq 50); do
  [ -e "$GW_ROOT/dev/gpio" ] && [ -e "$GW_ROOT/dev/ttyS0" ] && [ -e "$GW_ROOT/tmp/mg0" ] && break
  sleep 0.1
done
"$build/ata/ata" > "$GW_ROOT/ata.log" 2>&1 &
pids+=($!)
"$build/src/sipagent" --syscfg > "$GW_ROOT/sipagent.log" 2>&1 &
pids+=($!)

# Calls need the module registered with the network (its first answer to
# AT+CREG?, some 5-10 s after the start) and the line logged in (the
# gateway registered at the registrar).
echo "waiting for the GSM module and the gateway to register..."
for _ in $(seq 300); do
  [ "$("$syscfg" get GSM_STATUS 2>/dev/null)" = LOGIN ] && [ "$("$syscfg" get STATUS_LINE0 2>/dev/null)" = LOGIN ] && break
  sleep 0.1
done
[ "$("$syscfg" get GSM_STATUS 2>/dev/null)" = LOGIN ] || { echo "the GSM module did not register; see $GW_ROOT/ata.log" >&2; exit 1; }
[ "$("$syscfg" get STATUS_LINE0 2>/dev/null)" = LOGIN ] || { echo "the gateway did not register; see $GW_ROOT/sipagent.log and kamailio.log" >&2; exit 1; }

# The SIP phone registers, with its contact where the answering SIPp of the
# hints below listens.
sipp=(sipp -i 127.0.0.1 -nostdin)
scen="$src/tests/e2e/sipp"
(cd "$GW_ROOT" && "${sipp[@]}" "127.0.0.1:$kam_port" -sf "$scen/register.xml" -m 1 -au "$phone_user" -ap "$phone_pass" \
  -key user "$phone_user" -key contact_port "$phone_port" -p "$reg_port" -key via_port "$reg_port" -key expires 3600 -timeout 10 -timeout_error \
  > "$GW_ROOT/phone-register.log" 2>&1) || { echo "the SIP phone did not register; see $GW_ROOT/phone-register.log" >&2; exit 1; }

ctl="$build/tools/devsim/devsimctl"
# [via_port] of the scenarios: the port the phone is reached at, its own.
phone="cd $GW_ROOT && sipp -i 127.0.0.1 -p $phone_port -key via_port $phone_port -m 1 -s $phone_user"
caller="cd $GW_ROOT && sipp 127.0.0.1:$kam_port -i 127.0.0.1 -p $caller_port -key via_port $caller_port -m 1 -s $gw_user -au $phone_user -ap $phone_pass -key user $phone_user"
cat <<EOT
running: kamailio (127.0.0.1:$kam_port), devsim, gsmsim, mgsim, ata, sipagent (127.0.0.1:$sip_port);
the module and the gateway ($gw_user) are registered, and so is the SIP phone ($phone_user).
(The module's set-up sequence goes on beside them for about 20 s more; it is
done when gsmsim.log shows AT+CCFC=0,4.)

GSM caller to the SIP phone (each SIPp line in a terminal of its own):
  the phone answers and waits:    $phone -sf $scen/answer.xml -d 1000
  (or answers, hangs up after 1 s: $phone -sf $scen/hangup.xml -d 1000)
  (for a hot line, before the call: GW_ROOT=$GW_ROOT $syscfg set L1_FW_NUM_TO_VOIP $phone_user
   and no keys; unset it to dial again)
  a GSM call comes in:            echo 'ring 5551234' > $GW_ROOT/gsmsim.ctl
  the caller dials the phone:     $ctl --root $GW_ROOT keys $phone_user#
  the GSM caller hangs up:        echo nocarrier > $GW_ROOT/gsmsim.ctl
SIP phone to the GSM number $gsm_number:
  the phone calls the gateway:    $caller -sf $scen/call.xml -key dtmf 5 -d 5000
  the GSM callee answers:         echo answer > $GW_ROOT/gsmsim.ctl   (once gsmsim.log shows the ATD)
  (it keys 5 by INFO, which reaches the module as AT+VTS=5, and hangs up 5 s later)
SMS and MESSAGE:
  the phone takes a MESSAGE:      $phone -sf $scen/message_in.xml
  an SMS comes in:                echo 'sms +8613800138000 hello' > $GW_ROOT/gsmsim.ctl
  the phone sends an SMS:         $caller -sf $scen/message_out.xml -key to $gsm_number -key text hello

logs in $GW_ROOT, one time base (local time with milliseconds) where a line
has a stamp: kamailio.log sipagent.log ata.log gsmsim.log (AT commands)
mgsim.log (media gateway requests) devsim.log (DSP and GPIO)
EOT
if [ -n "${RUN_SECONDS:-}" ]; then
  sleep "$RUN_SECONDS"
  echo "--- gsmsim.log (AT commands ata sent)"
  tail -n 20 "$GW_ROOT/gsmsim.log" || true
  echo "--- kamailio.log (registrations and relayed requests)"
  grep -E 'REGISTERED|RELAY|NOT FOUND' "$GW_ROOT/kamailio.log" | tail -n 20 || true
else
  wait -n "${pids[@]}" || true
fi
