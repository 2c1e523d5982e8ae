// The routing table listings: IPv4 for route and netstat -r, IPv6 for
// route -A inet6.
#include "netcfg/routes.h"

#include <arpa/inet.h>
#include <cstdio>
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
        {RTF_GATEWAY, 'G'},  {RTF_HOST, 'H'},    {RTF_REINSTATE, 'R'}, {RTF_DYNAMIC, 'D'},
        {RTF_MODIFIED, 'M'}, {RTF_DEFAULT, 'D'}, {RTF_ADDRCONF, 'A'},  {RTF_CACHE, 'C'},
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

// The dotted text of an address kept in network order.
void dotted(char* out, uint32_t address)
{
    struct in_addr a;
    a.s_addr = address;
    inet_ntop(AF_INET, &a, out, INET_ADDRSTRLEN);
}

// One output line built by hand: printf's format parsing would be most of
// the cost of a long table. Each piece is what the printf form named
// beside it gives.
struct line_builder {
    char buf[256];
    size_t n = 0;

    // "%-W.Ps" (precision < 0: none)
    void text_left(const char* s, size_t width, int precision = -1)
    {
        size_t len = strlen(s);
        if (precision >= 0 && len > size_t(precision))
            len = size_t(precision);
        put(s, len);
        pad(width, len);
    }
    // "%-Wu"
    void number_left(unsigned v, size_t width)
    {
        char digits[12];
        size_t len = size_t(uint_to_text(digits, v, sizeof(digits)) - digits);
        put(digits, len);
        pad(width, len);
    }
    // "%Wu"
    void number_right(unsigned v, size_t width)
    {
        char digits[12];
        size_t len = size_t(uint_to_text(digits, v, sizeof(digits)) - digits);
        pad(width, len);
        put(digits, len);
    }
    void put(const char* s, size_t len)
    {
        if (len > sizeof(buf) - n)
            len = sizeof(buf) - n;
        memcpy(buf + n, s, len);
        n += len;
    }
    void pad(size_t width, size_t len)
    {
        for (; len < width && n < sizeof(buf); len++)
            buf[n++] = ' ';
    }
    void flush() { fwrite(buf, 1, n, stdout); }
};

// One number of a plain kernel-written line: blanks, then only digits of
// the base up to a blank or the end, within 32 bits. Null for anything
// else, which the caller hands to sscanf.
const char* plain_number(const char* p, int base, unsigned* value)
{
    while (*p == ' ' || *p == '\t')
        p++;
    uint64_t v = 0;
    const char* start = p;
    for (;; p++) {
        int d = hex_digit_value(*p);
        if (d < 0 || d >= base)
            break;
        v = v * unsigned(base) + unsigned(d);
        if (v > UINT32_MAX)
            return nullptr;
    }
    if (p == start || !(*p == ' ' || *p == '\t' || *p == '\n' || *p == '\0'))
        return nullptr;
    *value = unsigned(v);
    return p;
}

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

int kx::parse_route_line(const char* line, route_line* r)
{
    const char* p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    size_t len = strcspn(p, " \t\n\v\f\r");
    if (len > 0 && len < sizeof(r->iface)) {
        memcpy(r->iface, p, len);
        r->iface[len] = '\0';
        p += len;
        unsigned* fields[] = {&r->dest,   &r->gateway, &r->flags, &r->refcnt, &r->use,
                              &r->metric, &r->mask,    &r->mtu,   &r->window, &r->irtt};
        static constexpr int bases[] = {16, 16, 16, 10, 10, 10, 16, 10, 10, 10};
        for (int i = 0; i < 10 && p; i++)
            p = plain_number(p, bases[i], fields[i]);
        if (p)
            return 11;
    }
    return sscanf(line, "%63s%x%x%X%u%u%u%x%u%u%u", r->iface, &r->dest, &r->gateway, &r->flags,
                  &r->refcnt, &r->use, &r->metric, &r->mask, &r->mtu, &r->window, &r->irtt);
}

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
        kx::route_line r;
        int n = kx::parse_route_line(line, &r);
        if (n != 11) {
            if (n == EOF) // a blank line, as fscanf would have skipped it
                continue;
            kx_error_msg_and_die("fscanf");
        }
        if (!(r.flags & RTF_UP))
            continue;
        char flag_text[16];
        kx_route_flags(flag_text, r.flags, 0x3E);

        char mask_text[INET_ADDRSTRLEN];
        dotted(mask_text, r.mask);
        line_builder out;
        // "%-15.15s %-15.15s %-16s%-6s"
        if (numeric & RR_NUMERIC) {
            // What INET_rresolve gives for a numeric request, without its
            // two allocations per route: tables can be long.
            char text[INET_ADDRSTRLEN];
            dotted(text, r.dest);
            out.text_left(text, 15, 15);
            out.put(" ", 1);
            dotted(text, r.gateway);
            out.text_left(text, 15, 15);
        } else {
            struct sockaddr_in sin {};
            sin.sin_family = AF_INET;
            sin.sin_addr.s_addr = r.dest;
            char* text = INET_rresolve(&sin, numeric | RR_DEFAULT, r.mask);
            out.text_left(text, 15, 15);
            free(text);
            out.put(" ", 1);
            sin.sin_addr.s_addr = r.gateway;
            text = INET_rresolve(&sin, numeric | RR_HOST, r.mask);
            out.text_left(text, 15, 15);
            free(text);
        }
        out.put(" ", 1);
        out.text_left(mask_text, 16);
        out.text_left(flag_text, 6);
        if (extended) { // "%5u %-5u %6u %s\n"
            out.number_right(r.mtu, 5);
            out.put(" ", 1);
            out.number_left(r.window, 5);
            out.put(" ", 1);
            out.number_right(r.irtt, 6);
        } else { // "%-6u %-2u %7u %s\n"
            out.number_left(r.metric, 6);
            out.put(" ", 1);
            out.number_left(r.refcnt, 2);
            out.put(" ", 1);
            out.number_right(r.use, 7);
        }
        out.put(" ", 1);
        out.text_left(r.iface, 0);
        out.put("\n", 1);
        out.flush();
    }
}
