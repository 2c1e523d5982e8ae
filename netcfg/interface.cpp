// The address-family and hardware-type tables, and the interface listing
// of ifconfig: /proc/net/dev, SIOCGIFCONF and the SIOCGIF* requests.
#include "netcfg/interface.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if_arp.h>
#include <netinet/in.h>

#include "netcfg/inet_common.h"

namespace {

const char none_set[] = "[NONE SET]";

bool family_unset(const struct sockaddr* sa)
{
    return sa->sa_family == 0 || sa->sa_family == 0xFFFF;
}

// Replaces a function's own result text by a new malloc'd one.
const char* keep(char** slot, char* text)
{
    free(*slot);
    *slot = text;
    return text;
}

// ---- Address families ----

const char* inet_sprint(const struct sockaddr* sa, int numeric)
{
    static char* text;
    if (family_unset(sa))
        return none_set;
    struct sockaddr_in sin;
    memcpy(&sin, sa, sizeof(sin));
    return keep(&text, INET_rresolve(&sin, numeric, htonl(0xFFFFFF00)));
}

int inet_input(const char* text, struct sockaddr* sa)
{
    struct sockaddr_in sin;
    int r = INET_resolve(text, &sin, 0);
    memcpy(sa, &sin, sizeof(sin));
    return r;
}

const char* inet6_sprint(const struct sockaddr* sa, int numeric)
{
    static char* text;
    if (family_unset(sa))
        return none_set;
    struct sockaddr_in6 sin6;
    memcpy(&sin6, sa, sizeof(sin6));
    return keep(&text, INET6_rresolve(&sin6, numeric));
}

// The caller's address has room for an IPv6 socket address.
int inet6_input(const char* text, struct sockaddr* sa)
{
    struct sockaddr_in6 sin6;
    int r = INET6_resolve(text, &sin6);
    if (r == 0)
        memcpy(sa, &sin6, sizeof(sin6));
    return r;
}

// The first 16 bytes, "%02X" each, joined by '-'.
void hex_bytes(char* out, const unsigned char* address)
{
    static constexpr char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 16; i++) {
        *out++ = digits[address[i] >> 4];
        *out++ = digits[address[i] & 15];
        *out++ = '-';
    }
    out[-1] = '\0';
}

const char* unspec_print(const unsigned char* address)
{
    static char text[3 * 16];
    hex_bytes(text, address);
    return text;
}

const char* unspec_sprint(const struct sockaddr* sa, int)
{
    static char text[3 * 16];
    if (family_unset(sa))
        return none_set;
    // The data of a socket address is 14 bytes; the two after it read as 0.
    unsigned char data[16] = {};
    memcpy(data, sa->sa_data, sizeof(sa->sa_data));
    hex_bytes(text, data);
    return text;
}

constexpr address_family address_families[] = {
    {"inet", "DARPA Internet", AF_INET, 4, nullptr, inet_sprint, inet_input},
    {"inet6", "IPv6", AF_INET6, 16, nullptr, inet6_sprint, inet6_input},
    {"unspec", "UNSPEC", 0, 0, unspec_print, unspec_sprint, nullptr},
};

// ---- Hardware types ----

const char* ether_print(const unsigned char* a)
{
    static char text[18];
    snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2], a[3], a[4],
             a[5]);
    return text;
}

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Up to six bytes of one or two hex digits, each followed by at most one
// ':'; a text that ends early leaves the other bytes as they were (arp
// takes 02:11 for 02:11:00:00:00:00 from its zeroed address).
int ether_input(const char* text, struct sockaddr* sa)
{
    sa->sa_family = ARPHRD_ETHER;
    auto* out = reinterpret_cast<unsigned char*>(sa->sa_data);
    const char* p = text;
    for (int i = 0; i < 6 && *p; i++) {
        int high = hex_value(*p);
        if (high < 0) {
            errno = EINVAL;
            return -1;
        }
        unsigned value = unsigned(high);
        p++;
        if (*p && *p != ':') {
            int low = hex_value(*p);
            if (low < 0) {
                errno = EINVAL;
                return -1;
            }
            value = value << 4 | unsigned(low);
            p++;
        }
        out[i] = uint8_t(value);
        if (*p == ':')
            p++;
    }
    return 0;
}

constexpr hardware_type hardware_types[] = {
    {"loop", "Local Loopback", ARPHRD_LOOPBACK, 0, nullptr, nullptr, false},
    {"ether", "Ethernet", ARPHRD_ETHER, 6, ether_print, ether_input, false},
    {"ppp", "Point-to-Point Protocol", ARPHRD_PPP, 0, nullptr, nullptr, false},
    {"unspec", "UNSPEC", -1, 0, unspec_print, nullptr, false},
    {"sit", "IPv6-in-IPv4", ARPHRD_SIT, 0, unspec_print, nullptr, true},
};

} // namespace

bool interface_opt_a;

const address_family* get_aftype(const char* name)
{
    for (const auto& af : address_families)
        if (strcmp(af.name, name) == 0)
            return &af;
    return nullptr;
}

const address_family* get_aftype_by_family(int family)
{
    for (const auto& af : address_families)
        if (af.family == family)
            return &af;
    return nullptr;
}

const hardware_type* get_hwtype(const char* name)
{
    for (const auto& hw : hardware_types)
        if (strcmp(hw.name, name) == 0)
            return &hw;
    return nullptr;
}

const hardware_type* get_hwntype(int type)
{
    for (const auto& hw : hardware_types)
        if (hw.type == type)
            return &hw;
    return nullptr;
}
