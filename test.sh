#!/bin/bash
# Builds every tree and runs every test against it: the unit tests of each
# tree, each fuzz target for a bounded time, then the system tests against
# the current, legacy, sanitizer and target (MIPS, current and legacy, under
# qemu-user) binaries.
# Exits 0 only when all pass.
set -e
top=$(cd "$(dirname "$0")" && pwd)
cd "$top"

# The system tests make namespaces, device nodes and capability-less runs
# (setpriv), and the DSL driver stand-in is a FUSE file system: without
# these every sandboxed test would fail on its own.
if [ "$(id -u)" -ne 0 ]; then
    echo "test.sh: needs root (namespaces, mknod, setpriv); run it as root" >&2
    exit 1
fi
if [ ! -c /dev/fuse ]; then
    echo "test.sh: needs /dev/fuse (the DSL driver stand-in); load the fuse module or pass the device in" >&2
    exit 1
fi
"$top/tools/setup.sh"
if ! unshare --mount --pid --net --uts --ipc --fork true 2>/dev/null; then
    echo "test.sh: cannot create namespaces here (unshare failed); run it with full root rights" >&2
    exit 1
fi
"$top/tools/build.sh" current legacy asan fuzz mips mips-legacy
set +e
status=0

export ASAN_OPTIONS="detect_leaks=0:exitcode=99"
export UBSAN_OPTIONS="halt_on_error=1:exitcode=99:print_stacktrace=1"

for tree in current legacy asan; do
    echo "== unit tests: $tree"
    "out/$tree/kx-unit" --gtest_brief=1 || status=1
done

# The target's unit tests run under qemu-user (with a time limit, as an
# emulator that hangs must not stop the run), less three that read facts the
# emulator changes. GoogleTest's warning that it cannot count the emulated
# process's threads is left out.
set -o pipefail
for tree in mips mips-legacy; do
    echo "== unit tests: $tree (under qemu-user)"
    echo "skipped on the target: Io.ReadWholeFile (qemu-user serves /proc/self/maps as a regular file)"
    echo "skipped on the target: Scan.FindsThisProcessAndOnlyNumbers (the process is qemu-mips in /proc)"
    echo "skipped on the target: InetCommonDeath.LinkLocalBindTakesTheScopeOfBr0 (qemu-user's getsockname swaps an IPv6 scope id as a 16-bit field)"
    timeout 600 "out/$tree/host/kx-unit" --gtest_brief=1 \
            --gtest_filter=-Io.ReadWholeFile:Scan.FindsThisProcessAndOnlyNumbers:InetCommonDeath.LinkLocalBindTakesTheScopeOfBr0 2>&1 |
        grep -v -e '^\[WARNING\] .*Death tests use fork()' -e '^$' || status=1
done
set +o pipefail

# Each target runs from a scratch copy of its seeds, so the checkout stays
# as it is; anything it finds is kept under out/fuzz/findings. The targets
# run side by side, one a core, and report in order.
fuzz_seconds=${KX_FUZZ_SECONDS:-20}
fuzz_jobs=$(nproc 2>/dev/null || echo 2)
mkdir -p out/fuzz/findings
fuzz_one() {
    target=$1 name=$(basename "$1")
    work=$(mktemp -d)
    cp -r "tools/fuzz/corpus/${name#fuzz_}/." "$work/" 2>/dev/null
    if ! "$target" -max_total_time="$fuzz_seconds" -artifact_prefix=out/fuzz/findings/ \
            "$work" >"out/fuzz/$name.log" 2>&1; then
        { echo "fuzz target $name failed; see out/fuzz/$name.log"
          tail -n 20 "out/fuzz/$name.log"; } >"out/fuzz/$name.result"
        echo failed >>"out/fuzz/$name.result"
    else
        echo "fuzz target $name: $(grep -o 'Done [0-9]* runs' "out/fuzz/$name.log" | tail -n 1)" \
            >"out/fuzz/$name.result"
    fi
    rm -rf "$work"
}
running=0
for target in out/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    rm -f "out/fuzz/$(basename "$target").result"
    fuzz_one "$target" &
    running=$((running + 1))
    if [ "$running" -ge "$fuzz_jobs" ]; then
        wait -n
        running=$((running - 1))
    fi
done
wait
for target in out/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    result="out/fuzz/$(basename "$target").result"
    if [ ! -f "$result" ]; then
        echo "fuzz target $(basename "$target") left no result"
        status=1
        continue
    fi
    grep -vx failed "$result"
    ! grep -qx failed "$result" || status=1
done

echo "== system tests: current, legacy, asan, mips, mips-legacy"
# -rs: a test skipped (a tree not built, say) is listed with its reason.
# The tests run in parallel, two workers a core (most of their time is spent
# waiting for the programs they drive), and each has a time limit, so that a
# hang is a failure with its traceback rather than a run that never ends.
workers=$(( $(nproc 2>/dev/null || echo 2) * 2 ))
[ "$workers" -le 24 ] || workers=24
KX_TREES=current,legacy,asan,mips,mips-legacy /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider \
    -n "$workers" --timeout=300 tests/system
rc=$?
[ $rc -eq 0 ] || status=1
exit $status
