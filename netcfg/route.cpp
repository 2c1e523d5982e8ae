// The route applet: lists the kernel's IPv4 or IPv6 routing table, adds and
// deletes routes with SIOCADDRT and SIOCDELRT.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include "core/libkx.h"
#include "netcfg/inet_common.h"
#include "netcfg/routes.h"

namespace {

// Keyword tables: a length byte (the whole entry's), a code byte and the
// NUL-ended word, entries back to back, a zero length at the end.
enum : uint8_t {
    kw_takes_arg = 0x10, // the next word is the keyword's argument
    kw_flag = 0x20,      // the keyword only sets route flags
};
enum : uint8_t { act_add = 0x01, act_del = 0x02 };
enum : uint8_t { tgt_net = 0x01, tgt_host = 0x02 };
enum : uint8_t {
    opt_metric = 0x10,
    opt_netmask = 0x11,
    opt_gateway = 0x12,
    opt_mss = 0x13,
    opt_window = 0x14,
    opt_irtt = 0x15,
    opt_dev = 0x16,
    opt_reject = 0x20,
    opt_mod = 0x21,
    opt_dyn = 0x22,
    opt_reinstate = 0x23,
};

constexpr char tbl_actions[] = "\x06\x01"
                               "add\0"
                               "\x06\x02"
                               "del\0"
                               "\x09\x02"
                               "delete\0";
constexpr char tbl_targets[] = "\x07\x01"
                               "#net\0"
                               "\x08\x02"
                               "#host\0";
constexpr char tbl_options[] = "\x09\x10"
                               "metric\0"
                               "\x0a\x11"
                               "netmask\0"
                               "\x05\x12"
                               "gw\0"
                               "\x0a\x12"
                               "gateway\0"
                               "\x06\x13"
                               "mss\0"
                               "\x09\x14"
                               "window\0"
                               "\x07\x15"
                               "irtt\0"
                               "\x06\x16"
                               "dev\0"
                               "\x09\x16"
                               "device\0"
                               "\x09\x20"
                               "reject\0"
                               "\x06\x21"
                               "mod\0"
                               "\x06\x22"
                               "dyn\0"
                               "\x0c\x23"
                               "reinstate\0";

// Every entry's length byte covers its code, its word and the NUL: a
// table whose lengths were miscounted fails to build.
constexpr bool table_well_formed(const char* t, size_t size)
{
    size_t i = 0;
    while (i + 2 < size && t[i]) {
        size_t len = uint8_t(t[i]);
        size_t word = 0;
        while (t[i + 2 + word])
            word++;
        if (len != word + 3)
            return false;
        i += len;
    }
    return i + 1 == size; // the literal's NUL is the closing zero length
}
static_assert(table_well_formed(tbl_actions, sizeof(tbl_actions)));
static_assert(table_well_formed(tbl_targets, sizeof(tbl_targets)));
static_assert(table_well_formed(tbl_options, sizeof(tbl_options)));

// The code of the word under the cursor, or 0 (cursor unchanged). On a
// match the cursor passes the word and, for a keyword with an argument,
// the argument too; a missing argument shows the usage text.
uint8_t lookup_route_keyword(const char* table, char*** cursor)
{
    char** args = *cursor;
    if (!*args)
        return 0;
    for (const char* e = table; *e; e += uint8_t(*e)) {
        if (strcmp(e + 2, *args) != 0)
            continue;
        uint8_t code = uint8_t(e[1]);
        args++;
        if (code & kw_takes_arg) {
            if (!*args)
                kx_show_usage();
            args++;
        }
        *cursor = args;
        return code;
    }
    return 0;
}

constexpr unsigned option_flag(uint8_t code)
{
    switch (code) {
    case opt_reject:
        return RTF_REJECT;
    case opt_mod:
        return RTF_MODIFIED;
    case opt_dyn:
        return RTF_DYNAMIC;
    case opt_reinstate:
        return RTF_REINSTATE;
    }
    return 0;
}

// The kernel cuts an interface name to 15 characters, so a longer one
// would act on a different interface: refuse it as the kernel refuses an
// absent one, with the request's name.
void check_interface_name(const char* dev, const char* request)
{
    if (strlen(dev) >= IFNAMSIZ) {
        errno = ENODEV;
        kx_simple_perror_msg_and_die(request);
    }
}

const char* request_name(uint8_t action) { return action == act_add ? "SIOCADDRT" : "SIOCDELRT"; }
unsigned long request_code(uint8_t action) { return action == act_add ? SIOCADDRT : SIOCDELRT; }

// The helpers of the two families' parsers below are inlined where they
// are used: each use is a few instructions, fewer than a call would cost.

// The address of `text`, or dies "resolving TEXT"; for IPv4 1 when it
// names a network.
[[gnu::always_inline]] inline int resolve_or_die(const char* text, struct sockaddr_in* sin)
{
    int r = INET_resolve(text, sin, 0);
    if (r < 0)
        kx_error_msg_and_die("resolving %s", text);
    return r;
}
[[gnu::always_inline]] inline void resolve_or_die(const char* text, struct sockaddr_in6* sin6)
{
    if (INET6_resolve(text, sin6) < 0)
        kx_error_msg_and_die("resolving %s", text);
}

// The code of the option word under the cursor, which it passes with the
// keyword's argument (the last word it passes); 0 for a word that names
// the interface: `dev` with its argument or a bare last word, once.
[[gnu::always_inline]] inline uint8_t next_route_option(char**& args, char*& dev)
{
    uint8_t k = lookup_route_keyword(tbl_options, &args);
    if (k == 0) {
        // A bare last word names the interface.
        if (dev || args[1])
            kx_show_usage();
        dev = *args++;
    } else if (k == opt_dev) {
        if (dev)
            kx_show_usage();
        dev = args[-1];
        k = 0;
    }
    return k;
}

void set_route_ipv4(char** args, uint8_t action)
{
    struct rtentry rt;
    memset(&rt, 0, sizeof(rt));

    uint8_t what = lookup_route_keyword(tbl_targets, &args);
    if (!*args)
        kx_show_usage();
    char* target = *args++;

    struct sockaddr_in genmask {};
    bool mask_set = false;
    const char* netmask_text = kx_str_default;
    char* slash = strchr(target, '/');
    if (slash) {
        unsigned length = xatoul_range(slash + 1, 0, 32);
        // A length of 32 is the whole address (a shift by 32 is not).
        uint32_t mask = length ? ~uint32_t(0) << (32 - length) : 0;
        genmask.sin_family = AF_INET;
        genmask.sin_addr.s_addr = htonl(mask);
        mask_set = true;
        *slash = '\0';
    }
    struct sockaddr_in dst;
    int isnet = resolve_or_die(target, &dst);
    if (slash)
        *slash = '/';
    if (what)
        isnet = what == tgt_net;
    rt.rt_flags = RTF_UP;
    if (!isnet)
        rt.rt_flags |= RTF_HOST;

    struct sockaddr_in gateway {};
    char* dev = nullptr;
    while (*args) {
        uint8_t k = next_route_option(args, dev);
        char* arg = args[-1];
        if (k & kw_flag) {
            rt.rt_flags |= option_flag(k);
            continue;
        }
        switch (k) {
        case 0:
            break;
        case opt_metric:
            // The kernel keeps N + 1 in a signed 16-bit field: a larger N
            // would wrap to a preferred or a huge metric.
            rt.rt_metric = short(xatoul_range(arg, 0, 32766) + 1);
            break;
        case opt_netmask:
            if (mask_set)
                kx_show_usage();
            resolve_or_die(arg, &genmask);
            mask_set = true;
            netmask_text = arg;
            break;
        case opt_gateway:
            if (rt.rt_flags & RTF_GATEWAY)
                kx_show_usage();
            if (resolve_or_die(arg, &gateway) > 0)
                kx_error_msg_and_die("gateway %s is a NETWORK", arg);
            rt.rt_flags |= RTF_GATEWAY;
            break;
        case opt_mss:
            rt.rt_flags |= RTF_MSS;
            rt.rt_mtu = xatoul_range(arg, 64, 32768);
            break;
        case opt_window:
            rt.rt_flags |= RTF_WINDOW;
            rt.rt_window = xatoul_range(arg, 128, 2147483647);
            break;
        case opt_irtt: {
            rt.rt_flags |= RTF_IRTT;
            long per_tick = sysconf(_SC_CLK_TCK) / 100;
            rt.rt_irtt = uint16_t(uint16_t(xatoul(arg)) * per_tick);
            break;
        }
        default:
            kx_show_usage();
        }
    }
    if ((rt.rt_flags & RTF_REJECT) && !dev)
        dev = const_cast<char*>("lo");

    if (mask_set) {
        // The mask is kept in network order; its run of ones is judged on
        // the value, so every host prints what the gateway prints.
        uint32_t inverted = ~ntohl(genmask.sin_addr.s_addr);
        if (rt.rt_flags & RTF_HOST)
            kx_error_msg_and_die("netmask %.8x and host route conflict", inverted);
        if ((inverted + 1) & inverted)
            kx_error_msg_and_die("bogus netmask %s", netmask_text);
        if (ntohl(dst.sin_addr.s_addr) & inverted)
            kx_error_msg_and_die("netmask and route address conflict");
    }
    if (action == act_add && (rt.rt_flags & RTF_HOST)) {
        genmask.sin_family = AF_INET;
        genmask.sin_addr.s_addr = INADDR_BROADCAST;
    }
    memcpy(&rt.rt_dst, &dst, sizeof(dst));
    memcpy(&rt.rt_gateway, &gateway, sizeof(gateway));
    memcpy(&rt.rt_genmask, &genmask, sizeof(genmask));
    if (dev) {
        check_interface_name(dev, request_name(action));
        rt.rt_dev = dev;
    }

    kx::unique_fd fd{xsocket(AF_INET, SOCK_DGRAM, 0)};
    kx_xioctl(fd.get(), request_code(action), &rt, request_name(action));
    if constexpr (kx_legacy) {
        // The older firmware line retunes the DNS tracking after every change.
        (void)!system("echo 9 > /proc/sys/net/ipv4/netfilter/ip_conntrack_dns");
    }
}

void set_route_ipv6(char** args, uint8_t action)
{
    struct in6_rtmsg rt;
    memset(&rt, 0, sizeof(rt));
    char* target = *args++;
    struct sockaddr_in6 sa6 {};
    unsigned prefix_len;
    if (strcmp(target, kx_str_default) == 0) {
        prefix_len = 0;
    } else {
        prefix_len = 128;
        char* slash = strchr(target, '/');
        if (slash) {
            prefix_len = xatoul_range(slash + 1, 0, 128);
            *slash = '\0';
        }
        resolve_or_die(target, &sa6);
    }
    rt.rtmsg_dst = sa6.sin6_addr;
    rt.rtmsg_dst_len = uint16_t(prefix_len);
    rt.rtmsg_metric = 1;
    rt.rtmsg_flags = RTF_UP;
    if (prefix_len == 128)
        rt.rtmsg_flags |= RTF_HOST;

    char* dev = nullptr;
    while (*args) {
        uint8_t k = next_route_option(args, dev);
        char* arg = args[-1];
        if (k == opt_mod || k == opt_dyn) {
            rt.rtmsg_flags |= option_flag(k);
            continue;
        }
        switch (k) {
        case 0:
            break;
        case opt_metric:
            rt.rtmsg_metric = xatoul(arg);
            break;
        case opt_gateway: {
            if (rt.rtmsg_flags & RTF_GATEWAY)
                kx_show_usage();
            struct sockaddr_in6 gw;
            resolve_or_die(arg, &gw);
            rt.rtmsg_gateway = gw.sin6_addr;
            rt.rtmsg_flags |= RTF_GATEWAY;
            break;
        }
        default:
            kx_show_usage();
        }
    }

    kx::unique_fd fd{xsocket(AF_INET6, SOCK_DGRAM, 0)};
    if (dev) {
        check_interface_name(dev, "SIOGIFINDEX");
        struct ifreq ifr;
        memset(&ifr, 0, sizeof(ifr));
        strncpy(ifr.ifr_name, dev, IFNAMSIZ - 1);
        kx_xioctl(fd.get(), SIOGIFINDEX, &ifr, "SIOGIFINDEX");
        rt.rtmsg_ifindex = ifr.ifr_ifindex;
    }
    kx_xioctl(fd.get(), request_code(action), &rt, request_name(action));
}

constexpr char route_options[] = "A:ne";
enum : uint32_t { opt_A = 1u << 0, opt_n = 1u << 1, opt_e = 1u << 2 };

} // namespace

int route_main(int, char** argv)
{
    // -net and -host are words of the command, not options.
    for (char** a = argv + 1; *a; a++)
        if (strcmp(*a, "-net") == 0 || strcmp(*a, "-host") == 0)
            (*a)[0] = '#';

    const char* family = nullptr;
    uint32_t opts = getopt32(argv, route_options, &family);
    bool ipv6 = false;
    if (opts & opt_A) {
        if (strcmp(family, "inet6") == 0)
            ipv6 = true;
        else if (strcmp(family, "inet") != 0)
            kx_show_usage();
    }
    char** args = argv + optind;
    if (!*args) {
        if (ipv6)
            kx::display_ipv6_routes();
        else
            kx_displayroutes((opts & opt_n) ? RR_NUMERIC : 0, (opts & opt_e) ? 1 : 0);
        fflush_stdout_and_exit(0);
    }
    uint8_t action = lookup_route_keyword(tbl_actions, &args);
    if (!action || !*args)
        kx_show_usage();
    if (ipv6)
        set_route_ipv6(args, action);
    else
        set_route_ipv4(args, action);
    return 0;
}
