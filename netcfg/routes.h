// The IPv4 routing table listing that route and netstat -r share.
#pragma once

#include <cstdio>

// Prints /proc/net/route as "Kernel IP routing table" with its header;
// `numeric` goes to INET_rresolve (0 or 0x0FFF), `extended` selects the
// MSS, Window and irtt columns instead of Metric, Ref and Use. Dies
// "can't open '/proc/net/route'" or "fscanf" on a malformed table.
void kx_displayroutes(int numeric, int extended);

// The flag letters of a route ("U", then G H R D M D A C for the bits
// among `shown` that are set) into buf (at least 10 bytes); RTF_REJECT
// turns the "U" into "!".
void kx_route_flags(char* buf, unsigned flags, unsigned shown);

namespace kx {
// Prints /proc/net/ipv6_route as "Kernel IPv6 routing table", numeric.
// Dies as kx_displayroutes.
void display_ipv6_routes();
// The two listings from an open table (the files' readers, for the tests
// and the fuzz targets); they die "fscanf" on a malformed table.
void display_routes_from(FILE* table, int numeric, int extended);
void display_ipv6_routes_from(FILE* table);

// One line of /proc/net/route, each number at the kernel's width.
struct route_line {
    char iface[64];
    unsigned dest, gateway, flags, refcnt, use, metric, mask, mtu, window, irtt;
};
// Reads the line as "%63s%x%x%X%u%u%u%x%u%u%u" would (the kernel's own
// lines on a short path); the number of fields read, or EOF.
int parse_route_line(const char* line, route_line* r);
} // namespace kx
