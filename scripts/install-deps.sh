#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those missing.
# Usage: scripts/install-deps.sh [build|run|test]
set -euo pipefail
what=${1:-test}
pkgs=(cmake ninja-build g++ pkg-config python3 libc-ares-dev libgtest-dev libgmock-dev libbenchmark-dev)
if [ "$what" = run ]; then
  # The registrar and the SIP phone of scripts/run.sh.
  pkgs+=(kamailio sip-tester)
elif [ "$what" = test ]; then
  # Real peers and tools for the tests.
  pkgs+=(clang libclang-rt-14-dev valgrind iproute2 sip-tester dnsmasq-base dante-server coturn kamailio)
fi
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  echo "installing: ${missing[*]}"
  $sudo apt-get update -q
  # Services from the peer packages must not start by themselves: tests run their own.
  made_policy=0
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $sudo tee /usr/sbin/policy-rc.d >/dev/null
    $sudo chmod 755 /usr/sbin/policy-rc.d
    made_policy=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
  [ "$made_policy" = 0 ] || $sudo rm -f /usr/sbin/policy-rc.d
fi
