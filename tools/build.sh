#!/bin/sh
# Configures and builds the given trees under out/ (default: current).
#   current  the gateway's configuration
#   legacy   the older firmware line
#   asan     current under AddressSanitizer and UndefinedBehaviorSanitizer
#   fuzz     current with the libFuzzer targets (clang)
#   mips     current for the gateway's target, 32-bit big-endian MIPS (cross
#            compiler, the sysroot of tools/mips-sysroot.sh, run by qemu-user)
#   mips-legacy  legacy for the target
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc 2>/dev/null || echo 2)
[ $# -gt 0 ] || set -- current

# The target tree's sysroot, and what of it runs on this machine: the table
# generator, and the launchers that run the target's programs under qemu-user
# (out/mips/host/kaltrop runs out/mips/kaltrop). A tool is replaced only when
# it changed, so that an unchanged tree rebuilds nothing.
sysroot="${KX_OUT:-$top/out}/mips-sysroot"
host_tool() {
    dest=$1
    shift
    g++ -std=c++20 -O2 -Wall -Wextra -Werror -o "$dest.new" "$@"
    if cmp -s "$dest.new" "$dest"; then rm -f "$dest.new"; else mv "$dest.new" "$dest"; fi
}
mips_host_tools() {
    command -v mips-linux-gnu-g++ >/dev/null ||
        { echo "build.sh: no mips-linux-gnu-g++ (tools/setup.sh installs g++-mips-linux-gnu)" >&2; exit 1; }
    command -v qemu-mips >/dev/null ||
        { echo "build.sh: no qemu-mips (tools/setup.sh installs qemu-user)" >&2; exit 1; }
    "$top/tools/mips-sysroot.sh" "$sysroot"
    mkdir -p "$1/host"
    host_tool "$1/host/mkapplets" -I"$top/build" "$top/build/mkapplets.cpp" -lbz2
    host_tool "$1/host/kaltrop" -DKX_QEMU="\"$(command -v qemu-mips)\"" \
        -DKX_SYSROOT="\"$sysroot\"" "$top/tools/target-launch.cpp"
    for p in linectl kx-lineedit kx-unit kx-resolve; do
        ln -f "$1/host/kaltrop" "$1/host/$p"
    done
}
for tree in "$@"; do
    dir="$top/out/$tree"
    case $tree in
        current) set -- -DKX_CONFIG=current ;;
        legacy) set -- -DKX_CONFIG=legacy ;;
        asan) set -- -DKX_CONFIG=current -DKX_SANITIZE=ON ;;
        fuzz) set -- -DKX_CONFIG=current -DKX_FUZZ=ON -DKX_TESTS=OFF
              export CC=clang CXX=clang++ ;;
        mips|mips-legacy)
              mips_host_tools "$dir"
              config=current
              [ "$tree" = mips ] || config=legacy
              set -- -DKX_CONFIG=$config -DCMAKE_TOOLCHAIN_FILE="$top/build/mips-linux-gnu.cmake" \
                  -DKX_SYSROOT="$sysroot" -DKX_HOST_MKAPPLETS="$dir/host/mkapplets" ;;
        *) echo "unknown tree: $tree" >&2; exit 2 ;;
    esac
    cmake -S "$top" -B "$dir" "$@" >/dev/null
    cmake --build "$dir" -j "$jobs" >/dev/null
    unset CC CXX
done
