// The arp applet: shows, adds and deletes entries of the kernel's ARP
// cache, and (-c with -i) announces an interface's own addresses with
// gratuitous ARP requests sent out of another interface.
#include "netcfg/inet_common.h"
#include "netcfg/interface.h"
#include "netcfg/proc_net.h"

#include "core/libkx.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/if_ether.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

namespace {

constexpr char arp_options[] = "A:c:H:t:i:adnDsv";

enum : uint32_t {
    opt_A = kx::opt_bit(arp_options, 'A'),
    opt_c = kx::opt_bit(arp_options, 'c'),
    opt_H = kx::opt_bit(arp_options, 'H'),
    opt_t = kx::opt_bit(arp_options, 't'),
    opt_i = kx::opt_bit(arp_options, 'i'),
    opt_d = kx::opt_bit(arp_options, 'd'),
    opt_n = kx::opt_bit(arp_options, 'n'),
    opt_D = kx::opt_bit(arp_options, 'D'),
    opt_s = kx::opt_bit(arp_options, 's'),
};
static_assert(opt_A == 0x001 && opt_c == 0x002 && opt_i == 0x010 && opt_s == 0x200);

// The requests here are the kernel's ifreq for the platform's word size: the
// name and a union whose largest member, the ifmap, holds two longs (40
// bytes with a 64-bit long, 32 on the gateway).
static_assert(sizeof(struct ifreq) == IFNAMSIZ + 2 * sizeof(long) + 8,
              "the requests here must be the kernel's ifreq for this platform");

struct arp_state {
    const address_family* ap;
    const hardware_type* hw;
    bool hw_set;
    const char* device; // -i or "dev"; "" for none
    uint32_t opt;
    int fd;
};

// An interface name the kernel would cut (16 characters or more) names no
// interface of ours: the request fails as for an absent one, with ENODEV,
// rather than acting on the interface whose name is its first 15.
bool copy_name(char (&field)[IFNAMSIZ], const char* name)
{
    if (strlen(name) >= IFNAMSIZ) {
        errno = ENODEV;
        return false;
    }
    strncpy(field, name, IFNAMSIZ);
    return true;
}

int name_ioctl(int fd, unsigned long request, struct ifreq* ifr, const char* name)
{
    memset(ifr, 0, sizeof *ifr);
    if (!copy_name(ifr->ifr_name, name))
        return -1;
    return ioctl(fd, request, ifr);
}

// ---- Gratuitous ARP ----

constexpr size_t garp_frame_size = 60;

void put16(unsigned char* at, uint16_t v)
{
    uint16_t n = htons(v);
    memcpy(at, &n, 2);
}

// A broadcast ARP request for our own address: sender and target IPv4
// address are both `ip`, so that every host on the link updates its cache.
void build_garp_frame(unsigned char (&frame)[garp_frame_size], const unsigned char* hw, const void* ip)
{
    memset(frame, 0, sizeof frame);
    memset(frame, 0xFF, 6);
    memcpy(frame + 6, hw, 6);
    put16(frame + 12, ETH_P_ARP);
    put16(frame + 14, ARPHRD_ETHER);
    put16(frame + 16, ETH_P_IP);
    frame[18] = 6;
    frame[19] = 4;
    put16(frame + 20, ARPOP_REQUEST);
    memcpy(frame + 22, hw, 6);
    memcpy(frame + 28, ip, 4);
    memcpy(frame + 38, ip, 4);
}

// Announces `announced`'s addresses out of `out` (null without -i). 0
// when the frames went out; any failure is reported and gives -1, and the
// caller goes on as if -c had not been the announcement.
int announce_interface(const char* announced, const char* out)
{
    struct ifreq ifr;
    unsigned char hw[6];
    unsigned char ip[4];
    {
        kx::unique_fd fd{socket(AF_INET, SOCK_RAW, IPPROTO_RAW)};
        if (!fd) {
            kx_error_msg("vxk,arp ,socket failed\n");
            return -1;
        }
        if (name_ioctl(fd.get(), SIOCGIFADDR, &ifr, announced) < 0) {
            kx_error_msg("vxk,arp ,SIOCGIFADDR failed\n");
            return -1;
        }
        memcpy(ip, &reinterpret_cast<struct sockaddr_in*>(&ifr.ifr_addr)->sin_addr, 4);
        if (name_ioctl(fd.get(), SIOCGIFHWADDR, &ifr, announced) < 0) {
            kx_error_msg("vxk,arp ,SIOCGIFHWADDR failed\n");
            return -1;
        }
        memcpy(hw, ifr.ifr_hwaddr.sa_data, 6);
    }
    if (!out)
        return -1;

    int index;
    {
        kx::unique_fd fd{socket(AF_INET, SOCK_RAW, IPPROTO_RAW)};
        if (!fd) {
            kx_error_msg("socket failed\n");
            return -1;
        }
        if (name_ioctl(fd.get(), SIOCGIFINDEX, &ifr, out) < 0) {
            kx_error_msg("SIOCGIFINDEX failed\n");
            return -1;
        }
        index = ifr.ifr_ifindex;
    }

    unsigned char frame[garp_frame_size];
    build_garp_frame(frame, hw, ip);

    kx::unique_fd fd{socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ARP))};
    if (!fd) {
        kx_error_msg("Could not open raw socket");
        kx_error_msg("Could not open raw socket");
        return -1;
    }
    if (setsockopt_broadcast(fd.get()) < 0) {
        kx_error_msg("Could not setsocketopt on raw socket");
        kx_error_msg("Could not open raw socket");
        return -1;
    }
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, out, IFNAMSIZ);
    if (setsockopt(fd.get(), SOL_SOCKET, SO_BINDTODEVICE, &ifr, sizeof ifr) < 0) {
        kx_error_msg("Could not setsocketopt on raw socket<pacDstDev>");
        return -1;
    }
    fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
    // Sent by the interface's index: its name may be longer than the old
    // packet address's 13 characters.
    struct sockaddr_ll to;
    memset(&to, 0, sizeof to);
    to.sll_family = AF_PACKET;
    to.sll_protocol = htons(ETH_P_ARP);
    to.sll_ifindex = index;
    to.sll_halen = 6;
    memset(to.sll_addr, 0xFF, 6);
    int sent = 0;
    int error = 0;
    for (int k = 0; k < 3; ++k) {
        if (sendto(fd.get(), frame, sizeof frame, 0, reinterpret_cast<struct sockaddr*>(&to), sizeof to) >= 0)
            ++sent;
        else
            error = errno;
    }
    // An interface that is down takes none of them: that is no announcement.
    if (!sent) {
        errno = error;
        kx_simple_perror_msg("sendto");
        return -1;
    }
    return 0;
}

// ---- The cache ----

enum : uint8_t { delete_private = 1, delete_published = 2 };

// The words after the host (and the hardware address). For a deletion,
// `which` collects "pub" and "priv".
void apply_modifiers(arp_state& st, char** args, struct arpreq* req, uint8_t* which)
{
    static constexpr char words[] = "pub\0priv\0temp\0trail\0dontpub\0auto\0dev\0netmask\0";
    for (; *args; ++args) {
        switch (index_in_strings(words, *args)) {
        case 0:
            if (which)
                *which |= delete_published;
            else
                req->arp_flags |= ATF_PUBL;
            break;
        case 1:
            if (which)
                *which |= delete_private;
            else
                req->arp_flags &= ~ATF_PUBL;
            break;
        case 2:
            req->arp_flags &= ~ATF_PERM;
            break;
        case 3:
            req->arp_flags |= ATF_USETRAILERS;
            break;
        case 4:
            kx_error_msg("feature ATF_DONTPUB is not supported");
            break;
        case 5:
            kx_error_msg("feature ATF_MAGIC is not supported");
            break;
        case 6:
            if (!*++args)
                kx_show_usage();
            st.device = *args;
            break;
        case 7:
            if (!*++args)
                kx_show_usage();
            if (strcmp(*args, "255.255.255.255") != 0) {
                if (st.ap->input(*args, &req->arp_netmask) < 0)
                    kx_herror_msg_and_die("%s", *args);
                req->arp_flags |= ATF_NETMASK;
            }
            break;
        default:
            kx_show_usage();
        }
    }
}

void resolve_host(const arp_state& st, const char* host, struct sockaddr* sa)
{
    if (st.ap->input(host, sa) < 0)
        kx_herror_msg_and_die("%s", host);
}

int arp_request(const arp_state& st, unsigned long request, struct arpreq* req)
{
    if (!copy_name(req->arp_dev, st.device))
        return -1;
    return ioctl(st.fd, request, req);
}

int set_arp_entry(arp_state& st, char** args)
{
    struct arpreq req;
    memset(&req, 0, sizeof req);
    resolve_host(st, args[0], &req.arp_pa);
    const char* hw_text = args[1];
    if (!hw_text)
        kx_error_msg_and_die("need hardware address");
    if (st.opt & opt_D) {
        struct ifreq ifr;
        if (name_ioctl(st.fd, SIOCGIFHWADDR, &ifr, hw_text) < 0)
            kx_perror_msg_and_die("cant get HW-Address for '%s'", hw_text);
        if (st.hw_set && st.hw->type != ifr.ifr_hwaddr.sa_family)
            kx_error_msg_and_die("protocol type mismatch");
        memcpy(&req.arp_ha, &ifr.ifr_hwaddr, sizeof req.arp_ha);
    } else if (!st.hw->input || st.hw->input(hw_text, &req.arp_ha) < 0) {
        kx_error_msg_and_die("invalid hardware address");
    }
    req.arp_flags = ATF_PERM | ATF_COM;
    apply_modifiers(st, args + 2, &req, nullptr);
    if (arp_request(st, SIOCSARP, &req) < 0)
        kx_simple_perror_msg_and_die("SIOCSARP");
    return 0;
}

int delete_arp_entry(arp_state& st, char** args)
{
    const char* host = args[0];
    struct arpreq req;
    memset(&req, 0, sizeof req);
    resolve_host(st, host, &req.arp_pa);
    if (st.hw_set)
        req.arp_ha.sa_family = sa_family_t(st.hw->type);
    req.arp_flags = ATF_PERM;
    uint8_t which = 0;
    apply_modifiers(st, args + 1, &req, &which);
    if (!which)
        which = delete_private | delete_published;

    if (which & delete_private) {
        if (arp_request(st, SIOCDARP, &req) == 0)
            return 0;
        if (errno != ENXIO)
            kx_simple_perror_msg_and_die("SIOCDARP(priv)");
        if (!(which & delete_published)) {
            printf("No ARP entry for %s\n", host);
            return -1;
        }
    }
    // The kernel answers ENOENT for a published entry it does not have.
    req.arp_flags |= ATF_PUBL;
    if (arp_request(st, SIOCDARP, &req) == 0)
        return 0;
    if (errno != ENXIO && errno != ENOENT)
        kx_simple_perror_msg_and_die("SIOCDARP(pub)");
    printf("No ARP entry for %s\n", host);
    return -1;
}

int show_arp_cache(const arp_state& st, const char* host)
{
    char* host_text = nullptr;
    if (host) {
        struct sockaddr sa;
        memset(&sa, 0, sizeof sa);
        resolve_host(st, host, &sa);
        host_text = xstrdup(st.ap->sprint(&sa, RR_NUMERIC));
    }
    kx::unique_file f{xfopen("/proc/net/arp", "r")};
    free(xmalloc_fgets(f.get())); // the header

    int entries = 0;
    int shown = 0;
    while (char* line = xmalloc_fgets(f.get())) {
        kx::scope_exit release{[line] { free(line); }};
        kx::arp_cache_line e{};
        e.mask = "-";
        e.device = "-";
        if (kx::parse_arp_cache_line(line, &e) < 4)
            break;
        ++entries;
        if (st.hw_set && unsigned(st.hw->type) != e.hardware_type)
            continue;
        if (host_text && strcmp(e.address, host_text) != 0)
            continue;
        if (st.device[0] && strcmp(st.device, e.device) != 0)
            continue;

        const char* name = "?";
        if (!(st.opt & opt_n)) {
            struct sockaddr sa;
            memset(&sa, 0, sizeof sa);
            if (st.ap->input(e.address, &sa) >= 0) {
                const char* text = st.ap->sprint(&sa, RR_DEFAULT);
                if (text && strcmp(text, e.address) != 0)
                    name = text;
            }
        }
        printf("%s (%s) at ", name, e.address);
        if (e.flags & ATF_COM) {
            const hardware_type* xhw = get_hwntype(int(e.hardware_type));
            if (!xhw)
                xhw = get_hwtype("ether");
            printf("%s [%s] ", e.hardware_address, xhw ? xhw->name : "ether");
        } else {
            fputs((e.flags & ATF_PUBL) ? "* " : "<incomplete> ", stdout);
        }
        if (e.flags & ATF_NETMASK)
            printf("netmask %s ", e.mask);
        if (e.flags & ATF_PERM)
            printf("PERM ");
        if (e.flags & ATF_PUBL)
            printf("PUP ");
        if (e.flags & ATF_USETRAILERS)
            printf("TRAIL ");
        printf("on %s\n", e.device);
        ++shown;
    }
    if (!shown && (st.hw_set || host || st.device[0]))
        printf("No match found in %d entries\n", entries);
    free(host_text);
    return 0;
}

} // namespace

int arp_main(int, char** argv)
{
    arp_state st{};
    st.ap = get_aftype("inet");
    if (!st.ap)
        kx_error_msg_and_die("%s: %s not supported", "inet", "address family");
    const char* protocol = nullptr; // -A and -c share it
    const char* hw_name = nullptr;  // -H and -t share it
    st.device = "";
    st.opt = getopt32(argv, arp_options, &protocol, &protocol, &hw_name, &hw_name, &st.device);
    char** args = argv + optind;

    if ((st.opt & opt_c) && announce_interface(protocol, (st.opt & opt_i) ? st.device : nullptr) == 0)
        return 0;
    if (st.opt & (opt_A | opt_c)) {
        st.ap = get_aftype(protocol);
        if (!st.ap)
            kx_error_msg_and_die("%s: unknown %s", protocol, "address family");
    }
    if (st.opt & (opt_H | opt_t)) {
        st.hw = get_hwtype(hw_name);
        if (!st.hw)
            kx_error_msg_and_die("%s: unknown %s", hw_name, "hardware type");
        st.hw_set = true;
    }
    if (st.ap->family != AF_INET)
        kx_error_msg_and_die("%s: kernel only supports 'inet'", st.ap->name);
    if (!st.hw_set) {
        st.hw = get_hwtype("ether");
        if (!st.hw)
            kx_error_msg_and_die("%s: %s not supported", "ether", "hardware type");
    }
    if (st.hw->address_length <= 0)
        kx_error_msg_and_die("%s: %s without ARP support", st.hw->name, "hardware type");

    kx::unique_fd fd{xsocket(AF_INET, SOCK_DGRAM, 0)};
    st.fd = fd.get();
    if (st.opt & (opt_d | opt_s)) {
        if (!args[0])
            kx_error_msg_and_die("need host name");
        return (st.opt & opt_s) ? set_arp_entry(st, args) : delete_arp_entry(st, args);
    }
    return show_arp_cache(st, args[0]);
}
