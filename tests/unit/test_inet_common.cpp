// The socket and address helpers: host and port texts, address texts,
// service ports, the connect and bind helpers and the older INET routines.
#include "netcfg/inet_common.h"
#include "tests/unit/unit_support.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netdb.h>
#include <sched.h>
#include <string>
#include <sys/un.h>
#include <unistd.h>

// The reverse lookups of INET_rresolve come here instead of the resolver:
// the tests count them and never leave the machine.
namespace {
// Drives address parsing and formatting, port lookup, and binding and connecting over real
// loopback sockets, with gethostbyaddr replaced by a version that counts its calls and gives one
// fixed name. in4 and in6 build the input addresses, and take() turns heap texts into strings and
// frees them. Helpers that end the process on failure run in child processes and are matched by
// exit code and message. The counter is shared state: the cache test zeroes it first, and its
// lookups must stay in their written order.
int reverse_lookups;
char fake_name[] = "gw.example.net";
// Both this list and the address list end with the null pointer that readers of a hostent stop at.
char* fake_aliases[] = {nullptr};
char fake_address[4];
char* fake_addresses[] = {fake_address, nullptr};
struct hostent fake_host = {fake_name, fake_aliases, AF_INET, 4, fake_addresses};
} // namespace

// It stands outside the unnamed namespace with C linkage so that the linker binds calls to this
// name here instead of to the C library. The address is ignored: a 4-byte AF_INET query gets the
// same host whatever it asks for, and other queries get null.
extern "C" struct hostent* gethostbyaddr(const void*, socklen_t len, int type)
{
    ++reverse_lookups;
    return len == 4 && type == AF_INET ? &fake_host : nullptr;
}

namespace {

// Takes a malloc'd text and gives it back as a string (null as "(null)").
std::string take(char* s)
{
    // Null is turned into a text first because std::string cannot be built from it; free accepts
    // null.
    std::string r = s ? s : "(null)";
    free(s);
    return r;
}

// The port stays 0 until a test sets it. The text must be a valid dotted address, since a
// malformed one would leave the address at 0.0.0.0.
struct sockaddr_in in4(const char* dotted)
{
    struct sockaddr_in sin {};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, dotted, &sin.sin_addr);
    return sin;
}

struct sockaddr_in6 in6(const char* text)
{
    struct sockaddr_in6 sin6 {};
    sin6.sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &sin6.sin6_addr);
    return sin6;
}

// ---- Text to address ----

struct parsed_address {
    const char* text;
    // The fallback port, which differs from the port in the text so that a mix-up shows: 1 gives
    // way to ":8080", while 5 survives for "fe80::1".
    int port_given;
    int family;
    const char* address;
    int port;
};

TEST(InetCommon, NumericTextsSplitTheirPortAsTheFormSays)
{
    const parsed_address cases[] = {
        {"192.0.2.7:8080", 1, AF_INET, "192.0.2.7", 8080},
        {"192.0.2.7", 80, AF_INET, "192.0.2.7", 80},
        {"fe80::1", 5, AF_INET6, "fe80::1", 5},       // several colons: all host
        {"[fe80::1]:21", 5, AF_INET6, "fe80::1", 21}, // brackets: the port follows
        {"[2001:db8::1]:0", 9, AF_INET6, "2001:db8::1", 0},
        {"[192.0.2.1]:7", 9, AF_INET, "192.0.2.1", 7},
    };
    for (const auto& c : cases) {
        sized_sockaddr* lsa = xdotted2sockaddr(c.text, c.port_given);
        ASSERT_NE(lsa, nullptr);
        EXPECT_EQ(lsa->addr.sa.sa_family, c.family) << c.text;
        EXPECT_EQ(take(xmalloc_sockaddr2dotted_noport(&lsa->addr.sa)), c.address) << c.text;
        int port =
            c.family == AF_INET ? ntohs(lsa->addr.sin.sin_port) : ntohs(lsa->addr.sin6.sin6_port);
        EXPECT_EQ(port, c.port) << c.text;
        // The length is that of the family's own structure, sockaddr_in or sockaddr_in6, not of
        // the larger union that holds them.
        EXPECT_EQ(lsa->len, c.family == AF_INET ? 16u : 28u) << c.text;
        free(lsa);
    }
}

TEST(InetCommon, HostNamesResolveWithTheirPort)
{
    // The fallback 1 would show up in the text below if the ":8080" were dropped.
    sized_sockaddr* lsa = xhost2sockaddr("localhost:8080", 1);
    ASSERT_EQ(lsa->addr.sa.sa_family, AF_INET);
    EXPECT_EQ(take(xmalloc_sockaddr2dotted(&lsa->addr.sa)), "127.0.0.1:8080");
    free(lsa);
}

TEST(InetCommonDeath, BadTextsEndWithTheWholeTextQuoted)
{
    // The first three break the bracket form, which needs "]:" and a port even though a fallback
    // is passed. Port errors come from the number parser, so they quote just the number and not
    // the whole text.
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"[fe80::1]", "kaltrop: bad address '[fe80::1]'"},
        {"[fe80::1]21", "kaltrop: bad address '[fe80::1]21'"},
        {"[fe80::1:21", "kaltrop: bad address '[fe80::1:21'"},
        {"localhost", "kaltrop: bad address 'localhost'"}, // no names for the dotted form
        {"192.0.2.300:1", "kaltrop: bad address '192.0.2.300:1'"},
        {"192.0.2.7:70000", "kaltrop: number 70000 is not in 0..65535 range"},
        {"[::1]:x", "kaltrop: invalid number 'x'"},
    };
    for (const auto& c : cases)
        EXPECT_EXIT((void)xdotted2sockaddr(c.text, 0), testing::ExitedWithCode(1),
                    exact_line(c.message))
            << c.text;
}

// ---- Address to text ----

TEST(InetCommon, AddressTextsBracketIPv6AndJoinThePort)
{
    struct sockaddr_in sin = in4("192.0.2.7");
    sin.sin_port = htons(80);
    struct sockaddr_in6 sin6 = in6("2001:db8::1");
    sin6.sin6_port = htons(80);
    auto* sa4 = reinterpret_cast<struct sockaddr*>(&sin);
    auto* sa6 = reinterpret_cast<struct sockaddr*>(&sin6);
    EXPECT_EQ(take(xmalloc_sockaddr2dotted(sa4)), "192.0.2.7:80");
    EXPECT_EQ(take(xmalloc_sockaddr2dotted(sa6)), "[2001:db8::1]:80");
    EXPECT_EQ(take(xmalloc_sockaddr2dotted_noport(sa4)), "192.0.2.7");
    EXPECT_EQ(take(xmalloc_sockaddr2dotted_noport(sa6)), "2001:db8::1");
    // A mapped IPv4 address still has colons, so it is bracketed too.
    struct sockaddr_in6 mapped = in6("::ffff:192.0.2.7");
    mapped.sin6_port = htons(21);
    EXPECT_EQ(take(xmalloc_sockaddr2dotted(reinterpret_cast<struct sockaddr*>(&mapped))),
              "[::ffff:192.0.2.7]:21");
    struct sockaddr_in lo = in4("127.0.0.1");
    EXPECT_EQ(take(xmalloc_sockaddr2host_noport(reinterpret_cast<struct sockaddr*>(&lo))),
              "localhost");
}

TEST(InetCommon, SetNportTouchesOnlyInternetFamilies)
{
    sized_sockaddr lsa{};
    lsa.addr.sa.sa_family = AF_INET;
    // The port is passed in network byte order and stored as it is, so the caller does the htons.
    set_nport(&lsa, htons(21));
    EXPECT_EQ(ntohs(lsa.addr.sin.sin_port), 21);
    // Cleared so that the port of the previous family cannot satisfy the next check.
    lsa = {};
    lsa.addr.sa.sa_family = AF_INET6;
    set_nport(&lsa, htons(22));
    EXPECT_EQ(ntohs(lsa.addr.sin6.sin6_port), 22);
    lsa = {};
    lsa.addr.sa.sa_family = AF_UNIX;
    set_nport(&lsa, htons(23));
    sized_sockaddr untouched{};
    untouched.addr.sa.sa_family = AF_UNIX;
    // Comparing the whole objects catches a write to any byte, not just to the port.
    EXPECT_EQ(memcmp(&lsa, &untouched, sizeof(lsa)), 0);
}

// ---- Service ports ----

TEST(InetCommon, LookupPortTakesNumbersThenServicesThenTheDefault)
{
    const struct {
        const char* port;
        // 7 is the default passed below, so a 7 marks a refused text: 70000 exceeds 65535, "21x"
        // has a trailing letter, and null gives no port at all.
        unsigned expected;
    } cases[] = {
        {"ftp", 21},  {"8080", 8080},       {"0", 0},   {"65535", 65535},
        {"70000", 7}, {"nosuchservice", 7}, {"21x", 7}, {nullptr, 7},
    };
    for (const auto& c : cases) {
        // A failed conversion inside the lookup may set errno. The caller's value must survive, so
        // a recognisable one is planted before each call.
        errno = ETIMEDOUT;
        EXPECT_EQ(kx_lookup_port(c.port, "tcp", 7), c.expected) << (c.port ? c.port : "null");
        EXPECT_EQ(errno, ETIMEDOUT) << (c.port ? c.port : "null");
    }
}

// ---- Sockets ----

TEST(InetCommon, BindAndConnectOnLoopback)
{
    // Port 0 lets the kernel choose a free one, which getsockname then reports.
    int server = create_and_bind_stream_or_die("127.0.0.1", 0);
    ASSERT_GE(server, 0);
    struct sockaddr_in bound {};
    socklen_t len = sizeof(bound);
    ASSERT_EQ(getsockname(server, reinterpret_cast<struct sockaddr*>(&bound), &len), 0);
    EXPECT_EQ(bound.sin_family, AF_INET);
    ASSERT_EQ(listen(server, 1), 0);
    int reuse = 0;
    // getsockname left the address length in len; getsockopt reads it as the buffer size, so it
    // must be set again.
    len = sizeof(reuse);
    getsockopt(server, SOL_SOCKET, SO_REUSEADDR, &reuse, &len);
    EXPECT_EQ(reuse, 1);

    char text[32];
    snprintf(text, sizeof(text), "127.0.0.1:%u", ntohs(bound.sin_port));
    sized_sockaddr* lsa = xdotted2sockaddr(text, 0);
    // The kernel completes the handshake from the listen backlog, so the connect succeeds although
    // accept is never called.
    int client = xconnect_stream(lsa);
    EXPECT_GE(client, 0);
    EXPECT_EQ(setsockopt_broadcast(client), 0);
    free(lsa);
    close(client);
    close(server);

    // No address: the wildcard of whichever family the kernel gives.
    for (const char* wildcard : {static_cast<const char*>(nullptr), ""}) {
        int any = create_and_bind_stream_or_die(wildcard, 0);
        // The family is not known beforehand, so the buffer must be large enough for either.
        struct sockaddr_storage ss {};
        len = sizeof(ss);
        ASSERT_EQ(getsockname(any, reinterpret_cast<struct sockaddr*>(&ss), &len), 0);
        EXPECT_TRUE(ss.ss_family == AF_INET6 || ss.ss_family == AF_INET);
        close(any);
    }
}

// In a network namespace of the child's own, which holds a bridge br0 with
// a link-local address: a bind to that address takes br0's scope.
void bind_link_local_in_own_namespace()
{
    // Unsharing changes the network of the calling process, so this must run in a child. Exit
    // codes 2, 3 and 4 tell a failed unshare, a failed setup and a wrong scope apart.
    if (unshare(CLONE_NEWNET) != 0)
        _exit(2);
    // With nodad the address skips duplicate detection; otherwise it would stay tentative for a
    // while and the bind could fail.
    if (system("ip link add br0 type bridge && ip link set br0 up && "
               "ip addr add fe80::1/64 dev br0 nodad")
        != 0)
        _exit(3);
    int fd = create_and_bind_stream_or_die("fe80::1", 0);
    struct sockaddr_in6 bound {};
    socklen_t len = sizeof(bound);
    getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &len);
    // A link-local address is ambiguous without an interface, so the bound scope must be br0's
    // index, looked up while still inside this namespace.
    _exit(bound.sin6_family == AF_INET6 && bound.sin6_scope_id == if_nametoindex("br0") ? 0 : 4);
}

TEST(InetCommonDeath, LinkLocalBindTakesTheScopeOfBr0)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "a network namespace needs root";
    EXPECT_EXIT(bind_link_local_in_own_namespace(), testing::ExitedWithCode(0), "");
}

TEST(InetCommonDeath, ConnectFailureNamesTheIPv4Address)
{
    // A port nobody listens on: bound, then closed again.
    int probe = create_and_bind_stream_or_die("127.0.0.1", 0);
    struct sockaddr_in bound {};
    socklen_t len = sizeof(bound);
    getsockname(probe, reinterpret_cast<struct sockaddr*>(&bound), &len);
    // The probe never listened, so the port is refused at once after the close. The test relies on
    // no other process taking it in between.
    close(probe);
    EXPECT_EXIT(
        {
            int fd = socket(AF_INET, SOCK_STREAM, 0);
            xconnect(fd, reinterpret_cast<struct sockaddr*>(&bound), sizeof(bound));
        },
        testing::ExitedWithCode(1),
        exact_line("kaltrop: cannot connect to remote host (127.0.0.1): Connection refused"));
    struct sockaddr_in6 six = in6("::1");
    // Both ports are in network byte order, so the value is copied without conversion.
    six.sin6_port = bound.sin_port;
    // For IPv6 the message names no address. The pattern leaves the reason open because it depends
    // on whether the machine has IPv6.
    EXPECT_EXIT(
        {
            int fd = socket(AF_INET6, SOCK_STREAM, 0);
            xconnect(fd, reinterpret_cast<struct sockaddr*>(&six), sizeof(six));
        },
        testing::ExitedWithCode(1), "^kaltrop: cannot connect to remote host: ");
}

// ---- The older routines ----

TEST(InetCommon, InetResolveKnowsDefaultDottedAndNames)
{
    struct sockaddr_in sin;
    // The filler proves that the family, address and port are really written: an untouched port
    // would read 0xAAAA, not 0.
    memset(&sin, 0xAA, sizeof(sin));
    // "default" returns 1 to set it apart from an address that was resolved, which returns 0.
    EXPECT_EQ(INET_resolve("default", &sin, 0), 1);
    EXPECT_EQ(sin.sin_family, AF_INET);
    EXPECT_EQ(sin.sin_addr.s_addr, INADDR_ANY);
    EXPECT_EQ(sin.sin_port, 0);
    EXPECT_EQ(INET_resolve("192.0.2.7", &sin, 0), 0);
    EXPECT_EQ(sin.sin_addr.s_addr, in4("192.0.2.7").sin_addr.s_addr);
    EXPECT_EQ(INET_resolve("localhost", &sin, 0), 0);
    EXPECT_EQ(sin.sin_addr.s_addr, htonl(INADDR_LOOPBACK));
}

TEST(InetCommon, InetRresolveTextsAndItsCache)
{
    const uint32_t mask24 = htonl(0xFFFFFF00);
    struct sockaddr_in any = in4("0.0.0.0");
    // For the zero address the numeric form wins over "default" when both flags are set, and
    // without either flag the text is "*".
    const struct {
        int flags;
        const char* expected;
    } zero_cases[] = {
        {RR_DEFAULT, "default"},
        {0, "*"},
        {RR_HOST, "*"},
        {RR_NUMERIC, "0.0.0.0"},
        {RR_NUMERIC | RR_DEFAULT, "0.0.0.0"},
        {0x0001, "0.0.0.0"},
    };
    for (const auto& c : zero_cases)
        EXPECT_EQ(take(INET_rresolve(&any, c.flags, mask24)), c.expected) << c.flags;

    // The counts below also need both addresses to be new to the cache, which outlives a single
    // call.
    reverse_lookups = 0;
    struct sockaddr_in net = in4("192.168.1.0");
    EXPECT_EQ(take(INET_rresolve(&net, 0, mask24)), "192.168.1.0");
    EXPECT_EQ(take(INET_rresolve(&net, 0, mask24)), "192.168.1.0");
    EXPECT_EQ(reverse_lookups, 0); // a network is never looked up
    // RR_HOST makes the same address count as a host, so it is now looked up; the numeric answers
    // given above must not stand in for its name.
    EXPECT_EQ(take(INET_rresolve(&net, RR_HOST, mask24)), "gw.example.net");
    EXPECT_EQ(take(INET_rresolve(&net, RR_HOST, mask24)), "gw.example.net");
    EXPECT_EQ(reverse_lookups, 1); // the second answer came from the cache
    struct sockaddr_in host = in4("192.0.2.9");
    EXPECT_EQ(take(INET_rresolve(&host, 0, mask24)), "gw.example.net");
    // RR_NUMERIC passes over the name cached one line earlier, so the total stays at one lookup
    // per address.
    EXPECT_EQ(take(INET_rresolve(&host, RR_NUMERIC, mask24)), "192.0.2.9");
    EXPECT_EQ(reverse_lookups, 2);

    struct sockaddr_in other = in4("192.0.2.9");
    other.sin_family = AF_INET6;
    // Cleared so that the error checked below can only come from this call.
    errno = 0;
    EXPECT_EQ(INET_rresolve(&other, 0, mask24), nullptr);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

TEST(InetCommon, Inet6ResolveAndNumericTexts)
{
    struct sockaddr_in6 sin6 {};
    ASSERT_EQ(INET6_resolve("2001:db8::1", &sin6), 0);
    EXPECT_EQ(sin6.sin6_family, AF_INET6);
    EXPECT_EQ(take(INET6_rresolve(&sin6, 0x0FFF)), "2001:db8::1");
    EXPECT_EQ(take(INET6_rresolve(&sin6, 0x4000)), "2001:db8::1"); // any bit of 0x7FFF
    struct sockaddr_in6 any = in6("::");
    EXPECT_EQ(take(INET6_rresolve(&any, RR_DEFAULT)), "default");
    EXPECT_EQ(take(INET6_rresolve(&any, 0)), "*");
    // Flag 1 asks for the numeric text, which takes precedence over the "*" for the zero address.
    EXPECT_EQ(take(INET6_rresolve(&any, 1)), "::");
    struct sockaddr_in6 wrong = sin6;
    wrong.sin6_family = AF_INET;
    errno = 0;
    EXPECT_EQ(INET6_rresolve(&wrong, 0x0FFF), nullptr);
    EXPECT_EQ(errno, EAFNOSUPPORT);
}

} // namespace
