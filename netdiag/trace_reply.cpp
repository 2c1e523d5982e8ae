// The reply checks of traceroute and traceroute6 (see trace_reply.h).
#include "netdiag/trace_reply.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

// Decides whether a received ICMP or ICMPv6 message answers the probe in flight. Both matchers
// walk the same path: check the outer header, accept an echo reply (IPv4) or an error type, step
// over the probe's quoted IP header and compare the identifiers found behind it. Each step tests
// the remaining length before it reads, and any mismatch returns early with the "not ours" result.
// The big-endian readers copy bytes with memcpy because the offsets need not be aligned.
uint16_t get16(const uint8_t* p)
{
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return ntohs(v);
}

uint32_t get32(const uint8_t* p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return ntohl(v);
}

// The two protocols number their types differently: 3 is destination unreachable in ICMP but time
// exceeded in ICMPv6, so the sets must not be mixed.
enum : uint8_t {
    icmp_echo_reply = 0,
    icmp_unreach = 3,
    icmp_time_exceeded = 11,
    icmp_code_frag_needed = 4,
    proto_icmp = 1,
    proto_udp = 17,
    icmp6_unreach = 1,
    icmp6_time_exceeded = 3,
    ip6_next_fragment = 44,
};

constexpr size_t ip_min_header = 20;
constexpr size_t icmp_header = 8;
constexpr size_t ip6_header = 40;
constexpr size_t ip6_fragment_header = 8;
constexpr size_t udp_header = 8;

} // namespace

namespace kx {

trace4_reply trace4_match(const uint8_t* buf, size_t len, const trace4_probe& probe)
{
    trace4_reply r{};
    r.outcome = trace4_outcome::too_short;
    if (len < ip_min_header)
        return r;
    // The low four bits count 32-bit words: 5 gives 20 bytes, the smallest valid header.
    size_t hlen = size_t(buf[0] & 0x0f) * 4;
    r.ttl = buf[8];
    if (hlen < ip_min_header || len < hlen + icmp_header)
        return r;
    r.hlen = int(hlen);
    const uint8_t* icmp = buf + hlen;
    r.type = icmp[0];
    r.code = icmp[1];
    r.outcome = trace4_outcome::other;
    // The next-hop MTU sits in the last two bytes of the 8-byte ICMP header.
    if (r.code == icmp_code_frag_needed)
        r.pmtu = get16(icmp + 6);

    if (probe.icmp && r.type == icmp_echo_reply) {
        if (get16(icmp + 4) == probe.ident && get16(icmp + 6) == probe.seq)
            r.outcome = trace4_outcome::echo_reply;
        return r;
    }
    bool exceeded = r.type == icmp_time_exceeded && r.code == 0;
    if (!exceeded && r.type != icmp_unreach)
        return r;

    // The header of our probe, quoted back, and what follows it.
    const uint8_t* quoted = icmp + icmp_header;
    size_t qlen = len - hlen - icmp_header;
    if (qlen < ip_min_header)
        return r;
    size_t qhlen = size_t(quoted[0] & 0x0f) * 4;
    if (qhlen < ip_min_header)
        return r;
    const uint8_t* inner = quoted + qhlen;
    if (probe.icmp) {
        if (quoted[9] != proto_icmp || qlen < qhlen + 8)
            return r;
        if (get16(inner + 4) != probe.ident || get16(inner + 6) != probe.seq)
            return r;
    } else {
        // The ports fill the first 4 bytes of the quoted UDP header, but 12 quoted bytes are
        // required before a match.
        if (quoted[9] != proto_udp || qlen < qhlen + 12)
            return r;
        if (get16(inner) != probe.ident || get16(inner + 2) != probe.dport)
            return r;
    }
    r.outcome = exceeded ? trace4_outcome::time_exceeded : trace4_outcome::unreachable;
    return r;
}

int trace6_match(const uint8_t* buf, size_t len, uint32_t ident, uint32_t seq, uint32_t* sec,
                 uint32_t* usec)
{
    if (len < icmp_header)
        return 0;
    uint8_t type = buf[0];
    uint8_t code = buf[1];
    if (!(type == icmp6_time_exceeded && code == 0) && type != icmp6_unreach)
        return 0;
    size_t off = icmp_header;
    if (len < off + ip6_header)
        return 0;
    uint8_t next = buf[off + 6];
    off += ip6_header;
    if (next == ip6_next_fragment) {
        if (len < off + ip6_fragment_header)
            return 0;
        next = buf[off];
        off += ip6_fragment_header;
    }
    if (next != proto_udp)
        return 0;
    // Without a fragment header the payload starts at 8 + 40 + 8 = 56, with one at 64.
    off += udp_header;
    if (len < off + trace6_payload_min)
        return 0;
    if (get32(buf + off) != ident || get32(buf + off + 4) != seq)
        return 0;
    *sec = get32(buf + off + 8);
    *usec = get32(buf + off + 12);
    // The added 1 keeps code 0 apart from the "no match" result: code 0 returns 1, code 4 returns
    // 5.
    return type == icmp6_time_exceeded ? -1 : code + 1;
}

} // namespace kx
