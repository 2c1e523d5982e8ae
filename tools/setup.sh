#!/bin/sh
# Installs what building and testing Kaltrop needs on a Debian 12 machine.
# As root it runs apt-get for whatever is missing; otherwise it prints the
# one apt-get line to run and fails.
set -e

# Build: compiler, CMake and the libraries the binaries link.
packages="g++ make cmake pkg-config libbz2-dev zlib1g-dev libssl-dev"
# Tests: GoogleTest, pytest, the namespace tools, FUSE for the DSL driver
# stand-in, clang's libFuzzer for the fuzz targets.
packages="$packages libgtest-dev python3 python3-pytest util-linux iproute2
  fuse3 libfuse3-dev clang libclang-rt-14-dev"
# Shell tests and benchmarks: the peer shells and the benchmark runner.
packages="$packages mksh yash ksh93u+m hyperfine"
# Process tools: procps-ng's ps and pidof, the peers of the tests and benchmark.
packages="$packages procps"
# The C library's headers for the gateway's target, to check the signal table
# as a build for it numbers it.
packages="$packages libc6-dev-mips-cross linux-libc-dev-mips-cross"
# mount tests: ext2 images on loop devices; insmod and rmmod tests: strace.
packages="$packages e2fsprogs strace"
# Transfer tests: the servers and DNS relay wget meets, the TLS tools for
# their certificates, and curl and GNU wget as the peers.
packages="$packages lighttpd lighttpd-mod-openssl dnsmasq-base openssl curl wget"
# Transfer benchmark: GNU time for the peak memory of a download.
packages="$packages time"
# Line-editor tests and benchmark: tmux shows the screen, bash is the peer.
packages="$packages tmux bash"
# Network tests and benchmarks: net-tools (ifconfig, route, netstat, arp),
# iputils ping and the traceroute package are the peers; ping also fills the
# ARP cache; netbase's services file names the ports; dnsmasq is the loopback
# DNS relay.
packages="$packages net-tools iputils-ping traceroute netbase dnsmasq-base"
# The target's tree (tools/build.sh mips): the cross compiler and C library,
# dpkg-source to unpack the Debian sources of its libraries, qemu-user to run
# it (perl runs OpenSSL's configuration script). The system tests run in
# parallel (xdist), each with a time limit.
packages="$packages g++-mips-linux-gnu libc6-mips-cross dpkg-dev qemu-user perl
  python3-pytest-xdist python3-pytest-timeout"
# The booted gateway's network: its far host's servers (lighttpd over HTTP and
# HTTPS, pyftpdlib, dnsmasq), openssl for its test CA, ip for its links.
packages="$packages lighttpd lighttpd-mod-openssl python3-pyftpdlib dnsmasq-base openssl iproute2"
# ftpget and ftpput tests and benchmark: the FTP servers, the peer clients, GNU time.
packages="$packages vsftpd python3-pyftpdlib curl wget time"

missing=""
for p in $packages; do
    dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q "install ok installed" ||
        missing="$missing $p"
done
[ -z "$missing" ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages; run as root:" >&2
    echo "  apt-get install -y$missing" >&2
    exit 1
fi
echo "Installing:$missing" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -q >/dev/null
# shellcheck disable=SC2086
apt-get install -y -q --no-install-recommends $missing >/dev/null
