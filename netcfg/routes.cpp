// The routing table listings: IPv4 for route and netstat -r, IPv6 for
// route -A inet6.
#include "netcfg/routes.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <net/route.h>
#include <netinet/in.h>

#include "core/libkx.h"
#include "netcfg/inet_common.h"

void kx_route_flags(char* buf, unsigned flags, unsigned shown)
{
    static constexpr struct {
        unsigned bit;
        char letter;
    } letters[] = {
        {RTF_GATEWAY, 'G'}, {RTF_HOST, 'H'},       {RTF_REINSTATE, 'R'},
        {RTF_DYNAMIC, 'D'}, {RTF_MODIFIED, 'M'},   {RTF_DEFAULT, 'D'},
        {RTF_ADDRCONF, 'A'}, {RTF_CACHE, 'C'},
    };
    char* p = buf;
    *p++ = (flags & RTF_REJECT) ? '!' : 'U';
    for (const auto& l : letters)
        if (flags & shown & l.bit)
            *p++ = l.letter;
    *p = '\0';
}

void kx_displayroutes(int numeric, int extended)
{
    kx::unique_file fp{xfopen("/proc/net/route", "r")};
    kx::display_routes_from(fp.get(), numeric, extended);
}

namespace {

// 32 hex digits as the eight groups of an IPv6 address, or false.
bool expand_ipv6(const char* digits, struct sockaddr_in6* sin6)
{
    if (strlen(digits) != 32)
        return false;
    char text[40];
    char* p = text;
    for (int i = 0; i < 32; i++) {
        if (i && i % 4 == 0)
            *p++ = ':';
        *p++ = digits[i];
    }
    *p = '\0';
    memset(sin6, 0, sizeof(*sin6));
    sin6->sin6_family = AF_INET6;
    return inet_pton(AF_INET6, text, &sin6->sin6_addr) == 1;
}

} // namespace

void kx::display_ipv6_routes_from(FILE* table)
{
    printf("Kernel IPv6 routing table\n%-44s%-40sFlags Metric Ref    Use Iface\n", "Destination",
           "Next Hop");
    char* line = nullptr;
    size_t size = 0;
    kx::scope_exit free_line{[&line] { free(line); }};
    while (getline(&line, &size, table) >= 0) {
        char dest_digits[33], hop_digits[33], iface[64];
        unsigned dest_len, src_len, metric, refcnt, use, flags;
        int n = sscanf(line, "%32s%x%*s%x%32s%x%x%x%x%63s", dest_digits, &dest_len, &src_len,
                       hop_digits, &metric, &refcnt, &use, &flags, iface);
        if (n != 9) {
            if (n == EOF)
                continue;
            kx_error_msg_and_die("fscanf");
        }
        struct sockaddr_in6 dest, hop;
        if (!expand_ipv6(dest_digits, &dest) || !expand_ipv6(hop_digits, &hop))
            kx_error_msg_and_die("fscanf");
        if (!(flags & RTF_UP))
            continue;
        char flag_text[16];
        kx_route_flags(flag_text, flags, 0x1050006);
        char* dest_text = INET6_rresolve(&dest, RR_NUMERIC);
        char* hop_text = INET6_rresolve(&hop, RR_NUMERIC);
        char dest_column[64];
        snprintf(dest_column, sizeof(dest_column), "%s/%u", dest_text, dest_len);
        printf("%-43s %-39s %-5s %-6u %-2u %7u %-8s\n", dest_column, hop_text, flag_text, metric,
               refcnt, use, iface);
        free(dest_text);
        free(hop_text);
    }
}

void kx::display_ipv6_routes()
{
    kx::unique_file fp{xfopen("/proc/net/ipv6_route", "r")};
    display_ipv6_routes_from(fp.get());
}

void kx::display_routes_from(FILE* table, int numeric, int extended)
{
    printf("Kernel IP routing table\n"
           "Destination     Gateway         Genmask         Flags %s Iface\n",
           extended ? "  MSS Window  irtt" : "Metric Ref    Use");

    char* line = nullptr;
    size_t size = 0;
    kx::scope_exit free_line{[&line] { free(line); }};
    // The header line must be there, whatever it says.
    if (getline(&line, &size, table) < 0)
        kx_error_msg_and_die("fscanf");
    while (getline(&line, &size, table) >= 0) {
        // Every number at the width the kernel writes it; the kernel writes
        // a route's 32-bit metric with %d, so it reads back unsigned.
        char iface[64];
        unsigned dest, gateway, flags, refcnt, use, metric, mask, mtu, window, irtt;
        int n = sscanf(line, "%63s%x%x%X%u%u%u%x%u%u%u", iface, &dest, &gateway, &flags,
                       &refcnt, &use, &metric, &mask, &mtu, &window, &irtt);
        if (n != 11) {
            if (n == EOF) // a blank line, as fscanf would have skipped it
                continue;
            kx_error_msg_and_die("fscanf");
        }
        if (!(flags & RTF_UP))
            continue;
        char flag_text[16];
        kx_route_flags(flag_text, flags, 0x3E);

        struct sockaddr_in sin {};
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = dest;
        char* dest_text = INET_rresolve(&sin, numeric | RR_DEFAULT, mask);
        sin.sin_addr.s_addr = gateway;
        char* gw_text = INET_rresolve(&sin, numeric | RR_HOST, mask);
        struct in_addr mask_addr;
        mask_addr.s_addr = mask;
        char mask_text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &mask_addr, mask_text, sizeof(mask_text));
        printf("%-15.15s %-15.15s %-16s%-6s", dest_text, gw_text, mask_text, flag_text);
        free(dest_text);
        free(gw_text);
        if (extended)
            printf("%5u %-5u %6u %s\n", mtu, window, irtt, iface);
        else
            printf("%-6u %-2u %7u %s\n", metric, refcnt, use, iface);
    }
}
