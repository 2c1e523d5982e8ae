// Fuzz target for the readers of the kernel's network tables and of
// hardware addresses: a line of /proc/net/tcp, tcp6, udp, raw (one format),
// of /proc/net/unix and of /proc/net/arp, and arp's Ethernet address text.
// The first byte picks the reader, the rest is the line.
// Run with ASAN_OPTIONS=detect_leaks=0, like every target of this tree.
#include "netcfg/interface.h"
#include "netcfg/proc_net.h"
#include "tools/fuzz/fuzz_common.h"

#include "core/libkx.h"

#include <cstdlib>
#include <cstring>
#include <net/if_arp.h>

namespace {

void inet_line(const char* text)
{
    kx::inet_socket_line s{};
    if (kx::parse_inet_socket_line(text, &s) == kx::inet_line_status::ok) {
        int family = s.local.sa.sa_family;
        check(family == AF_INET || family == AF_INET6);
        check(s.remote.sa.sa_family == family);
        // Ten fields: at least "0:" and two 8-digit addresses with ports.
        check(strlen(text) >= 2 + 2 * (8 + 2) + 6);
    }
}

void unix_line(const char* text, size_t length)
{
    kx::unix_socket_line s{};
    if (kx::parse_unix_socket_line(text, &s)) {
        check(s.path >= text && s.path <= text + length);
        check(strlen(s.path) <= length);
    }
}

void arp_line(char* text, size_t length)
{
    kx::arp_cache_line e{};
    e.mask = "-";
    e.device = "-";
    int fields = kx::parse_arp_cache_line(text, &e);
    check(fields >= 0 && fields <= 6);
    auto inside = [&](const char* p) { return p >= text && p + strlen(p) <= text + length; };
    if (fields >= 1)
        check(inside(e.address));
    if (fields >= 4)
        check(inside(e.hardware_address));
    if (fields >= 5)
        check(inside(e.mask));
    if (fields >= 6)
        check(inside(e.device));
}

void hardware_address(const char* text)
{
    const hardware_type* ether = get_hwtype("ether");
    check(ether && ether->input);
    struct sockaddr sa;
    memset(&sa, 0, sizeof sa);
    memset(sa.sa_data + 6, 0x5A, sizeof sa.sa_data - 6);
    if (ether->input(text, &sa) == 0)
        check(sa.sa_family == ARPHRD_ETHER);
    // Six bytes at most: what lies after them is never touched.
    for (size_t i = 6; i < sizeof sa.sa_data; ++i)
        check(static_cast<unsigned char>(sa.sa_data[i]) == 0x5A);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return run_on_text(data, size, [&](char* text) {
        switch (data[0] & 3) {
        case 0:
            inet_line(text);
            break;
        case 1:
            unix_line(text, size - 1);
            break;
        case 2:
            arp_line(text, size - 1);
            break;
        default:
            hardware_address(text);
            break;
        }
    });
}
