// The gateway's own host-name resolver: one DNS query to the loopback relay
// (127.0.0.1 and ::1, port 53), never the system resolver or /etc/hosts.
// Used by ping, ping6, traceroute, traceroute6 and the transfer clients.
#pragma once

#include <cstddef>
#include <cstdint>
#include <netdb.h>

// A static hostent for `name` (a host name or a numeric address) of
// `family` (AF_INET or AF_INET6), overwritten by the next call; null when
// nothing was found. `local` names the query socket's local end (numeric),
// or null. Prints nothing.
struct hostent* VXK_GPL_Gethostbyname(const char* name, int family, const char* local);

// One decoded answer record of a reply, and the caller's storage for the
// further addresses of the same type.
struct dns_answer {
    char dotted[256];         // owner name of the retained record, dotted
    int atype;                // its type (0: no record of the requested type)
    int aclass;
    uint32_t ttl;
    int rdlength;
    const unsigned char* rdata; // into the reply message
    size_t rdoffset;          // of rdata in the message
    unsigned char* buf;       // the caller's free area for further addresses
    size_t buflen;
    int add_count;            // further addresses stored in buf, in reply order
};

// The reentrant form of VXK_GPL_Gethostbyname over the caller's record and
// buffer: 0 with *result set; EINVAL (null name, other family, IPv6 switched
// off), ERANGE (buffer too small) or TRY_AGAIN (nothing found) with *result
// null. Prints nothing.
int vxk_gethostbyname2_r(const char* name, int family, struct hostent* ret, char* buf,
                         size_t buflen, struct hostent** result, const char* local);
// The same for IPv4 alone.
int vxk_gethostbyname_r(const char* name, struct hostent* ret, char* buf, size_t buflen,
                        struct hostent** result, const char* local);
// Asks the loopback relay for `qtype` (1: A, 28: AAAA) records of `name`:
// the reply's length (at least 12) with `answer` filled, or -1. A reply
// copy goes to *packet (the caller frees it) when packet is not null.
// Prints nothing; waits at most about 8 seconds.
int vxk_dns_lookup(const char* name, int qtype, unsigned char** packet, dns_answer* answer,
                   const char* local);

namespace kx {
// The question of a query for `name` in wire form (labels, zero byte) into
// out (room for 500 bytes): its length, or 0 when the name cannot be asked
// (an empty or overlong label, an encoding past 496 bytes).
size_t dns_encode_name(const char* name, unsigned char* out);
// Checks a reply against the query it answers (`query`, `qlen` bytes as
// sent: header, question) and decodes its answers into `answer` (whose buf
// and buflen the caller sets) by the resolver's rules; false rejects it.
// Reads only the `len` bytes of `msg`.
bool dns_parse_reply(const unsigned char* msg, size_t len, const unsigned char* query,
                     size_t qlen, dns_answer* answer);
} // namespace kx
