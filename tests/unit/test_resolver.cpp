// The resolver's question encoder, its capacity rules over the caller's
// buffer, and ping's readers of received datagrams: the cases that need no
// relay and no network.
#include "netdiag/ping.h"
#include "netdiag/resolver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

TEST(ResolverEncode, LabelsAndLimits)
{
    struct {
        std::string name;
        size_t len; // 0: refused
    } cases[] = {
        {"a.example", 1 + 1 + 1 + 7 + 1},
        {"a.example.", 11},
        {"", 1},
        {std::string(63, 'x'), 65},
        {std::string(64, 'x'), 0},
        {"a..b", 0},
        {".a", 0},
        {std::string(499, 'x'), 0},
        // 8 labels of 60 and one of 14: 8 * 61 + 15 + 1 = 504 bytes
        {std::string(60, 'x') + std::string(7 * 61, 'y') + "." + std::string(14, 'z'), 0},
        {std::string(60, 'x') + "." + std::string(60, 'x') + "." + std::string(60, 'x') + "." +
             std::string(60, 'x') + "." + std::string(60, 'x') + "." + std::string(60, 'x') + "." +
             std::string(60, 'x') + "." + std::string(60, 'x'),
         8 * 61 + 1},
    };
    for (auto& c : cases) {
        unsigned char out[500];
        EXPECT_EQ(kx::dns_encode_name(c.name.c_str(), out), c.len) << c.name;
    }
    unsigned char out[500];
    ASSERT_EQ(kx::dns_encode_name("ab.c", out), 6u);
    EXPECT_EQ(0, memcmp(out, "\2ab\1c\0", 6));
}

TEST(ResolverRecord, LiteralsAndBufferSizes)
{
    hostent h{};
    hostent* result = &h;
    alignas(char*) char buf[472];
    EXPECT_EQ(vxk_gethostbyname2_r("192.0.2.7", AF_INET, &h, buf, sizeof buf, &result, nullptr), 0);
    ASSERT_EQ(result, &h);
    EXPECT_STREQ(h.h_name, "192.0.2.7");
    EXPECT_EQ(h.h_addrtype, AF_INET);
    EXPECT_EQ(h.h_length, 4);
    EXPECT_EQ(0, memcmp(h.h_addr_list[0], "\xc0\x00\x02\x07", 4));
    EXPECT_EQ(h.h_addr_list[1], nullptr);
    EXPECT_STREQ(h.h_aliases[0], "192.0.2.7");
    EXPECT_EQ(h.h_aliases[1], nullptr);

    EXPECT_EQ(vxk_gethostbyname2_r("192.0.2.7", AF_INET, &h, buf, 200, &result, nullptr), ERANGE);
    EXPECT_EQ(result, nullptr);
    EXPECT_EQ(vxk_gethostbyname2_r(nullptr, AF_INET, &h, buf, sizeof buf, &result, nullptr), EINVAL);
    EXPECT_EQ(vxk_gethostbyname2_r("192.0.2.7", 3, &h, buf, sizeof buf, &result, nullptr), EINVAL);
    EXPECT_EQ(VXK_GPL_Gethostbyname("192.0.2.7", 3, nullptr), nullptr);
}

std::vector<unsigned char> v4_datagram(uint8_t ihl_words, uint8_t type, uint16_t id, size_t icmp_len)
{
    std::vector<unsigned char> p(ihl_words * 4u + (icmp_len < 8 ? 8 : icmp_len));
    p[0] = uint8_t(0x40 | ihl_words);
    p[8] = 55;
    unsigned char* icmp = p.data() + ihl_words * 4u;
    icmp[0] = type;
    icmp[4] = uint8_t(id >> 8);
    icmp[5] = uint8_t(id);
    icmp[7] = 9;
    p.resize(ihl_words * 4u + icmp_len);
    return p;
}

TEST(PingReader, Ipv4)
{
    struct {
        std::vector<unsigned char> pkt;
        kx::ping_kind kind;
        unsigned icmp_len;
        bool has_time;
    } cases[] = {
        {v4_datagram(5, 0, 0x1234, 64), kx::ping_kind::echo_reply, 64, true},
        {v4_datagram(6, 0, 0x1234, 64), kx::ping_kind::echo_reply, 64, true}, // IP options
        {v4_datagram(5, 0, 0x4321, 64), kx::ping_kind::drop, 0, false},        // not ours
        {v4_datagram(5, 8, 0x1234, 64), kx::ping_kind::echo_request, 64, true},
        {v4_datagram(5, 3, 0x1234, 64), kx::ping_kind::other, 64, false},
        {v4_datagram(5, 0, 0x1234, 40), kx::ping_kind::drop, 0, false},  // shorter than sent
        {v4_datagram(15, 0, 0x1234, 6), kx::ping_kind::drop, 0, false},  // IHL past the end
        {v4_datagram(4, 0, 0x1234, 80), kx::ping_kind::drop, 0, false},  // IHL too small
    };
    for (auto& c : cases) {
        kx::ping_reply r = kx::ping_parse_v4(c.pkt.data(), c.pkt.size(), 0x1234, 56);
        EXPECT_EQ(r.kind, c.kind) << c.pkt.size();
        if (c.kind == kx::ping_kind::drop)
            continue;
        EXPECT_EQ(r.icmp_len, c.icmp_len);
        EXPECT_EQ(r.seq, 9);
        EXPECT_EQ(r.ttl, 55);
        if (c.kind == kx::ping_kind::echo_reply) {
            EXPECT_EQ(r.has_time, c.has_time);
        }
    }
    // Two data bytes: a reply too short to carry the time.
    auto tiny = v4_datagram(5, 0, 0x1234, 10);
    kx::ping_reply r = kx::ping_parse_v4(tiny.data(), tiny.size(), 0x1234, 2);
    EXPECT_EQ(r.kind, kx::ping_kind::echo_reply);
    EXPECT_FALSE(r.has_time);
}

TEST(PingReader, Ipv6)
{
    unsigned char msg[64] = {129, 0, 0, 0, 0x12, 0x34, 0, 3};
    EXPECT_EQ(kx::ping_parse_v6(msg, 64, 0x1234, 56).kind, kx::ping_kind::echo_reply);
    EXPECT_EQ(kx::ping_parse_v6(msg, 63, 0x1234, 56).kind, kx::ping_kind::drop);
    EXPECT_EQ(kx::ping_parse_v6(msg, 64, 0x1235, 56).kind, kx::ping_kind::drop);
    EXPECT_EQ(kx::ping_parse_v6(msg, 7, 0x1234, 0).kind, kx::ping_kind::drop);
    msg[0] = 1;
    kx::ping_reply r = kx::ping_parse_v6(msg, 64, 0x1234, 56);
    EXPECT_EQ(r.kind, kx::ping_kind::other);
    EXPECT_EQ(r.type, 1);
}

} // namespace
