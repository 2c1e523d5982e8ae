// The readers of /proc/net's socket and ARP tables: fields, widths, and
// lines that are not what the kernel writes.
#include "netcfg/proc_net.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

const char* tail = " 00:00000000 00000000     0        0 1001 1 0000000000000000 100 0 0 10 0\n";

std::string ntop(const kx::inet_address& a)
{
    char text[INET6_ADDRSTRLEN];
    const void* bytes = a.sa.sa_family == AF_INET ? static_cast<const void*>(&a.sin.sin_addr)
                                                  : static_cast<const void*>(&a.sin6.sin6_addr);
    return inet_ntop(a.sa.sa_family, bytes, text, sizeof text) ? text : "?";
}

// An address as this platform's kernel writes it in /proc/net: each 32-bit
// word of it as the number its bytes make in the kernel's memory order
// (127.0.0.1 is 0100007F on a little-endian machine, 7F000001 on the
// gateway).
std::string kernel_words(int family, const char* text)
{
    unsigned char bytes[16];
    EXPECT_EQ(inet_pton(family, text, bytes), 1) << text;
    std::string out;
    for (int w = 0; w < (family == AF_INET ? 1 : 4); ++w) {
        uint32_t word;
        memcpy(&word, bytes + w * 4, 4);
        char hex[9];
        snprintf(hex, sizeof hex, "%08X", unsigned(word));
        out += hex;
    }
    return out;
}

TEST(ProcNet, InetLineFields)
{
    kx::inet_socket_line s{};
    std::string line = "   1: " + kernel_words(AF_INET, "127.0.0.1") + ":1F90 " +
                       kernel_words(AF_INET, "192.0.2.1") + ":C350 01 0000000A:0000002A" + tail;
    ASSERT_EQ(kx::parse_inet_socket_line(line.c_str(), &s), kx::inet_line_status::ok);
    EXPECT_EQ(ntop(s.local), "127.0.0.1");
    EXPECT_EQ(ntop(s.remote), "192.0.2.1");
    EXPECT_EQ(s.local_port, 8080u);
    EXPECT_EQ(s.remote_port, 50000u);
    EXPECT_EQ(s.state, 1u);
    EXPECT_EQ(s.send_queue, 10u);
    EXPECT_EQ(s.receive_queue, 42u);
    EXPECT_FALSE(kx::remote_is_unspecified(s));
}

TEST(ProcNet, InetNumbersSaturateAtTheKernelsWidth)
{
    kx::inet_socket_line s{};
    std::string line = std::string("   1: 0100007F:123456789 00000000:0 FFFFFFFFFFFFFFFFFFFFF 1:FFFFFFFF") + tail;
    ASSERT_EQ(kx::parse_inet_socket_line(line.c_str(), &s), kx::inet_line_status::ok);
    EXPECT_EQ(s.local_port, 0xFFFFFFFFu);
    EXPECT_EQ(s.state, 0xFFFFFFFFu);
    EXPECT_EQ(s.send_queue, 1u);
    EXPECT_EQ(s.receive_queue, 0xFFFFFFFFu);
    EXPECT_TRUE(kx::remote_is_unspecified(s));
}

TEST(ProcNet, InetIPv6WordsInTheKernelsOrder)
{
    kx::inet_socket_line s{};
    std::string line = "   0: " + kernel_words(AF_INET6, "::ffff:127.0.0.1") + ":0016 " +
                       kernel_words(AF_INET6, "2001:db8::1") + ":0035 01 00000000:00000000" + tail;
    ASSERT_EQ(kx::parse_inet_socket_line(line.c_str(), &s), kx::inet_line_status::ok);
    EXPECT_EQ(s.local.sa.sa_family, AF_INET6);
    EXPECT_EQ(ntop(s.local), "::ffff:127.0.0.1");
    EXPECT_EQ(ntop(s.remote), "2001:db8::1");
}

TEST(ProcNet, BogusInetLines)
{
    const std::string t = tail;
    const std::string lines[] = {
        "",
        "\n",
        "this is no socket\n",
        "   5: 0100007F:0052 0100007F:D433 01 00000000:00000000\n",      // eight fields
        "   6: 100007F:0053 0100007F:D434 01 00000000:00000000" + t,    // seven digits
        "   6: 0100007F0:0053 0100007F:D434 01 00000000:00000000" + t,  // nine
        "   7: 0100007F:0054 00000000000000000000000000000000:D435 01 00000000:00000000" + t,
        "   8: " + std::string(80, '0') + ":0055 " + std::string(80, '0') + ":1 01 0:0" + t,
        "   9: 0100007F:0056",
    };
    for (const std::string& line : lines) {
        kx::inet_socket_line s{};
        EXPECT_EQ(kx::parse_inet_socket_line(line.c_str(), &s), kx::inet_line_status::bogus) << line;
    }
    kx::inet_socket_line s{};
    // Ten fields are enough.
    EXPECT_EQ(kx::parse_inet_socket_line("0: 0100007F:0056 0100007F:0000 01 0:0 00:0", &s),
              kx::inet_line_status::ok);
}

TEST(ProcNet, UnixLines)
{
    kx::unix_socket_line s{};
    ASSERT_TRUE(kx::parse_unix_socket_line(
        "0000000000000000: 00000002 00000000 00010000 0001 01 12345 /run/sock", &s));
    EXPECT_EQ(s.refcount, 2u);
    EXPECT_EQ(s.flags, 0x10000u);
    EXPECT_EQ(s.type, 1u);
    EXPECT_EQ(s.state, 1u);
    EXPECT_EQ(s.inode, 12345ul);
    EXPECT_STREQ(s.path, "/run/sock");

    // No path: an empty one, not whatever follows in memory.
    ASSERT_TRUE(kx::parse_unix_socket_line("0000000000000000: 00000003 00000000 00000000 0001 03 12346", &s));
    EXPECT_STREQ(s.path, "");
    ASSERT_TRUE(kx::parse_unix_socket_line("0: 3 0 0 1 3 12346   ", &s));
    EXPECT_STREQ(s.path, "");

    ASSERT_TRUE(kx::parse_unix_socket_line("0: FFFFFFFFFF 0 0 5 2 99999999999999999999999 /x y", &s));
    EXPECT_EQ(s.refcount, 0xFFFFFFFFu);
    EXPECT_EQ(s.inode, static_cast<unsigned long>(-1));
    EXPECT_STREQ(s.path, "/x y");

    for (const char* line : {"", "no socket here", "0000000000000000: 00000002 00000000",
                             "0000000000000000 00000002 0 0 1 1 5"})
        EXPECT_FALSE(kx::parse_unix_socket_line(line, &s)) << line;
}

TEST(ProcNet, ArpLines)
{
    char line[] = "192.0.2.4        0x1         0x3e        02:00:5e:00:53:04     255.255.255.0 eth1\n";
    kx::arp_cache_line e{};
    ASSERT_EQ(kx::parse_arp_cache_line(line, &e), 6);
    EXPECT_STREQ(e.address, "192.0.2.4");
    EXPECT_EQ(e.hardware_type, 1u);
    EXPECT_EQ(e.flags, 0x3eu);
    EXPECT_STREQ(e.hardware_address, "02:00:5e:00:53:04");
    EXPECT_STREQ(e.mask, "255.255.255.0");
    EXPECT_STREQ(e.device, "eth1");

    char four[] = "192.0.2.7 0x1 0x2 02:00:5e:00:53:07\n";
    kx::arp_cache_line f{};
    f.mask = f.device = "-";
    ASSERT_EQ(kx::parse_arp_cache_line(four, &f), 4);
    EXPECT_STREQ(f.mask, "-");
    EXPECT_STREQ(f.device, "-");

    char huge[] = "192.0.2.6 0xfffffffffffff 0x2 x * d";
    ASSERT_EQ(kx::parse_arp_cache_line(huge, &f), 6);
    EXPECT_EQ(f.hardware_type, 0xFFFFFFFFu);

    char short1[] = "192.0.2.8 0x1\n";
    EXPECT_EQ(kx::parse_arp_cache_line(short1, &f), 2);
    char no_prefix[] = "192.0.2.8 1 0x2 x";
    EXPECT_EQ(kx::parse_arp_cache_line(no_prefix, &f), 1);
    char empty[] = "   \n";
    EXPECT_EQ(kx::parse_arp_cache_line(empty, &f), 0);
}

} // namespace
