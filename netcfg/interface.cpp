// The address-family and hardware-type tables, and the interface listing
// of ifconfig: /proc/net/dev, SIOCGIFCONF and the SIOCGIF* requests.
#include "netcfg/interface.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>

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

// Up to six bytes of one or two hex digits, each followed by at most one
// ':'; a text that ends early leaves the other bytes as they were (arp
// takes 02:11 for 02:11:00:00:00:00 from its zeroed address).
int ether_input(const char* text, struct sockaddr* sa)
{
    sa->sa_family = ARPHRD_ETHER;
    auto* out = reinterpret_cast<unsigned char*>(sa->sa_data);
    const char* p = text;
    for (int i = 0; i < 6 && *p; i++) {
        int high = hex_digit_value(*p);
        if (high < 0) {
            errno = EINVAL;
            return -1;
        }
        unsigned value = unsigned(high);
        p++;
        if (*p && *p != ':') {
            int low = hex_digit_value(*p);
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

// ---- The interface listing ----

namespace {

// One interface as the kernel reports it. The counters are kept at the
// width /proc/net/dev writes them (64 bits each).
struct interface_record {
    interface_record* next;
    interface_record* prev;
    char name[IFNAMSIZ];
    int type;
    unsigned short flags;
    int metric;
    int mtu;
    int tx_queue_length;
    struct ifmap map;
    struct sockaddr address;
    struct sockaddr destination_address;
    struct sockaddr broadcast_address;
    struct sockaddr netmask;
    bool has_ip;
    unsigned char hardware_address[32];
    bool statistics_valid;
    struct {
        unsigned long long rx_packets, tx_packets, rx_bytes, tx_bytes;
        unsigned long long rx_errors, tx_errors, rx_dropped, tx_dropped, rx_multicast,
            rx_compressed, tx_compressed, collisions, rx_length_errors, rx_over_errors,
            rx_crc_errors, rx_frame_errors, rx_fifo_errors, rx_missed_errors, tx_aborted_errors,
            tx_carrier_errors, tx_fifo_errors, tx_heartbeat_errors, tx_window_errors;
    } stats;
};

interface_record* interface_list_head;
interface_record* interface_list_tail;
bool proc_read_for_all;
// One IPv4 datagram socket serves every request of the listing.
int listing_socket = -1;

const char path_proc_net_dev[] = "/proc/net/dev";
const char path_if_inet6[] = "/proc/net/if_inet6";

// The record of `name` (shorter than IFNAMSIZ), made zeroed and put in
// name order when it is new.
interface_record* add_interface(const char* name)
{
    interface_record* after = interface_list_tail;
    // Most names come in the kernel's order, which is mostly sorted: look
    // from the end.
    while (after) {
        int c = strcmp(after->name, name);
        if (c == 0)
            return after;
        if (c < 0)
            break;
        after = after->prev;
    }
    auto* ife = static_cast<interface_record*>(xzalloc(sizeof(interface_record)));
    safe_strncpy(ife->name, name, sizeof(ife->name));
    ife->prev = after;
    ife->next = after ? after->next : interface_list_head;
    if (ife->next)
        ife->next->prev = ife;
    else
        interface_list_tail = ife;
    if (after)
        after->next = ife;
    else
        interface_list_head = ife;
    return ife;
}

int open_listing_socket()
{
    if (listing_socket < 0)
        listing_socket = socket(AF_INET, SOCK_DGRAM, 0);
    return listing_socket;
}

// The names the kernel reports with SIOCGIFCONF (aliases such as eth0:1
// among them); 0, or -1 after a message.
int read_names_ifconf()
{
    int fd = open_listing_socket();
    if (fd < 0) {
        kx_perror_msg("error: no inet socket available");
        return -1;
    }
    struct ifconf ifc;
    ifc.ifc_buf = nullptr;
    int count = 30;
    kx::scope_exit free_buf{[&ifc] { free(ifc.ifc_buf); }};
    for (;;) {
        ifc.ifc_len = int(sizeof(struct ifreq)) * count;
        ifc.ifc_buf = static_cast<char*>(xrealloc(ifc.ifc_buf, size_t(ifc.ifc_len)));
        if (kx_ioctl_or_warn(fd, SIOCGIFCONF, &ifc, "SIOCGIFCONF") < 0)
            return -1;
        if (ifc.ifc_len != int(sizeof(struct ifreq)) * count)
            break;
        count += 10;
    }
    for (int at = 0; at + int(sizeof(struct ifreq)) <= ifc.ifc_len; at += sizeof(struct ifreq)) {
        char name[IFNAMSIZ];
        memcpy(name, ifc.ifc_buf + at, IFNAMSIZ);
        name[IFNAMSIZ - 1] = '\0';
        add_interface(name);
    }
    return 0;
}

int proc_net_dev_version(const char* header)
{
    if (strstr(header, "compressed"))
        return 2;
    if (strstr(header, "bytes"))
        return 1;
    return 0;
}

void read_counters(interface_record* ife, const char* text, int version)
{
    auto& s = ife->stats;
    memset(&s, 0, sizeof(s));
    switch (version) {
    case 2:
        sscanf(text, "%llu%llu%llu%llu%llu%llu%llu%llu%llu%llu%llu%llu%llu%llu%llu%llu",
               &s.rx_bytes, &s.rx_packets, &s.rx_errors, &s.rx_dropped, &s.rx_fifo_errors,
               &s.rx_frame_errors, &s.rx_compressed, &s.rx_multicast, &s.tx_bytes, &s.tx_packets,
               &s.tx_errors, &s.tx_dropped, &s.tx_fifo_errors, &s.collisions, &s.tx_carrier_errors,
               &s.tx_compressed);
        break;
    case 1:
        sscanf(text, "%llu%llu%llu%llu%llu%llu%llu%llu%llu%llu%llu%llu%llu", &s.rx_bytes,
               &s.rx_packets, &s.rx_errors, &s.rx_dropped, &s.rx_fifo_errors, &s.rx_frame_errors,
               &s.tx_bytes, &s.tx_packets, &s.tx_errors, &s.tx_dropped, &s.tx_fifo_errors,
               &s.collisions, &s.tx_carrier_errors);
        break;
    default:
        sscanf(text, "%llu%llu%llu%llu%llu%llu%llu%llu%llu%llu%llu", &s.rx_packets, &s.rx_errors,
               &s.rx_dropped, &s.rx_fifo_errors, &s.rx_frame_errors, &s.tx_packets, &s.tx_errors,
               &s.tx_dropped, &s.tx_fifo_errors, &s.collisions, &s.tx_carrier_errors);
        break;
    }
    ife->statistics_valid = true;
}

// The name before the first ':' of a /proc/net/dev line (no blanks, at
// most 15 characters, else empty) and where the counters begin.
const char* split_dev_line(char* name, char* line)
{
    char* p = line;
    while (*p == ' ' || *p == '\t')
        p++;
    char* colon = strchr(p, ':');
    size_t len = colon ? size_t(colon - p) : 0;
    if (!colon || len >= IFNAMSIZ || memchr(p, ' ', len) || memchr(p, '\t', len)) {
        name[0] = '\0';
        return line[0] ? line + 1 : line;
    }
    memcpy(name, p, len);
    name[len] = '\0';
    return colon + 1;
}

// Reads an open /proc/net/dev up to `target` (all of it for null); 0, or
// -1 after a message.
int read_dev_from(FILE* fp, const char* target)
{
    char line[512];
    if (!fgets(line, sizeof(line), fp) || !fgets(line, sizeof(line), fp)) {
        // Not even the headers: nothing to add.
        if (ferror(fp)) {
            kx_simple_perror_msg(path_proc_net_dev);
            return -1;
        }
        if (!target)
            proc_read_for_all = true;
        return 0;
    }
    int version = proc_net_dev_version(line);
    if (!target)
        proc_read_for_all = true;
    while (fgets(line, sizeof(line), fp)) {
        char name[IFNAMSIZ];
        const char* counters = split_dev_line(name, line);
        interface_record* ife = add_interface(name);
        read_counters(ife, counters, version);
        if (target && strcmp(target, name) == 0)
            break;
    }
    if (ferror(fp)) {
        kx_simple_perror_msg(path_proc_net_dev);
        proc_read_for_all = false;
        return -1;
    }
    return 0;
}

int read_proc_net_dev(const char* target)
{
    kx::unique_file fp{fopen(path_proc_net_dev, "r")};
    if (!fp) {
        kx_perror_msg("warning: cannot open %s, limiting output", path_proc_net_dev);
        return read_names_ifconf();
    }
    return read_dev_from(fp.get(), target);
}

bool request(int fd, unsigned long code, struct ifreq* ifr, const char* name)
{
    safe_strncpy(ifr->ifr_name, name, IFNAMSIZ);
    return ioctl(fd, code, ifr) >= 0;
}

// Fills the record from the kernel's answers; 0, or -1 after a message.
int fetch_interface(interface_record* ife)
{
    int fd = open_listing_socket();
    if (fd < 0) {
        kx_perror_msg("error: no inet socket available");
        return -1;
    }
    struct ifreq ifr;
    memset(&ifr, 0, sizeof(ifr));
    if (!request(fd, SIOCGIFFLAGS, &ifr, ife->name)) {
        kx_error_msg("%s: error fetching interface information: %s", ife->name,
                     errno == ENODEV ? "Device not found" : strerror(errno));
        return -1;
    }
    ife->flags = uint16_t(ifr.ifr_flags);

    memset(ife->hardware_address, 0, sizeof(ife->hardware_address));
    if (request(fd, SIOCGIFHWADDR, &ifr, ife->name))
        memcpy(ife->hardware_address, ifr.ifr_hwaddr.sa_data, 8);
    ife->type = ifr.ifr_hwaddr.sa_family;
    ife->metric = request(fd, SIOCGIFMETRIC, &ifr, ife->name) ? ifr.ifr_metric : 0;
    ife->mtu = request(fd, SIOCGIFMTU, &ifr, ife->name) ? ifr.ifr_mtu : 0;
    if (request(fd, SIOCGIFMAP, &ifr, ife->name))
        ife->map = ifr.ifr_map;
    else
        memset(&ife->map, 0, sizeof(ife->map));
    ife->tx_queue_length = request(fd, SIOCGIFTXQLEN, &ifr, ife->name) ? ifr.ifr_qlen : -1;

    memset(&ifr, 0, sizeof(ifr));
    ifr.ifr_addr.sa_family = AF_INET;
    ife->has_ip = false;
    if (request(fd, SIOCGIFADDR, &ifr, ife->name)) {
        ife->has_ip = true;
        ife->address = ifr.ifr_addr;
        memset(&ife->destination_address, 0, sizeof(struct sockaddr));
        if (request(fd, SIOCGIFDSTADDR, &ifr, ife->name))
            ife->destination_address = ifr.ifr_dstaddr;
        memset(&ife->broadcast_address, 0, sizeof(struct sockaddr));
        if (request(fd, SIOCGIFBRDADDR, &ifr, ife->name))
            ife->broadcast_address = ifr.ifr_broadaddr;
        memset(&ife->netmask, 0, sizeof(struct sockaddr));
        if (request(fd, SIOCGIFNETMASK, &ifr, ife->name))
            ife->netmask = ifr.ifr_netmask;
    }
    return 0;
}

// ---- /proc/net/if_inet6, read once per process ----

struct inet6_entry {
    char name[21];
    struct in6_addr address;
    unsigned prefix_length;
    unsigned scope;
};
inet6_entry* inet6_entries;
size_t inet6_count;
bool inet6_read;

size_t inet6_room;

void read_inet6_from(FILE* fp)
{
    char line[256];
    while (fgets(line, sizeof(line), fp)) {
        char g[8][5];
        unsigned index, plen, scope, dad;
        char name[21];
        if (sscanf(line, "%4s%4s%4s%4s%4s%4s%4s%4s %08x %02x %02x %02x %20s", g[0], g[1], g[2],
                   g[3], g[4], g[5], g[6], g[7], &index, &plen, &scope, &dad, name)
            != 13)
            continue;
        char text[40];
        snprintf(text, sizeof(text), "%s:%s:%s:%s:%s:%s:%s:%s", g[0], g[1], g[2], g[3], g[4], g[5],
                 g[6], g[7]);
        struct in6_addr address;
        if (inet_pton(AF_INET6, text, &address) != 1)
            continue;
        if (inet6_count == inet6_room) {
            inet6_room = inet6_room ? inet6_room * 2 : 16;
            inet6_entries = static_cast<inet6_entry*>(
                xrealloc(inet6_entries, inet6_room * sizeof(inet6_entry)));
        }
        inet6_entry& e = inet6_entries[inet6_count++];
        memcpy(e.name, name, sizeof(e.name));
        e.address = address;
        e.prefix_length = plen;
        e.scope = scope;
    }
}

// /proc/net/if_inet6 is read once: every interface printed looks its
// addresses up in the same entries.
void read_if_inet6()
{
    inet6_read = true;
    kx::unique_file fp{fopen(path_if_inet6, "r")};
    if (fp)
        read_inet6_from(fp.get());
}

const char* scope_word(unsigned scope)
{
    switch (scope & 0xF0) {
    case 0x00:
        return "Global";
    case 0x10:
        return "Host";
    case 0x20:
        return "Link";
    case 0x40:
        return "Site";
    case 0x80:
        return "Compat";
    }
    return "Unknown";
}

// "X bytes:%llu (%llu.%u %sB)" and the ending: scaled by 1024 up to four
// times, one decimal from the last remainder.
void print_scaled_bytes(unsigned long long count, const char* ending)
{
    static constexpr const char* units[] = {"", "Ki", "Mi", "Gi", "Ti"};
    unsigned long long value = count;
    unsigned long long remainder = 0;
    int unit = 0;
    while (value >= 1024 && unit < 4) {
        remainder = value % 1024;
        value /= 1024;
        unit++;
    }
    printf("X bytes:%llu (%llu.%u %sB)%s", count, value, unsigned(remainder * 10 / 1024),
           units[unit], ending);
}

void print_interface(const interface_record* ife)
{
    static constexpr struct {
        unsigned bit;
        const char* name;
    } flag_names[] = {
        {IFF_UP, "UP"},
        {IFF_BROADCAST, "BROADCAST"},
        {IFF_DEBUG, "DEBUG"},
        {IFF_LOOPBACK, "LOOPBACK"},
        {IFF_POINTOPOINT, "POINTOPOINT"},
        {IFF_NOTRAILERS, "NOTRAILERS"},
        {IFF_RUNNING, "RUNNING"},
        {IFF_NOARP, "NOARP"},
        {IFF_PROMISC, "PROMISC"},
        {IFF_ALLMULTI, "ALLMULTI"},
        {IFF_SLAVE, "SLAVE"},
        {IFF_MASTER, "MASTER"},
        {IFF_MULTICAST, "MULTICAST"},
    };
    static constexpr const char* media_names[] = {"unknown",  "10base2",   "10baseT",  "AUI",
                                                  "100baseT", "100baseTX", "100baseFX"};

    const address_family* af = get_aftype_by_family(ife->address.sa_family);
    if (!af)
        af = get_aftype("unspec");
    const hardware_type* hw = get_hwntype(ife->type);
    if (!hw)
        hw = get_hwntype(-1);
    bool compressed = ife->type == 257 || ife->type == 259;

    printf("%-9.16s Link encap:%s  ", ife->name, hw->title);
    if (hw->print) {
        bool all_zero = true;
        for (int i = 0; i < hw->address_length; i++)
            if (ife->hardware_address[i])
                all_zero = false;
        if (!(hw->suppress_null_address && all_zero))
            printf("HWaddr %s  ", hw->print(ife->hardware_address));
    }
    if (ife->flags & IFF_PORTSEL) {
        // A port beyond the known media reads as the first, "unknown".
        unsigned port = ife->map.port < 7 ? ife->map.port : 0;
        printf("Media:%s", media_names[port]);
        if (ife->flags & IFF_AUTOMEDIA)
            printf("(auto)");
    }
    printf("\n");

    if (ife->has_ip) {
        printf("          %s addr:%s ", af->name, af->sprint(&ife->address, 1));
        if (ife->flags & IFF_POINTOPOINT)
            printf(" P-t-P:%s ", af->sprint(&ife->destination_address, 1));
        if (ife->flags & IFF_BROADCAST)
            printf(" Bcast:%s ", af->sprint(&ife->broadcast_address, 1));
        printf(" Mask:%s\n", af->sprint(&ife->netmask, 1));
    }

    if (!inet6_read)
        read_if_inet6();
    for (size_t i = 0; i < inet6_count; i++) {
        const inet6_entry& e = inet6_entries[i];
        if (strcmp(e.name, ife->name) != 0)
            continue;
        char text[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, &e.address, text, sizeof(text));
        printf("          inet6 addr: %s/%d Scope:%s\n", text, int(e.prefix_length),
               scope_word(e.scope));
    }

    printf("          ");
    if (ife->flags == 0)
        printf("[NO FLAGS] ");
    for (const auto& f : flag_names)
        if (ife->flags & f.bit)
            printf("%s ", f.name);
    printf(" MTU:%d  Metric:%d\n", ife->mtu, ife->metric ? ife->metric : 1);

    if (ife->statistics_valid) {
        const auto& s = ife->stats;
        printf("          RX packets:%llu errors:%llu dropped:%llu overruns:%llu frame:%llu\n",
               s.rx_packets, s.rx_errors, s.rx_dropped, s.rx_fifo_errors, s.rx_frame_errors);
        if (compressed)
            printf("             compressed:%llu\n", s.rx_compressed);
        printf("          TX packets:%llu errors:%llu dropped:%llu overruns:%llu carrier:%llu\n",
               s.tx_packets, s.tx_errors, s.tx_dropped, s.tx_fifo_errors, s.tx_carrier_errors);
        printf("          collisions:%llu ", s.collisions);
        if (compressed)
            printf("compressed:%llu ", s.tx_compressed);
        if (ife->tx_queue_length != -1)
            printf("txqueuelen:%d ", ife->tx_queue_length);
        printf("\n          R");
        print_scaled_bytes(s.rx_bytes, "  T");
        print_scaled_bytes(s.tx_bytes, "\n");
    }

    if (ife->map.irq || ife->map.mem_start || ife->map.dma || ife->map.base_addr) {
        printf("          ");
        if (ife->map.irq)
            printf("Interrupt:%d ", ife->map.irq);
        if (ife->map.base_addr >= 0x100)
            printf("Base address:0x%lx ", static_cast<unsigned long>(ife->map.base_addr));
        if (ife->map.mem_start)
            printf("Memory:%lx-%lx ", ife->map.mem_start, ife->map.mem_end);
        if (ife->map.dma)
            printf("DMA chan:%x ", ife->map.dma);
        printf("\n");
    }
    printf("\n");
}

} // namespace

int display_interfaces(const char* name)
{
    if (name) {
        // A name the kernel would cut to 15 characters names no interface.
        if (strlen(name) >= IFNAMSIZ) {
            kx_error_msg("%s: error fetching interface information: %s", name, "Device not found");
            return 1;
        }
        if (read_proc_net_dev(name) < 0)
            return 1;
        interface_record* ife = add_interface(name);
        if (fetch_interface(ife) < 0)
            return 1;
        print_interface(ife);
        return 0;
    }
    if (!proc_read_for_all) {
        if (read_proc_net_dev(nullptr) < 0)
            return 1;
        if (read_names_ifconf() < 0)
            return 1;
    }
    for (interface_record* ife = interface_list_head; ife; ife = ife->next) {
        if (fetch_interface(ife) < 0)
            return 1;
        if ((ife->flags & IFF_UP) || interface_opt_a)
            print_interface(ife);
    }
    return 0;
}

int kx::read_interface_table(FILE* dev) { return read_dev_from(dev, nullptr); }

void kx::read_inet6_table(FILE* table)
{
    inet6_count = 0;
    inet6_read = true;
    read_inet6_from(table);
}

void kx::print_listed_interfaces()
{
    for (const interface_record* ife = interface_list_head; ife; ife = ife->next)
        print_interface(ife);
}

void kx::forget_interfaces()
{
    while (interface_list_head) {
        interface_record* next = interface_list_head->next;
        free(interface_list_head);
        interface_list_head = next;
    }
    interface_list_tail = nullptr;
    proc_read_for_all = false;
    free(inet6_entries);
    inet6_entries = nullptr;
    inet6_count = inet6_room = 0;
    inet6_read = false;
}
