#!/usr/bin/env bash
# Fails when a project source defines a weak symbol: each function has one
# definition, and test doubles come through an explicit seam. With built
# programs given as arguments, their extern "C" symbols are checked too
# (weak C++ inline and template symbols are the compiler's own and pass).
set -euo pipefail
cd "$(dirname "$0")/.."
status=0
if grep -rnE '__attribute__[[:space:]]*\(\([^)]*\bweak\b|#[[:space:]]*pragma[[:space:]]+weak|__weak\b' \
    --include='*.c' --include='*.cc' --include='*.cpp' --include='*.h' --include='*.hpp' \
    src ata platform tools; then
    echo "check-sources: weak definitions above" >&2
    status=1
fi
for prog in "$@"; do
    [ -x "$prog" ] || continue
    # Unmangled (C) names that nm reports weak (W, V), less the C library's.
    weak=$(nm "$prog" | awk '$2 ~ /^[WV]$/ && $3 !~ /^_/ && $3 !~ /[.@]/ && $3 != "data_start" {print $3}')
    if [ -n "$weak" ]; then
        echo "check-sources: weak symbols in $prog:" >&2
        echo "$weak" >&2
        status=1
    fi
done
exit $status
