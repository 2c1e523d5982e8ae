// The IPv4 routing table listing of route and netstat -r.
#include "netcfg/routes.h"

#include <arpa/inet.h>
#include <cstdlib>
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
    printf("Kernel IP routing table\n"
           "Destination     Gateway         Genmask         Flags %s Iface\n",
           extended ? "  MSS Window  irtt" : "Metric Ref    Use");

    char* line = nullptr;
    size_t size = 0;
    kx::scope_exit free_line{[&line] { free(line); }};
    // The header line must be there, whatever it says.
    if (getline(&line, &size, fp.get()) < 0)
        kx_error_msg_and_die("fscanf");
    while (getline(&line, &size, fp.get()) >= 0) {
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
