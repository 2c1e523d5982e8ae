// The gateway's own host-name resolver: one DNS query to the loopback relay
// (127.0.0.1 and ::1, port 53), never the system resolver or /etc/hosts.
// Used by ping, ping6, traceroute, traceroute6 and the transfer clients.
#pragma once

#include <netdb.h>

// A static hostent for `name` (a host name or a numeric address) of
// `family` (AF_INET or AF_INET6), overwritten by the next call; null when
// nothing was found. `local` names the query socket's local end (numeric),
// or null. Prints nothing.
struct hostent* VXK_GPL_Gethostbyname(const char* name, int family, const char* local);
