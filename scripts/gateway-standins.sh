# Sourced by the benchmark scripts: runs sipagent with its lines in a private
# $GW_ROOT, beside ata, the device stand-in, the GSM simulator and a media
# gateway stand-in per line. sipagent registers a number per line (100, 101,
# ...) toward a loopback address where nothing answers.
#
#   gw_start BUILD LINES SIP_PORT [more sipagent arguments]
#
# sets gw_sip (sipagent's pid) and gw_pids (every process started); the exit
# trap stops them and removes $GW_ROOT. gw_fail TEXT shows sipagent's log.
# GW_WRAP, when set, is a command put in front of sipagent (a profiler; the
# resident sizes shown are then the wrapper's).

gw_pids=()
gw_sip=

gw_cleanup()
{
    kill "${gw_pids[@]}" 2>/dev/null || true
    wait 2>/dev/null || true
    [ -n "${GW_ROOT:-}" ] && rm -rf "$GW_ROOT"
}

gw_fail()
{
    echo "$1"
    tail -n 20 "$GW_ROOT/sipagent.log"
    exit 1
}

gw_start()
{
    local build=$1 lines=$2 port=$3
    shift 3
    case $lines in 1|2|3|4) ;; *) echo "lines: 1 to 4"; exit 2;; esac
    GW_ROOT=$(mktemp -d /tmp/gwbench.XXXXXX)
    export GW_ROOT
    trap gw_cleanup EXIT
    mkdir -p "$GW_ROOT/tmp" "$GW_ROOT/etc/syscfg" "$GW_ROOT/dev" "$GW_ROOT/sbin"
    echo "nameserver 127.0.0.1" > "$GW_ROOT/etc/resolv.conf"
    : > "$GW_ROOT/etc/hosts"
    "$build/tools/syscfg/syscfg" set TELPORT "$lines"
    "$build/tools/devsim/devsim" --lines "$lines" > "$GW_ROOT/devsim.out" 2>&1 & gw_pids+=($!)
    "$build/tools/gsmsim/gsmsim" --log "$GW_ROOT/gsmsim.log" < /dev/null > /dev/null 2>&1 & gw_pids+=($!)
    local last=$((lines - 1)) i k n
    for i in $(seq 0 "$last"); do
        "$build/tools/mgsim/mgsim" -l "$i" -o "$GW_ROOT/mgsim$i.log" > /dev/null 2>&1 & gw_pids+=($!)
    done
    for _ in $(seq 50); do [ -e "$GW_ROOT/dev/gpio" ] && [ -e "$GW_ROOT/tmp/mg$last" ] && break; sleep 0.1; done
    "$build/ata/ata" > "$GW_ROOT/ata.log" 2>&1 & gw_pids+=($!)
    for _ in $(seq 50); do [ -S "$GW_ROOT/tmp/.ippui$last" ] && break; sleep 0.1; done
    local numbers=()
    for k in $(seq 1 "$lines"); do
        n=$((99 + k))
        numbers+=("--u$k" "$n" "--l$k" "$n" "--p$k" secret)
    done
    # shellcheck disable=SC2086
    ${GW_WRAP:-} "$build/src/sipagent" -s 127.0.0.1:15999 "${numbers[@]}" --lport "$port" "$@" > "$GW_ROOT/sipagent.log" 2>&1 &
    gw_sip=$!
    gw_pids+=($gw_sip)
    # Each line of sipagent binds its own UI socket.
    local made=0
    for _ in $(seq 50); do
        made=$(find "$GW_ROOT/tmp" -maxdepth 1 -name '.ippui_cli*' -type s | wc -l)
        [ "$made" = "$lines" ] && break
        kill -0 "$gw_sip" 2>/dev/null || break
        sleep 0.1
    done
    [ "$made" = "$lines" ] || gw_fail "sipagent made $made lines, not $lines:"
}

# Resident and peak resident size of a process, as "N kB".
gw_rss() { awk '/VmRSS/ {print $2, $3}' "/proc/$1/status"; }
gw_hwm() { awk '/VmHWM/ {print $2, $3}' "/proc/$1/status"; }
