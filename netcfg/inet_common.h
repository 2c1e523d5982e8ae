// The shared network helpers: host and port texts to socket addresses and
// back, service ports, connect and bind helpers that die on failure, and the
// older INET/INET6 routines that ifconfig, route, netstat and arp use for
// their tables. Used by netcfg/, netdiag/ and transfer/.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/libkx.h"

// A socket address of any family with its length; made by xhost2sockaddr
// and xdotted2sockaddr on the heap, freed by its user with free().
struct sized_sockaddr {
    uint32_t len;
    union {
        struct sockaddr sa;
        struct sockaddr_in sin;
        struct sockaddr_in6 sin6;
    } addr;
};

// Flags of INET_rresolve and INET6_rresolve.
enum : int {
    RR_NUMERIC = 0x0FFF, // any of these bits: numeric text, no lookup (INET6: any of 0x7FFF)
    RR_HOST = 0x4000,    // INET_rresolve: a host even if its host part is zero
    RR_DEFAULT = 0x8000, // the all-zero address reads "default" instead of "*"
};

// ---- Name and address conversion ----

// `host` as a name, IPv4 or IPv6 address, with an optional ":port" or
// "[v6]:port"; `port` (host order) when the text has none. Dies "bad
// address '%s'" (or through xatou16 for a bad port).
[[nodiscard]] sized_sockaddr* xhost2sockaddr(const char* host, int port);
// The same for numeric addresses only (no name lookup).
[[nodiscard]] sized_sockaddr* xdotted2sockaddr(const char* host, int port);
// "addr:port", "[v6addr]:port"; a new string, or null on failure.
[[nodiscard]] char* xmalloc_sockaddr2dotted(const struct sockaddr* sa);
// The numeric address alone; a new string, or null.
[[nodiscard]] char* xmalloc_sockaddr2dotted_noport(const struct sockaddr* sa);
// The reverse-looked-up name, else the numeric address; a new string, or null.
[[nodiscard]] char* xmalloc_sockaddr2host_noport(const struct sockaddr* sa);
// Stores `port` (network order) into an IPv4 or IPv6 address; others untouched.
void set_nport(sized_sockaddr* lsa, unsigned port);
// A port in host order from a number or a service name of `protocol`,
// else `default_port`; errno is kept.
[[nodiscard]] unsigned kx_lookup_port(const char* port, const char* protocol, unsigned default_port);

// ---- Socket set-up ----

// connect; dies "cannot connect to remote host" ("... (%s)" for IPv4).
void xconnect(int fd, const struct sockaddr* sa, socklen_t len);
// A stream socket of lsa's family connected to it; dies as xconnect.
[[nodiscard]] int xconnect_stream(const sized_sockaddr* lsa);
// SO_BROADCAST to 1; the system call's result.
int setsockopt_broadcast(int fd);
// A stream socket bound to `bindaddr` (numeric; null or empty: the
// wildcard of IPv6, else IPv4) and `port` (host order); dies on failure.
[[nodiscard]] int create_and_bind_stream_or_die(const char* bindaddr, int port);

// ---- The older routines of ifconfig, route, netstat and arp ----

// 0 resolved, 1 the name was "default" (0.0.0.0), -1 no such host.
int INET_resolve(const char* name, struct sockaddr_in* sin, int hostfirst);
// A new string for the address, or null (errno EAFNOSUPPORT for another family).
[[nodiscard]] char* INET_rresolve(const struct sockaddr_in* sin, int flags, uint32_t netmask);
// 0, or -1 after "getaddrinfo: %s: %d".
int INET6_resolve(const char* name, struct sockaddr_in6* sin6);
// A new string, or null (EAFNOSUPPORT; or "getnameinfo failed" printed).
[[nodiscard]] char* INET6_rresolve(const struct sockaddr_in6* sin6, int flags);
