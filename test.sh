#!/bin/bash
# Builds every tree and runs every test against it: the unit tests of each
# tree, each fuzz target for a bounded time, then the system tests against
# the current, legacy and sanitizer binaries. Exits 0 only when all pass.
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
"$top/tools/build.sh" current legacy asan fuzz
set +e
status=0

export ASAN_OPTIONS="detect_leaks=0:exitcode=99"
export UBSAN_OPTIONS="halt_on_error=1:exitcode=99:print_stacktrace=1"

for tree in current legacy asan; do
    echo "== unit tests: $tree"
    "out/$tree/kx-unit" --gtest_brief=1 || status=1
done

# Each target runs from a scratch copy of its seeds, so the checkout stays
# as it is; anything it finds is kept under out/fuzz/findings.
fuzz_seconds=${KX_FUZZ_SECONDS:-20}
for target in out/fuzz/fuzz_*; do
    [ -x "$target" ] || continue
    name=$(basename "$target")
    work=$(mktemp -d)
    cp -r "tools/fuzz/corpus/${name#fuzz_}/." "$work/" 2>/dev/null
    mkdir -p out/fuzz/findings
    if ! "$target" -max_total_time="$fuzz_seconds" -artifact_prefix=out/fuzz/findings/ \
            "$work" >"out/fuzz/$name.log" 2>&1; then
        echo "fuzz target $name failed; see out/fuzz/$name.log"
        tail -n 20 "out/fuzz/$name.log"
        status=1
    else
        echo "fuzz target $name: $(grep -o 'Done [0-9]* runs' "out/fuzz/$name.log" | tail -n 1)"
    fi
    rm -rf "$work"
done

echo "== system tests: current, legacy, asan"
# -rs: a test skipped (a tree not built, say) is listed with its reason.
KX_TREES=current,legacy,asan /usr/bin/python3 -m pytest -q -rs -p no:cacheprovider tests/system
rc=$?
[ $rc -eq 0 ] || status=1
exit $status
