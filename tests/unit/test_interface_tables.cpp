// The address-family and hardware-type tables of ifconfig and arp.
#include "netcfg/interface.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <string>

namespace {

// Looks up entries in the address-family and hardware-type tables and calls the function pointers
// they hold. Lookups by name and by number must lead to the same entry, so the pointers themselves
// are compared. An entry's input function fills a sockaddr supplied by the caller, while print and
// sprint return texts that are compared at once and not freed. Some entries leave a function null,
// so a caller has to check before using it.
TEST(InterfaceTables, LookupsByNameAndNumber)
{
    ASSERT_NE(get_aftype("inet"), nullptr);
    EXPECT_STREQ(get_aftype("inet")->title, "DARPA Internet");
    EXPECT_EQ(get_aftype("inet6")->family, AF_INET6);
    EXPECT_EQ(get_aftype("inet6")->address_length, 16);
    EXPECT_STREQ(get_aftype("unspec")->title, "UNSPEC");
    EXPECT_EQ(get_aftype("INET"), nullptr); // names match exactly
    EXPECT_EQ(get_aftype("ax25"), nullptr);
    EXPECT_STREQ(get_aftype_by_family(AF_INET)->name, "inet");
    EXPECT_STREQ(get_aftype_by_family(0)->name, "unspec");
    EXPECT_EQ(get_aftype_by_family(AF_PACKET), nullptr);

    const struct {
        const char* name;
        int type;
        const char* title;
        int length;
        // Whether the entry has a print function; loop and ppp have none.
        bool prints;
        bool suppress;
    } types[] = {
        {"loop", ARPHRD_LOOPBACK, "Local Loopback", 0, false, false},
        {"ether", ARPHRD_ETHER, "Ethernet", 6, true, false},
        {"ppp", ARPHRD_PPP, "Point-to-Point Protocol", 0, false, false},
        {"unspec", -1, "UNSPEC", 0, true, false},
        {"sit", ARPHRD_SIT, "IPv6-in-IPv4", 0, true, true},
    };
    for (const auto& t : types) {
        const hardware_type* by_name = get_hwtype(t.name);
        ASSERT_NE(by_name, nullptr) << t.name;
        // Compares pointers, not contents: a second entry with equal fields would fail.
        EXPECT_EQ(get_hwntype(t.type), by_name) << t.name;
        EXPECT_EQ(by_name->type, t.type) << t.name;
        EXPECT_STREQ(by_name->title, t.title);
        EXPECT_EQ(by_name->address_length, t.length) << t.name;
        EXPECT_EQ(by_name->print != nullptr, t.prints) << t.name;
        EXPECT_EQ(by_name->suppress_null_address, t.suppress) << t.name;
    }
    EXPECT_EQ(get_hwntype(ARPHRD_IEEE80211), nullptr);
    EXPECT_EQ(get_hwtype("tr"), nullptr);
}

TEST(InterfaceTables, EthernetInputAndPrint)
{
    const hardware_type* ether = get_hwtype("ether");
    // A byte takes up to two digits and may end early at a colon, so "0:11" starts with 00 and 11,
    // while digits without colons pair up. An empty byte, as in "00::11", or another separator is
    // refused.
    const struct {
        const char* text;
        int result;
        const char* printed; // with the address filled with 0xEE first
    } cases[] = {
        {"00:11:22:33:44:55", 0, "00:11:22:33:44:55"},
        {"001122334455", 0, "00:11:22:33:44:55"},
        {"0:11:22:33:44:5", 0, "00:11:22:33:44:05"},
        {"aa:BB:cC:dd:ee:ff", 0, "AA:BB:CC:DD:EE:FF"},
        {"02:11", 0, "02:11:EE:EE:EE:EE"},                // the rest stays as it was
        {"00:11:22:33:44:55:66", 0, "00:11:22:33:44:55"}, // six bytes are read
        {"1:2:3:4:5:6", 0, "01:02:03:04:05:06"},
        {"", 0, "EE:EE:EE:EE:EE:EE"},
        {"0g", -1, nullptr},
        {"g0", -1, nullptr},
        {"00::11", -1, nullptr},
        {"00-11", -1, nullptr},
    };
    for (const auto& c : cases) {
        struct sockaddr sa;
        // The filler shows which bytes input wrote: "02:11" sets two and leaves four at EE, and
        // the empty text sets none.
        memset(&sa, 0xEE, sizeof(sa));
        errno = 0;
        EXPECT_EQ(ether->input(c.text, &sa), c.result) << c.text;
        if (c.result < 0) {
            EXPECT_EQ(errno, EINVAL) << c.text;
            // After a refusal there is no address to compare, and the expected text is null.
            continue;
        }
        // The family is set even when the text is empty and no address byte was written.
        EXPECT_EQ(sa.sa_family, ARPHRD_ETHER);
        EXPECT_STREQ(ether->print(reinterpret_cast<const unsigned char*>(sa.sa_data)), c.printed)
            << c.text;
    }
}

TEST(InterfaceTables, SocketAddressTexts)
{
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.7", &sin.sin_addr);
    const address_family* inet = get_aftype("inet");
    EXPECT_STREQ(inet->sprint(reinterpret_cast<struct sockaddr*>(&sin), 0x0FFF), "192.0.2.7");
    struct sockaddr_in zero {};
    zero.sin_family = AF_INET;
    // Flags of 0 turn the zero address into "*"; the numeric flags used above would not.
    EXPECT_STREQ(inet->sprint(reinterpret_cast<struct sockaddr*>(&zero), 0), "*");
    struct sockaddr unset {};
    EXPECT_STREQ(inet->sprint(&unset, 0x0FFF), "[NONE SET]");
    // 0xFFFF counts as unset just as 0 does, and the check comes before the family is compared
    // with the table's own.
    unset.sa_family = 0xFFFF;
    EXPECT_STREQ(get_aftype("inet6")->sprint(&unset, 0x0FFF), "[NONE SET]");
    EXPECT_STREQ(get_aftype("unspec")->sprint(&unset, 0), "[NONE SET]");

    struct sockaddr_in6 sin6 {};
    sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8::1", &sin6.sin6_addr);
    EXPECT_STREQ(get_aftype("inet6")->sprint(reinterpret_cast<struct sockaddr*>(&sin6), 0x0FFF),
                 "2001:db8::1");

    struct sockaddr raw {};
    raw.sa_family = 99;
    // Bytes from 0xA0 up are negative where char is signed, so this also checks that each prints
    // as two digits without sign extension. sa_data holds 14 bytes, A0 to AD, and the last two
    // places of the text are expected as 00.
    for (int i = 0; i < 14; i++)
        raw.sa_data[i] = char(i + 0xA0);
    EXPECT_STREQ(get_aftype("unspec")->sprint(&raw, 0),
                 "A0-A1-A2-A3-A4-A5-A6-A7-A8-A9-AA-AB-AC-AD-00-00");
    // The table gives sit an address length of 0, yet its print shows 16 bytes, so the buffer must
    // be that long.
    const unsigned char bytes[16] = {0, 1, 2, 0xFF};
    EXPECT_STREQ(get_hwtype("sit")->print(bytes),
                 "00-01-02-FF-00-00-00-00-00-00-00-00-00-00-00-00");

    // The IPv6 structure is used for both families because a plain sockaddr is too small for an
    // IPv6 result.
    struct sockaddr_in6 in {};
    // As with INET_resolve, 1 stands for "default" and 0 for a parsed address.
    EXPECT_EQ(inet->input("default", reinterpret_cast<struct sockaddr*>(&in)), 1);
    EXPECT_EQ(inet->input("198.51.100.1", reinterpret_cast<struct sockaddr*>(&in)), 0);
    EXPECT_EQ(reinterpret_cast<struct sockaddr_in*>(&in)->sin_addr.s_addr,
              inet_addr("198.51.100.1"));
    EXPECT_EQ(get_aftype("inet6")->input("2001:db8::2", reinterpret_cast<struct sockaddr*>(&in)),
              0);
    EXPECT_EQ(in.sin6_family, AF_INET6);
    EXPECT_EQ(get_aftype("unspec")->input, nullptr);
}

} // namespace
