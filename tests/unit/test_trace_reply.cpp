// The reply checks of traceroute and traceroute6 over built datagrams: what
// matches a probe, and that every cut or lying length is passed over.
#include "netdiag/trace_reply.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;
using kx::trace4_outcome;

constexpr uint16_t ident = 0x8123, seq = 5, dport = 33434 + 5;

void add16(bytes& b, unsigned v)
{
    b.push_back(uint8_t(v >> 8));
    b.push_back(uint8_t(v));
}

void add32(bytes& b, uint32_t v)
{
    add16(b, v >> 16);
    add16(b, v & 0xffff);
}

// An IPv4 header of ihl words (options zero) carrying proto and payload.
bytes ip(uint8_t proto, const bytes& payload, unsigned ihl = 5)
{
    bytes b = {uint8_t(0x40 | ihl), 0};
    add16(b, unsigned(ihl * 4 + payload.size()));
    add32(b, 0);
    b.push_back(64);
    b.push_back(proto);
    add16(b, 0);
    add32(b, 0xc6336402);
    add32(b, 0xc6336401);
    b.resize(ihl * 4);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

bytes icmp(uint8_t type, uint8_t code, const bytes& body, uint32_t rest = 0)
{
    bytes b = {type, code, 0, 0};
    add32(b, rest);
    b.insert(b.end(), body.begin(), body.end());
    return b;
}

bytes udp_probe(uint16_t sport = ident, uint16_t port = dport)
{
    bytes u;
    add16(u, sport);
    add16(u, port);
    add16(u, 18);
    add16(u, 0);
    u.resize(18);
    return ip(17, u);
}

bytes icmp_probe(uint16_t id = ident, uint16_t sq = seq)
{
    bytes e = {8, 0, 0, 0};
    add16(e, id);
    add16(e, sq);
    e.resize(18);
    return ip(1, e);
}

bytes cut(bytes b, size_t n)
{
    b.resize(n);
    return b;
}

struct case4 {
    const char* what;
    bytes datagram;
    bool icmp_probes;
    trace4_outcome outcome;
};

TEST(TraceReply, IPv4Replies)
{
    bytes echo = {0, 0, 0, 0};
    add16(echo, ident);
    add16(echo, seq);
    bytes bad_quote_ihl = udp_probe();
    bad_quote_ihl[0] = 0x4f;
    const case4 cases[] = {
        {"time exceeded", ip(1, icmp(11, 0, udp_probe())), false, trace4_outcome::time_exceeded},
        {"port unreachable", ip(1, icmp(3, 3, udp_probe())), false, trace4_outcome::unreachable},
        {"reassembly time exceeded", ip(1, icmp(11, 1, udp_probe())), false, trace4_outcome::other},
        {"another source port", ip(1, icmp(11, 0, udp_probe(ident + 1))), false, trace4_outcome::other},
        {"another probe's port", ip(1, icmp(11, 0, udp_probe(ident, dport + 1))), false,
         trace4_outcome::other},
        {"quote of 12 UDP bytes", ip(1, icmp(11, 0, cut(udp_probe(), 32))), false,
         trace4_outcome::time_exceeded},
        {"quote of 11 UDP bytes", ip(1, icmp(11, 0, cut(udp_probe(), 31))), false, trace4_outcome::other},
        {"quote cut in its header", ip(1, icmp(11, 0, cut(udp_probe(), 19))), false, trace4_outcome::other},
        {"quoted header of 60 bytes", ip(1, icmp(11, 0, bad_quote_ihl)), false, trace4_outcome::other},
        {"quoted ICMP in UDP mode", ip(1, icmp(11, 0, icmp_probe())), false, trace4_outcome::other},
        {"19 bytes", cut(ip(1, icmp(11, 0, udp_probe())), 19), false, trace4_outcome::too_short},
        {"4 ICMP bytes", cut(ip(1, icmp(11, 0, {})), 24), false, trace4_outcome::too_short},
        {"header of 60 bytes, 36 there", cut(ip(1, icmp(11, 0, udp_probe()), 15), 36), false,
         trace4_outcome::too_short},
        {"header length 3 words", [] { bytes b = ip(1, icmp(11, 0, udp_probe())); b[0] = 0x43; return b; }(),
         false, trace4_outcome::too_short},
        {"options before the ICMP", ip(1, icmp(11, 0, udp_probe()), 6), false, trace4_outcome::time_exceeded},
        {"echo reply", ip(1, echo), true, trace4_outcome::echo_reply},
        {"echo reply in UDP mode", ip(1, echo), false, trace4_outcome::other},
        {"echo reply, other sequence", ip(1, [&] { bytes e = echo; e[7] ^= 1; return e; }()), true,
         trace4_outcome::other},
        {"ICMP probe quoted", ip(1, icmp(11, 0, icmp_probe())), true, trace4_outcome::time_exceeded},
        {"ICMP probe of another id", ip(1, icmp(11, 0, icmp_probe(ident + 1))), true, trace4_outcome::other},
        {"ICMP probe quoted, 8 bytes", ip(1, icmp(3, 1, cut(icmp_probe(), 28))), true,
         trace4_outcome::unreachable},
        {"ICMP probe quoted, 7 bytes", ip(1, icmp(3, 1, cut(icmp_probe(), 27))), true, trace4_outcome::other},
        {"UDP quoted in ICMP mode", ip(1, icmp(11, 0, udp_probe())), true, trace4_outcome::other},
    };
    for (const case4& c : cases) {
        kx::trace4_probe probe{ident, seq, dport, c.icmp_probes};
        kx::trace4_reply r = kx::trace4_match(c.datagram.data(), c.datagram.size(), probe);
        EXPECT_EQ(int(r.outcome), int(c.outcome)) << c.what;
    }
}

TEST(TraceReply, IPv4FieldsOfAReply)
{
    bytes d = ip(1, icmp(3, 4, udp_probe(), 1400));
    kx::trace4_reply r = kx::trace4_match(d.data(), d.size(), {ident, seq, dport, false});
    EXPECT_EQ(int(r.outcome), int(trace4_outcome::unreachable));
    EXPECT_EQ(r.type, 3);
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.pmtu, 1400);
    EXPECT_EQ(r.ttl, 64);
    EXPECT_EQ(r.hlen, 20);
}

// An ICMPv6 error quoting a probe: IPv6 header, optional fragment header,
// UDP header, then identifier, sequence and send time.
bytes icmp6(uint8_t type, uint8_t code, bool fragment, uint32_t id = 4242, uint32_t sq = 7,
            uint8_t next = 17)
{
    bytes b = {type, code, 0, 0, 0, 0, 0, 0};
    bytes h = {0x60, 0, 0, 0, 0, 40, uint8_t(fragment ? 44 : next), 1};
    h.resize(40);
    b.insert(b.end(), h.begin(), h.end());
    if (fragment)
        b.insert(b.end(), {next, 0, 0, 1, 0, 0, 0, 99});
    b.insert(b.end(), {0x9c, 0x40, 0x82, 0x9a, 0, 24, 0, 0});
    add32(b, id);
    add32(b, sq);
    add32(b, 1700000000);
    add32(b, 123456);
    return b;
}

struct case6 {
    const char* what;
    bytes message;
    int outcome;
};

TEST(TraceReply, IPv6Replies)
{
    const case6 cases[] = {
        {"time exceeded", icmp6(3, 0, false), -1},
        {"port unreachable", icmp6(1, 4, false), 5},
        {"no route", icmp6(1, 0, false), 1},
        {"through a fragment header", icmp6(3, 0, true), -1},
        {"reassembly time exceeded", icmp6(3, 1, false), 0},
        {"packet too big", icmp6(2, 0, false), 0},
        {"another identifier", icmp6(3, 0, false, 4243), 0},
        {"another sequence", icmp6(3, 0, false, 4242, 8), 0},
        {"TCP quoted", icmp6(3, 0, false, 4242, 7, 6), 0},
        {"TCP behind a fragment header", icmp6(3, 0, true, 4242, 7, 6), 0},
        {"send time cut", cut(icmp6(3, 0, false), 8 + 40 + 8 + 15), 0},
        {"fragment header cut", cut(icmp6(3, 0, true), 8 + 40 + 7), 0},
        {"quoted header cut", cut(icmp6(3, 0, false), 8 + 39), 0},
        {"7 bytes", cut(icmp6(3, 0, false), 7), 0},
    };
    for (const case6& c : cases) {
        uint32_t sec = 0, usec = 0;
        EXPECT_EQ(kx::trace6_match(c.message.data(), c.message.size(), 4242, 7, &sec, &usec), c.outcome)
            << c.what;
        if (c.outcome != 0) {
            EXPECT_EQ(sec, 1700000000u) << c.what;
            EXPECT_EQ(usec, 123456u) << c.what;
        }
    }
}

} // namespace
