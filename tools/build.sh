#!/bin/sh
# Configures and builds the given trees under out/ (default: current).
#   current  the gateway's configuration
#   legacy   the older firmware line
#   asan     current under AddressSanitizer and UndefinedBehaviorSanitizer
#   fuzz     current with the libFuzzer targets (clang)
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
[ $# -gt 0 ] || set -- current
for tree in "$@"; do
    dir="$top/out/$tree"
    case $tree in
        current) set -- -DKX_CONFIG=current ;;
        legacy) set -- -DKX_CONFIG=legacy ;;
        asan) set -- -DKX_CONFIG=current -DKX_SANITIZE=ON ;;
        fuzz) set -- -DKX_CONFIG=current -DKX_FUZZ=ON -DKX_TESTS=OFF
              export CC=clang CXX=clang++ ;;
        *) echo "unknown tree: $tree" >&2; exit 2 ;;
    esac
    cmake -S "$top" -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" >/dev/null
    unset CC CXX
done
