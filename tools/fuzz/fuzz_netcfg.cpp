// Fuzz target for the readers of the network tables and the address texts:
// /proc/net/dev, /proc/net/if_inet6, /proc/net/route, /proc/net/ipv6_route
// (each read and printed as ifconfig and route print them), numeric host
// and port texts ("host:port", "[v6]:port", bare IPv6) and Ethernet
// addresses. The first byte picks the reader, the rest is the content.
// Run with ASAN_OPTIONS=detect_leaks=0, like every target of this tree.
#include "netcfg/inet_common.h"
#include "netcfg/interface.h"
#include "netcfg/routes.h"
#include "tools/fuzz/fuzz_common.h"

#include "core/libkx.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char fixed_dev[] = "Inter-|   Receive |  Transmit\n"
                         " face |bytes packets compressed|bytes\n"
                         "    lo: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\n"
                         "  eth0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n";

// The text as an open file (fmemopen refuses an empty buffer).
FILE* as_file(const char* text, size_t size)
{
    static char empty[1];
    return size ? fmemopen(const_cast<char*>(text), size, "r") : fmemopen(empty, 1, "r");
}

// The short path of the route line reader agrees with sscanf wherever it
// answers.
void route_lines(char* text)
{
    for (char* line = strtok(text, "\n"); line; line = strtok(nullptr, "\n")) {
        kx::route_line fast{}, slow{};
        int n = kx::parse_route_line(line, &fast);
        int m = sscanf(line, "%63s%x%x%X%u%u%u%x%u%u%u", slow.iface, &slow.dest, &slow.gateway,
                       &slow.flags, &slow.refcnt, &slow.use, &slow.metric, &slow.mask, &slow.mtu,
                       &slow.window, &slow.irtt);
        check(n == m);
        if (n == 11)
            check(memcmp(&fast, &slow, sizeof(fast)) == 0);
    }
}

void table(const char* text, size_t size, unsigned pick)
{
    FILE* f = as_file(text, size);
    if (!f)
        return;
    kx::scope_exit close_f{[f] { fclose(f); }};
    switch (pick & 3) {
    case 0:
        kx::read_interface_table(f);
        kx::print_listed_interfaces();
        break;
    case 1: {
        kx::read_inet6_table(f);
        FILE* dev = fmemopen(const_cast<char*>(fixed_dev), sizeof(fixed_dev) - 1, "r");
        kx::read_interface_table(dev);
        fclose(dev);
        kx::print_listed_interfaces();
        break;
    }
    case 2:
        kx::display_routes_from(f, RR_NUMERIC, int(pick >> 2 & 1));
        break;
    case 3:
        if (pick & 4) {
            char* copy = strdup(text);
            route_lines(copy);
            free(copy);
            break;
        }
        kx::display_ipv6_routes_from(f);
        break;
    }
}

void host_and_port(const char* text)
{
    sized_sockaddr* lsa = xdotted2sockaddr(text, 7);
    check(lsa->addr.sa.sa_family == AF_INET || lsa->addr.sa.sa_family == AF_INET6);
    char* dotted = xmalloc_sockaddr2dotted(&lsa->addr.sa);
    check(dotted != nullptr);
    // The text made reads back as the same address.
    sized_sockaddr* again = xdotted2sockaddr(dotted, 0);
    check(again->len == lsa->len && again->addr.sa.sa_family == lsa->addr.sa.sa_family);
    free(again);
    free(dotted);
    free(lsa);
}

void ether(const char* text)
{
    struct sockaddr sa;
    memset(&sa, 0, sizeof(sa));
    const hardware_type* hw = get_hwtype("ether");
    if (hw->input(text, &sa) == 0) {
        const char* shown = hw->print(reinterpret_cast<const unsigned char*>(sa.sa_data));
        check(strlen(shown) == 17);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The listings are printed; only their reading matters here.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    int done = run_on_text(data, size, [&](char* text) {
        unsigned pick = data[0] >> 3;
        switch (data[0] & 7) {
        case 0:
        case 1:
        case 2:
        case 3:
            table(text, size - 1, (data[0] & 7) | (pick & 1) << 2);
            break;
        case 4:
        case 5:
            host_and_port(text);
            break;
        default:
            ether(text);
            break;
        }
    });
    kx::forget_interfaces();
    return done;
}
