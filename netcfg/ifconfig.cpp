// The ifconfig applet: lists the interfaces, or changes one interface's
// addresses, hardware address, numbers, device map and flags.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <linux/if_slip.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

#include "core/libkx.h"
#include "netcfg/inet_common.h"
#include "netcfg/interface.h"

namespace {

// The request an IPv6 address travels in (the kernel's in6_ifreq).
struct in6_ifreq_wire {
    struct in6_addr addr;
    uint32_t prefix_length;
    int ifindex;
};
static_assert(sizeof(in6_ifreq_wire) == 24);

enum class arg_kind : uint8_t {
    none,    // a flag keyword
    number,  // a 32-bit word
    map,     // a field of the device map
    address, // an IPv4 or IPv6 address
    hardware // "ether" and a hardware address
};
enum class map_field : uint8_t { none, mem_start, base_addr, irq };

// How a keyword acts in one of its two forms.
struct keyword_form {
    bool allowed;
    bool takes_arg;     // else the form only changes flags
    uint16_t set_flags; // after the request (or alone)
    uint16_t clear_flags;
};

struct ifconfig_keyword {
    const char* word;
    arg_kind kind;
    bool arg_optional; // add, del: a missing argument changes nothing
    bool changes_flags;
    map_field field;
    unsigned long request;
    const char* request_name; // printed after "SIOC"
    keyword_form plain;
    keyword_form dashed;
};

constexpr keyword_form no_form{false, false, 0, 0};
constexpr keyword_form with_arg{true, true, 0, 0};
constexpr keyword_form sets(uint16_t bits) { return {true, false, bits, 0}; }
constexpr keyword_form clears(uint16_t bits) { return {true, false, 0, bits}; }

// clang-format off
constexpr ifconfig_keyword keywords[] = {
    {"metric", arg_kind::number, false, false, map_field::none, SIOCSIFMETRIC, "SIFMETRIC",
     with_arg, no_form},
    {"mtu", arg_kind::number, false, false, map_field::none, SIOCSIFMTU, "SIFMTU", with_arg,
     no_form},
    {"txqueuelen", arg_kind::number, false, false, map_field::none, SIOCSIFTXQLEN, "SIFTXQLEN",
     with_arg, no_form},
    {"dstaddr", arg_kind::address, false, false, map_field::none, SIOCSIFDSTADDR, "SIFDSTADDR",
     with_arg, no_form},
    {"netmask", arg_kind::address, false, false, map_field::none, SIOCSIFNETMASK, "SIFNETMASK",
     with_arg, no_form},
    {"broadcast", arg_kind::address, false, true, map_field::none, SIOCSIFBRDADDR, "SIFBRDADDR",
     {true, true, IFF_BROADCAST, 0}, clears(IFF_BROADCAST)},
    {"hw", arg_kind::hardware, false, false, map_field::none, SIOCSIFHWADDR, "SIFHWADDR",
     with_arg, no_form},
    {"pointopoint", arg_kind::address, false, true, map_field::none, SIOCSIFDSTADDR,
     "SIFDSTADDR", {true, true, IFF_POINTOPOINT, 0}, clears(IFF_POINTOPOINT)},
    {"keepalive", arg_kind::number, false, false, map_field::none, SIOCSKEEPALIVE, "SKEEPALIVE",
     with_arg, no_form},
    {"outfill", arg_kind::number, false, false, map_field::none, SIOCSOUTFILL, "SOUTFILL",
     with_arg, no_form},
    {"mem_start", arg_kind::map, false, false, map_field::mem_start, SIOCSIFMAP, "SIFMAP",
     with_arg, no_form},
    {"io_addr", arg_kind::map, false, false, map_field::base_addr, SIOCSIFMAP, "SIFMAP",
     with_arg, no_form},
    {"irq", arg_kind::map, false, false, map_field::irq, SIOCSIFMAP, "SIFMAP", with_arg,
     no_form},
    {"add", arg_kind::address, true, true, map_field::none, SIOCSIFADDR, "SIFADDR", with_arg,
     no_form},
    {"del", arg_kind::address, true, true, map_field::none, SIOCDIFADDR, "DIFADDR", with_arg,
     no_form},
    {"arp", arg_kind::none, false, true, map_field::none, 0, nullptr, clears(IFF_NOARP),
     sets(IFF_NOARP)},
    {"trailers", arg_kind::none, false, true, map_field::none, 0, nullptr,
     clears(IFF_NOTRAILERS), sets(IFF_NOTRAILERS)},
    {"promisc", arg_kind::none, false, true, map_field::none, 0, nullptr, sets(IFF_PROMISC),
     clears(IFF_PROMISC)},
    {"multicast", arg_kind::none, false, true, map_field::none, 0, nullptr, sets(IFF_MULTICAST),
     clears(IFF_MULTICAST)},
    {"allmulti", arg_kind::none, false, true, map_field::none, 0, nullptr, sets(IFF_ALLMULTI),
     clears(IFF_ALLMULTI)},
    {"dynamic", arg_kind::none, false, true, map_field::none, 0, nullptr, sets(IFF_DYNAMIC),
     clears(IFF_DYNAMIC)},
    {"up", arg_kind::none, false, true, map_field::none, 0, nullptr, sets(IFF_UP | IFF_RUNNING),
     no_form},
    {"down", arg_kind::none, false, true, map_field::none, 0, nullptr, clears(IFF_UP), no_form},
};

// Any other word is the interface's address.
constexpr ifconfig_keyword bare_address = {nullptr, arg_kind::address, false, true,
    map_field::none, SIOCSIFADDR, "SIFADDR", {true, true, IFF_UP | IFF_RUNNING, 0}, no_form};
// clang-format on

const ifconfig_keyword* find_keyword(const char* word)
{
    for (const auto& k : keywords)
        if (strcmp(k.word, word) == 0)
            return &k;
    return nullptr;
}

// The interface being set and whether its name is one the kernel would cut.
struct target_interface {
    const char* name;
    bool name_too_long;
};

// A request for the interface, or death with its name ("SIOC" + name for
// the setting requests). The kernel cuts a name to 15 characters, so a
// longer one would change another interface: it fails as an absent one.
enum class named : uint8_t { as_is, after_sioc };

void interface_request(const target_interface& t, int fd, unsigned long code, void* arg, named how,
                       const char* name)
{
    if (t.name_too_long)
        errno = ENODEV;
    else if (ioctl(fd, code, arg) >= 0)
        return;
    if (how == named::after_sioc)
        kx_perror_msg_and_die("SIOC%s", name);
    kx_simple_perror_msg_and_die(name);
}

// Exactly six bytes of one or two hex digits, each but the last followed
// by at most one ':'.
bool strict_ether_address(const char* text, unsigned char out[6])
{
    const char* p = text;
    for (int i = 0; i < 6; i++) {
        unsigned value = 0;
        int digits = 0;
        for (int d; digits < 2 && (d = hex_digit_value(*p)) >= 0;) {
            value = value << 4 | unsigned(d);
            digits++;
            p++;
        }
        if (digits == 0)
            return false;
        out[i] = uint8_t(value);
        if (i < 5 && *p == ':')
            p++;
    }
    return *p == '\0';
}

void apply_ipv6(const target_interface& t, const ifconfig_keyword& k, const sized_sockaddr* lsa,
                unsigned prefix_length)
{
    kx::unique_fd fd6{xsocket(AF_INET6, SOCK_DGRAM, 0)};
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    safe_strncpy(ifr.ifr_name, t.name, IFNAMSIZ);
    interface_request(t, fd6.get(), SIOGIFINDEX, &ifr, named::as_is, "SIOGIFINDEX");
    in6_ifreq_wire req;
    memset(&req, 0, sizeof(req));
    req.addr = lsa->addr.sin6.sin6_addr;
    req.prefix_length = prefix_length;
    req.ifindex = ifr.ifr_ifindex;
    interface_request(t, fd6.get(), k.request, &req, named::after_sioc, k.request_name);
}

} // namespace

int ifconfig_main(int argc, char** argv)
{
    argv++;
    argc--;
    if (argc > 0 && strcmp(argv[0], "-a") == 0) {
        interface_opt_a = true;
        argv++;
        argc--;
    }
    if (argc <= 1)
        return display_interfaces(argv[0]);

    kx::unique_fd fd{xsocket(AF_INET, SOCK_DGRAM, 0)};
    target_interface t{argv[0], strlen(argv[0]) >= IFNAMSIZ};
    struct ifreq ifr;
    bool netmask_given = false;
    bool address_given = false, netmask_value_given = false;
    struct sockaddr_in given_address {};
    struct sockaddr_in given_netmask {};

    for (char** args = argv + 1; *args;) {
        char* word = *args++;
        bool dashed = word[0] == '-';
        const ifconfig_keyword* k = find_keyword(dashed ? word + 1 : word);
        const keyword_form* form;
        char* arg;
        if (k) {
            form = dashed ? &k->dashed : &k->plain;
            if (!form->allowed)
                kx_error_msg_and_die("bad: '%s'", word);
            arg = nullptr;
        } else {
            // "inet" before an address says nothing more.
            if (strcmp(word, "inet") == 0)
                continue;
            k = &bare_address;
            form = &k->plain;
            arg = word;
        }

        memset(&ifr, 0, sizeof(ifr));
        safe_strncpy(ifr.ifr_name, t.name, IFNAMSIZ);
        bool skip_flags = false;
        if (form->takes_arg && k != &bare_address) {
            if (k->request == SIOCSIFNETMASK) {
                if (netmask_given)
                    kx_show_usage();
                netmask_given = true;
            }
            arg = *args;
            if (arg && strcmp(arg, "inet") == 0 && k->kind == arg_kind::address)
                arg = *++args;
            if (arg)
                args++;
            else if (!k->arg_optional)
                kx_show_usage();
        }

        if (form->takes_arg && arg) {
            switch (k->kind) {
            case arg_kind::address: {
                unsigned prefix_length = 0;
                char* slash = strchr(arg, '/');
                if (slash) {
                    prefix_length = xatoul_range(slash + 1, 0, 128);
                    *slash = '\0';
                }
                struct sockaddr_in sin {};
                sin.sin_family = AF_INET;
                if (strcmp(arg, kx_str_default) == 0) {
                    sin.sin_addr.s_addr = INADDR_ANY;
                } else if (k->request == SIOCSIFBRDADDR && strcmp(arg, "+") == 0 && address_given
                           && netmask_value_given) {
                    sin.sin_addr.s_addr =
                        given_address.sin_addr.s_addr | ~given_netmask.sin_addr.s_addr;
                } else {
                    sized_sockaddr* lsa = xhost2sockaddr(arg, 0);
                    if (lsa->addr.sa.sa_family == AF_INET6) {
                        apply_ipv6(t, *k, lsa, prefix_length);
                        free(lsa);
                        continue;
                    }
                    memcpy(&sin, &lsa->addr.sin, sizeof(sin));
                    sin.sin_port = 0;
                    free(lsa);
                }
                if (k == &bare_address) {
                    given_address = sin;
                    address_given = true;
                } else if (k->request == SIOCSIFNETMASK) {
                    given_netmask = sin;
                    netmask_value_given = true;
                }
                memcpy(&ifr.ifr_addr, &sin, sizeof(sin));
                break;
            }
            case arg_kind::hardware: {
                if (strcmp(arg, "ether") != 0 || !*args)
                    kx_show_usage();
                const char* hw_text = *args++;
                unsigned char bytes[6];
                if (!strict_ether_address(hw_text, bytes))
                    kx_error_msg_and_die("invalid hw-addr %s", hw_text);
                ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
                memcpy(ifr.ifr_hwaddr.sa_data, bytes, sizeof(bytes));
                break;
            }
            case arg_kind::number: {
                // Unchecked, as the gateway's 32-bit strtoul reads it.
                int32_t value = int32_t(kx::strtoul32(arg, nullptr, 0));
                memcpy(&ifr.ifr_ifru, &value, sizeof(value));
                break;
            }
            case arg_kind::map: {
                kx::ulong_t value = kx::strtoul32(arg, nullptr, 0);
                interface_request(t, fd.get(), SIOCGIFMAP, &ifr, named::as_is, "SIOCGIFMAP");
                switch (k->field) {
                case map_field::mem_start:
                    ifr.ifr_map.mem_start = value;
                    break;
                case map_field::base_addr:
                    ifr.ifr_map.base_addr = uint16_t(value);
                    break;
                case map_field::irq:
                    ifr.ifr_map.irq = uint8_t(value);
                    break;
                case map_field::none:
                    break;
                }
                break;
            }
            case arg_kind::none:
                break;
            }
            interface_request(t, fd.get(), k->request, &ifr, named::after_sioc, k->request_name);
            // An alias whose name ends in '-' takes its address alone.
            if (k == &bare_address && strchr(t.name, ':') && last_char_is(t.name, '-'))
                skip_flags = true;
        }

        if (!k->changes_flags || skip_flags)
            continue;
        memset(&ifr, 0, sizeof(ifr));
        safe_strncpy(ifr.ifr_name, t.name, IFNAMSIZ);
        interface_request(t, fd.get(), SIOCGIFFLAGS, &ifr, named::as_is, "SIOCGIFFLAGS");
        unsigned short flags = uint16_t(ifr.ifr_flags);
        flags = uint16_t((flags | form->set_flags) & ~form->clear_flags);
        ifr.ifr_flags = short(flags);
        interface_request(t, fd.get(), SIOCSIFFLAGS, &ifr, named::as_is, "SIOCSIFFLAGS");
    }
    return 0;
}
