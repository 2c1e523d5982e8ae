#!/bin/sh
# Makes the cross sysroot of the gateway's target (32-bit big-endian MIPS)
# under out/mips-sysroot, once: the libraries kaltrop links that Debian does
# not package for the target, cross-built from Debian's own source packages,
# GoogleTest for the target's unit tests, and the target's C library for
# qemu-user (-L). A second run finds the finished sysroot and does nothing.
#
#   tools/mips-sysroot.sh [SYSROOT]
#
# The sources come through a private apt configuration (its own source list
# with a deb-src entry for the archive the machine installs from, its own
# lists and cache), so the machine's apt setup is left as it is.
set -e
top=$(cd "$(dirname "$0")/.." && pwd)
out=${KX_OUT:-$top/out}
sysroot=${1:-$out/mips-sysroot}
# Bump when the recipe below changes: an older sysroot is then made anew.
recipe=2
stamp="$sysroot/.complete"
fail() { echo "mips-sysroot: $*" >&2; exit 1; }

if [ -f "$stamp" ] && [ "$(sed -n 1p "$stamp")" = "recipe $recipe" ]; then
    exit 0
fi
command -v mips-linux-gnu-gcc >/dev/null || fail "no mips-linux-gnu-gcc (tools/setup.sh installs it)"
command -v dpkg-source >/dev/null || fail "no dpkg-source (tools/setup.sh installs dpkg-dev)"
[ -d /usr/mips-linux-gnu/lib ] || fail "no target C library in /usr/mips-linux-gnu (libc6-mips-cross)"
[ -d /usr/src/googletest ] || fail "no GoogleTest sources in /usr/src/googletest (libgtest-dev)"
mkdir -p "$out"

# One maker at a time; the sysroot appears whole or not at all.
exec 9>"$out/.mips-sysroot.lock"
flock 9
if [ -f "$stamp" ] && [ "$(sed -n 1p "$stamp")" = "recipe $recipe" ]; then
    exit 0
fi
work="$out/.mips-sysroot.work"
rm -rf "$work"
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial" "$work/src" "$work/root/usr"
log="$work/log"
echo "mips-sysroot: making $sysroot (log: $log)" >&2

# ---- The private apt configuration: deb-src for the machine's own archive ----
: >"$work/apt/sources.list"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -n 's/^[[:space:]]*deb[[:space:]]\(.*debian.*\)/deb-src \1/p' "$f" >>"$work/apt/sources.list"
done
mkdir -p "$work/apt/sources.list.d"
for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    grep -q '^URIs:.*debian' "$f" || continue
    sed 's/^Types:.*/Types: deb-src/' "$f" >"$work/apt/sources.list.d/$(basename "$f")"
done
[ -s "$work/apt/sources.list" ] || ls "$work/apt/sources.list.d"/*.sources >/dev/null 2>&1 ||
    fail "found no Debian archive in the machine's apt sources"
apt_private() {
    apt-get -q -o Dir::Etc::SourceList="$work/apt/sources.list" \
        -o Dir::Etc::SourceParts="$work/apt/sources.list.d" \
        -o Dir::State::Lists="$work/apt/lists" -o Dir::Cache="$work/apt/cache" \
        -o Dir::Cache::pkgcache= -o Dir::Cache::srcpkgcache= \
        -o APT::Sandbox::User=root -o Acquire::Retries=3 "$@"
}
apt_private update >>"$log" 2>&1 || fail "apt-get update of the private source list failed (see $log)"

# The same versions as the host's libraries where the archive still has them.
fetch() {
    pkg=$1 lib=$2
    version=$(dpkg-query -W -f='${source:Version}' "$lib" 2>/dev/null || true)
    (cd "$work/src" && { [ -n "$version" ] && apt_private source "$pkg=$version" ||
                         apt_private source "$pkg"; }) >>"$log" 2>&1 ||
        fail "apt-get source $pkg failed (see $log)"
}
fetch bzip2 libbz2-dev
fetch zlib zlib1g-dev
fetch openssl libssl3

cross="CC=mips-linux-gnu-gcc AR=mips-linux-gnu-ar RANLIB=mips-linux-gnu-ranlib"
jobs=$(nproc 2>/dev/null || echo 2)
prefix="$work/root/usr"
mkdir -p "$prefix/lib" "$prefix/include"

# ---- libbz2: the library alone, as the upstream makefile builds it ----
(cd "$work/src"/bzip2-*/ &&
    make -j "$jobs" $cross CFLAGS="-O2 -D_FILE_OFFSET_BITS=64" libbz2.a &&
    cp libbz2.a "$prefix/lib/" && cp bzlib.h "$prefix/include/") >>"$log" 2>&1 ||
    fail "cross-building libbz2 failed (see $log)"

# ---- zlib: static only ----
(cd "$work/src"/zlib-*/ &&
    env CHOST=mips-linux-gnu CFLAGS=-O2 ./configure --static --prefix="$prefix" &&
    make -j "$jobs" libz.a && make install) >>"$log" 2>&1 ||
    fail "cross-building zlib failed (see $log)"

# ---- OpenSSL 3: the shared libssl.so.3 and libcrypto.so.3 the transfer
# clients dlopen, and the headers they are compiled against. Only the two
# shared libraries are built (no static copies, programs, tests, manuals or
# loadable modules). The configuration directory is Debian's, so that the
# target finds its certificate store where the gateway's image keeps it. ----
(cd "$work/src"/openssl-*/ &&
    env -u CFLAGS -u CPPFLAGS -u CXXFLAGS -u LDFLAGS \
        ./Configure linux-mips32 --cross-compile-prefix=mips-linux-gnu- \
        --prefix=/usr --libdir=lib --openssldir=/usr/lib/ssl \
        shared no-tests no-module no-legacy no-engine) >>"$log" 2>&1 ||
    fail "configuring OpenSSL failed (see $log)"
(cd "$work/src"/openssl-*/ &&
    make -j "$jobs" build_generated >/dev/null &&
    make -j "$jobs" libcrypto.so libssl.so &&
    cp -P libcrypto.so.3 libssl.so.3 "$prefix/lib/" &&
    mkdir -p "$prefix/include/openssl" &&
    cp include/openssl/*.h "$prefix/include/openssl/") >>"$log" 2>&1 ||
    fail "cross-building OpenSSL failed (see $log)"
# The target's headers must be the ones found: the cross compiler also
# searches the host's /usr/include, whose OpenSSL is the host's.
[ -f "$prefix/include/openssl/opensslconf.h" ] && [ -f "$prefix/include/openssl/configuration.h" ] ||
    fail "OpenSSL's generated headers are missing (see $log)"

# ---- GoogleTest for the target's kx-unit, from the host's libgtest-dev ----
cmake -S /usr/src/googletest -B "$work/gtest" -DCMAKE_TOOLCHAIN_FILE="$top/build/mips-linux-gnu.cmake" \
    -DKX_SYSROOT="$work/root" -DCMAKE_BUILD_TYPE=Release -DBUILD_GMOCK=OFF \
    -DCMAKE_INSTALL_PREFIX="$prefix" >>"$log" 2>&1 &&
    cmake --build "$work/gtest" -j "$jobs" >>"$log" 2>&1 &&
    cmake --install "$work/gtest" >>"$log" 2>&1 ||
    fail "cross-building GoogleTest failed (see $log)"

# ---- The target's C library, where qemu-user -L looks for the loader ----
ln -s /usr/mips-linux-gnu/lib "$work/root/lib"

{
    echo "recipe $recipe"
    ls -d "$work/src"/*/ | xargs -n 1 basename
} >"$work/root/.complete"
rm -rf "$sysroot"
mv "$work/root" "$sysroot"
mv "$log" "$sysroot/.build.log"
rm -rf "$work"
echo "mips-sysroot: ready" >&2
