// The IPv4 routing table listing that route and netstat -r share.
#pragma once

// Prints /proc/net/route as "Kernel IP routing table" with its header;
// `numeric` goes to INET_rresolve (0 or 0x0FFF), `extended` selects the
// MSS, Window and irtt columns instead of Metric, Ref and Use. Dies
// "can't open '/proc/net/route'" or "fscanf" on a malformed table.
void kx_displayroutes(int numeric, int extended);

// The flag letters of a route ("U", then G H R D M D A C for the bits
// among `shown` that are set) into buf (at least 10 bytes); RTF_REJECT
// turns the "U" into "!".
void kx_route_flags(char* buf, unsigned flags, unsigned shown);
