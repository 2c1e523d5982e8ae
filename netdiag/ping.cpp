// The ping and ping6 applets: ICMP and ICMPv6 echo requests once a second,
// a final wait after the last one, and for the management software a pid
// file and a statistics file under /var named with a tag of its choice.
#include "netdiag/ping.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/icmp6.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/ioctl.h>

#include "core/libkx.h"
#include "fileutils/fileutils.h"
#include "netcfg/inet_common.h"
#include "netdiag/resolver.h"

namespace {
constexpr const char* ping_options = kx_legacy ? "qvc:W:i:ws:I:t:46" : "qvc:W:i:w:s:I:t:46";

enum : uint32_t {
    opt_q = kx::opt_bit(ping_options, 'q'),
    opt_v = kx::opt_bit(ping_options, 'v'),
    opt_c = kx::opt_bit(ping_options, 'c'),
    opt_W = kx::opt_bit(ping_options, 'W'),
    opt_i = kx::opt_bit(ping_options, 'i'),
    opt_w = kx::opt_bit(ping_options, 'w'),
    opt_s = kx::opt_bit(ping_options, 's'),
    opt_I = kx::opt_bit(ping_options, 'I'),
};
static_assert(opt_q == 1 && opt_v == 2 && opt_w == 1u << 5 && opt_I == 1u << 7);

constexpr uint32_t no_minimum = 4294967295u;
constexpr size_t seq_window = 1024;      // the received table's sequence numbers
constexpr int rcvbuf_size = 48 * 1024;
constexpr unsigned ipv6_final_wait = 10;
constexpr size_t max_tag = 32;

union any_sockaddr {
    struct sockaddr sa;
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
};

struct ping_state {
    int sock;
    int if_index;
    const char* bind_device;
    sized_sockaddr* source;
    unsigned datalen;
    kx::ulong_t transmitted; // at the end: the loss percentage
    kx::ulong_t received;
    kx::ulong_t repeats;
    kx::ulong_t count;
    unsigned final_wait;
    uint16_t id;
    uint32_t tmin, tmax;
    uint64_t tsum;
    const char* hostname;
    const char* dotted;
    any_sockaddr target;
    bool any_sender;     // a multicast or broadcast target: replies come from others
    bool last_sent;      // SIGALRM now ends the run
    bool finish_now;     // -W 0: the run ends after the last request
    unsigned char* out;  // the request being built
    unsigned char* in;   // the datagram received
    size_t in_size;
    uint8_t rcvd_tbl[seq_window / 8];
};

ping_state& G()
{
    return *reinterpret_cast<ping_state*>(kx_common_bufsiz1);
}

// The files of the management software, and the -i address.
struct sockaddr_in pinterfaceipsin;
bool bind_interface_address;
const char* stats_tag;
bool keep_files;
char target_text[46];
kx::ulong_t sent_for_stats; // 0 until the summary

// The handlers only note the signal; the main loop acts on it.
volatile sig_atomic_t alarm_seen;
volatile sig_atomic_t interrupt_seen;

void note_alarm(int)
{
    alarm_seen = 1;
}

void note_interrupt(int)
{
    interrupt_seen = 1;
}

// A tag names files in /var: a short plain name, nothing that leaves the
// directory.
bool valid_tag(const char* tag)
{
    size_t n = strlen(tag);
    if (n < 1 || n > max_tag || !strcmp(tag, ".") || !strcmp(tag, ".."))
        return false;
    for (const char* p = tag; *p; ++p) {
        unsigned char c = *p;
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == '.' || c == '-';
        if (!ok)
            return false;
    }
    return true;
}

void file_name(char (&buf)[64], const char* base)
{
    if constexpr (kx_legacy)
        snprintf(buf, sizeof buf, "%s", base);
    else
        snprintf(buf, sizeof buf, "%s_%s", base, stats_tag);
}

// Replaces the file with the whole text: written under a name of this
// process's own, then renamed over it, so that the management software,
// which polls the file, reads either the last record or the new one, never
// an empty or half-written file. A file that cannot be written is skipped
// without a word.
void write_whole(const char* path, const char* text, size_t len)
{
    char temp[80];
    snprintf(temp, sizeof temp, "%s.%u", path, unsigned(getpid()));
    int fd = open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0)
        return;
    bool written = full_write(fd, text, len) == ssize_t(len);
    if (close(fd) != 0)
        written = false;
    if (!written || rename(temp, path) != 0)
        unlink(temp);
}

void write_pid_file()
{
    char path[64];
    file_name(path, "/var/pingPid");
    char text[16];
    int n = snprintf(text, sizeof text, "%d\n", int(G().id));
    write_whole(path, text, size_t(n));
}

void remove_pid_file()
{
    char path[64];
    file_name(path, "/var/pingPid");
    remove_file(path, FILEOP_FORCE);
}

void ping_write_stats_file(int status)
{
    ping_state& g = G();
    char path[64];
    file_name(path, "/var/pingStats");
    uint32_t tmin = g.tmin, tmax = g.tmax, tavg = g.tmin;
    if (g.received + g.repeats != 0)
        tavg = uint32_t(g.tsum / (uint64_t(g.received) + g.repeats));
    if (g.received == 0)
        tmax = tavg = tmin = no_minimum;
    char text[512];
    int n = snprintf(text, sizeof text,
                     "%d\nHost = %s\nSent = %d\nReceive = %d\nLost = %d\n"
                     "Min = %u.%03u ms\nMax = %u.%03u ms\nAverage = %u.%03u ms\n",
                     status, target_text, kx::long_t(sent_for_stats), kx::long_t(g.received),
                     kx::long_t(g.transmitted), tmin / 1000, tmin % 1000, tmax / 1000, tmax % 1000,
                     tavg / 1000, tavg % 1000);
    write_whole(path, text, size_t(n));
}

[[noreturn]] void ping_finish()
{
    ping_state& g = G();
    signal(SIGINT, SIG_IGN);
    sent_for_stats = g.transmitted;
    printf("\n--- %s ping statistics ---\n", g.hostname);
    printf("%lu packets transmitted, ", (unsigned long)g.transmitted);
    printf("%lu packets received, ", (unsigned long)g.received);
    if (g.repeats)
        printf("%lu duplicates, ", (unsigned long)g.repeats);
    if (g.transmitted)
        g.transmitted = kx::ulong_t((uint64_t(g.transmitted) - g.received) * 100 / g.transmitted);
    printf("%lu%% packet loss\n", (unsigned long)g.transmitted);
    if (g.tmin != no_minimum) {
        uint32_t tavg = uint32_t(g.tsum / (uint64_t(g.received) + g.repeats));
        printf("round-trip min/avg/max = %u.%03u/%u.%03u/%u.%03u ms\n", g.tmin / 1000, g.tmin % 1000,
               tavg / 1000, tavg % 1000, g.tmax / 1000, g.tmax % 1000);
    }
    if (keep_files) {
        ping_write_stats_file(1);
        remove_pid_file();
        keep_files = false;
    }
    fflush_stdout_and_exit(g.received ? 0 : 1);
}

[[noreturn]] void die_bad_address(const char* name)
{
    kx_error_msg("bad address '%s'", name);
    if (keep_files)
        remove_pid_file();
    fflush_stdout_and_exit(0);
}

int create_icmp_socket(int family)
{
    const bool v6 = family == AF_INET6;
    struct protoent* proto = getprotobyname(v6 ? "ipv6-icmp" : "icmp");
    int protocol = proto ? proto->p_proto : (v6 ? int(IPPROTO_ICMPV6) : int(IPPROTO_ICMP));
    int fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        if (errno == EPERM)
            kx_error_msg_and_die("%s", kx_msg_perm_denied_are_you_root);
        kx_perror_msg_and_die("%s", kx_msg_can_not_create_raw_socket);
    }
    xsetuid(getuid());
    return fd;
}

// A multicast or broadcast target is answered by other hosts, the
// unspecified address (this host: the requests never leave it) by a local
// address of the kernel's choice; a unicast target's replies must come from
// the target itself.
bool answers_from_anyone(const any_sockaddr& t)
{
    if (t.sa.sa_family == AF_INET6) {
        const struct in6_addr& a6 = t.sin6.sin6_addr;
        return IN6_IS_ADDR_MULTICAST(&a6) || IN6_IS_ADDR_UNSPECIFIED(&a6);
    }
    in_addr_t a = ntohl(t.sin.sin_addr.s_addr);
    if (IN_MULTICAST(a) || a == INADDR_BROADCAST || a == INADDR_ANY)
        return true;
    // The kernel knows the broadcast addresses of its links (with or
    // without a configured one): it refuses to connect a datagram socket
    // without SO_BROADCAST to them.
    kx::unique_fd probe{socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (!probe)
        return false;
    struct sockaddr_in to = t.sin;
    to.sin_port = htons(1025);
    return connect(probe.get(), reinterpret_cast<const struct sockaddr*>(&to), sizeof to) < 0 &&
           errno == EACCES;
}

uint16_t in_cksum(const unsigned char* p, size_t len)
{
    uint32_t sum = 0;
    for (; len > 1; p += 2, len -= 2)
        sum += uint32_t(p[0]) << 8 | p[1];
    if (len)
        sum += uint32_t(p[0]) << 8;
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

void put16(unsigned char* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

void arm_next()
{
    ping_state& g = G();
    if (g.count == 0 || g.transmitted < g.count) {
        alarm(1);
        return;
    }
    g.last_sent = true;
    unsigned wait = g.target.sa.sa_family == AF_INET6 ? ipv6_final_wait : g.final_wait;
    if (wait == 0)
        g.finish_now = true;
    alarm(wait);
}

void ping_send(bool v6)
{
    ping_state& g = G();
    size_t len = g.datalen + 8;
    memset(g.out, 0, g.datalen + 12);
    g.out[0] = v6 ? ICMP6_ECHO_REQUEST : ICMP_ECHO;
    put16(g.out + 4, g.id);
    uint16_t seq = uint16_t(g.transmitted);
    put16(g.out + 6, seq);
    g.rcvd_tbl[(seq % seq_window) / 8] &= uint8_t(~(1u << (seq % 8)));
    ++g.transmitted;
    uint32_t now = uint32_t(monotonic_us());
    memcpy(g.out + 8, &now, g.datalen < 4 ? g.datalen : 4);
    if (!v6)
        put16(g.out + 2, in_cksum(g.out, len));
    ssize_t n = xsendto(g.sock, g.out, len, &g.target.sa, sizeof(struct sockaddr_in6));
    if (size_t(n) != len)
        kx_error_msg_and_die("%s", kx_msg_write_error);
    arm_next();
}

void ping_send_v4()
{
    ping_send(false);
}

void ping_send_v6()
{
    ping_send(true);
}

// Whether a reply's sequence number is one of the last requests sent (the
// ones the received table keeps).
bool was_sent(uint16_t seq)
{
    kx::ulong_t sent = G().transmitted;
    uint16_t back = uint16_t(uint16_t(sent - 1) - seq);
    return sent != 0 && back < seq_window && back < sent;
}

void count_reply(const kx::ping_reply& r, const char* from)
{
    ping_state& g = G();
    uint32_t triptime = 0;
    if (r.has_time) {
        triptime = uint32_t(monotonic_us()) - r.sent_us;
        g.tsum += triptime;
        if (triptime < g.tmin)
            g.tmin = triptime;
        if (triptime > g.tmax)
            g.tmax = triptime;
    }
    ++g.received;
    const char* dup = "";
    uint8_t& cell = g.rcvd_tbl[(r.seq % seq_window) / 8];
    uint8_t mask = uint8_t(1u << (r.seq % 8));
    if (cell & mask) {
        ++g.repeats;
        --g.received;
        dup = " (DUP!)";
    } else {
        cell |= mask;
    }
    if (keep_files) {
        ping_write_stats_file(0);
        usleep(1);
    }
    if (option_mask32 & opt_q)
        return;
    printf("%u bytes from %s: seq=%u ttl=%d", r.icmp_len, from, r.seq, r.ttl);
    if (r.has_time)
        printf(" time=%u.%03u ms", triptime / 1000, triptime % 1000);
    printf("%s\n", dup);
    fflush(stdout);
}

const char* icmp_type_name(int type)
{
    switch (type) {
    case ICMP_DEST_UNREACH: return "Destination Unreachable";
    case ICMP_SOURCE_QUENCH: return "Source Quench";
    case ICMP_REDIRECT: return "Redirect (change route)";
    case ICMP_TIME_EXCEEDED: return "Time Exceeded";
    case ICMP_PARAMETERPROB: return "Parameter Problem";
    case ICMP_TIMESTAMP: return "Timestamp Request";
    case ICMP_TIMESTAMPREPLY: return "Timestamp Reply";
    case ICMP_INFO_REQUEST: return "Information Request";
    case ICMP_INFO_REPLY: return "Information Reply";
    case ICMP_ADDRESS: return "Address Mask Request";
    case ICMP_ADDRESSREPLY: return "Address Mask Reply";
    }
    return "unknown ICMP type";
}

const char* icmp6_type_name(int type)
{
    switch (type) {
    case ICMP6_DST_UNREACH: return "Destination Unreachable";
    case ICMP6_PACKET_TOO_BIG: return "Packet too big";
    case ICMP6_TIME_EXCEEDED: return "Time Exceeded";
    case ICMP6_PARAM_PROB: return "Parameter Problem";
    case MLD_LISTENER_QUERY: return "Listener Query";
    case MLD_LISTENER_REPORT: return "Listener Report";
    case MLD_LISTENER_REDUCTION: return "Listener Reduction";
    }
    return "unknown ICMP type";
}

// Waits until a datagram is there or a signal was noted; the signals are
// blocked everywhere else, so none is lost between the check and the wait.
// Acts on the noted signals: the summary, or the next request.
void wait_and_act(bool v6, const sigset_t& waitmask)
{
    ping_state& g = G();
    for (;;) {
        if (interrupt_seen)
            ping_finish();
        if (alarm_seen) {
            alarm_seen = 0;
            if (g.last_sent)
                ping_finish();
            ping_send(v6);
        }
        if (g.finish_now)
            ping_finish();
        struct pollfd pfd = {g.sock, POLLIN, 0};
        if (ppoll(&pfd, 1, nullptr, &waitmask) > 0)
            return;
    }
}

bool count_reached()
{
    ping_state& g = G();
    return g.count != 0 && g.received >= g.count;
}

void ping_loop_v4(const sigset_t& waitmask)
{
    ping_state& g = G();
    g.sock = create_icmp_socket(AF_INET);
    if (g.source) {
        if (setsockopt(g.sock, IPPROTO_IP, IP_MULTICAST_IF, &g.source->addr.sin.sin_addr,
                       sizeof(struct in_addr)) < 0)
            kx_perror_msg_and_die("can't set multicast source interface");
        xbind(g.sock, &g.source->addr.sa, g.source->len);
    }
    if (g.bind_device)
        setsockopt(g.sock, SOL_SOCKET, SO_BINDTODEVICE, g.bind_device, socklen_t(strlen(g.bind_device) + 1));
    if (bind_interface_address) {
        bind_interface_address = false;
        if (bind(g.sock, reinterpret_cast<struct sockaddr*>(&pinterfaceipsin), sizeof pinterfaceipsin) < 0)
            return;
    }
    setsockopt_broadcast(g.sock);
    int rcvbuf = rcvbuf_size;
    setsockopt(g.sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);

    ping_send_v4();
    for (;;) {
        wait_and_act(false, waitmask);
        any_sockaddr from{};
        socklen_t fromlen = sizeof from;
        ssize_t n = recvfrom(g.sock, g.in, g.in_size, MSG_DONTWAIT, &from.sa, &fromlen);
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN)
                kx_perror_msg("recvfrom");
            continue;
        }
        kx::ping_reply r = kx::ping_parse_v4(g.in, size_t(n), g.id, g.datalen);
        switch (r.kind) {
        case kx::ping_kind::echo_reply:
            if (from.sa.sa_family != AF_INET ||
                (!g.any_sender && from.sin.sin_addr.s_addr != g.target.sin.sin_addr.s_addr))
                break;
            if (!was_sent(r.seq))
                break;
            count_reply(r, inet_ntoa(from.sin.sin_addr));
            break;
        case kx::ping_kind::other:
            kx_error_msg("warning: got ICMP %d (%s)", r.type, icmp_type_name(r.type));
            break;
        case kx::ping_kind::echo_request:
        case kx::ping_kind::drop:
            break;
        }
        if (count_reached())
            return;
    }
}

void ping_loop_v6(const sigset_t& waitmask)
{
    ping_state& g = G();
    g.sock = create_icmp_socket(AF_INET6);
    if (g.source)
        xbind(g.sock, &g.source->addr.sa, g.source->len);
    if (g.bind_device)
        setsockopt(g.sock, SOL_SOCKET, SO_BINDTODEVICE, g.bind_device, socklen_t(strlen(g.bind_device) + 1));

    struct icmp6_filter filter;
    if (option_mask32 & opt_v) {
        ICMP6_FILTER_SETPASSALL(&filter);
    } else {
        ICMP6_FILTER_SETBLOCKALL(&filter);
        ICMP6_FILTER_SETPASS(ICMP6_ECHO_REPLY, &filter);
    }
    if (setsockopt(g.sock, IPPROTO_ICMPV6, ICMP6_FILTER, &filter, sizeof filter) < 0)
        kx_perror_msg_and_die("setsockopt(ICMP6_FILTER)");
    setsockopt_broadcast(g.sock);
    int rcvbuf = rcvbuf_size;
    setsockopt(g.sock, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    int offset = 2;
    setsockopt(g.sock, SOL_RAW, IPV6_CHECKSUM, &offset, sizeof offset);
    int on = 1;
    setsockopt(g.sock, IPPROTO_IPV6, IPV6_2292HOPLIMIT, &on, sizeof on);
    if (g.if_index)
        g.target.sin6.sin6_scope_id = uint32_t(g.if_index);

    char target_name[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &g.target.sin6.sin6_addr, target_name, sizeof target_name);
    ping_send_v6();
    for (;;) {
        wait_and_act(true, waitmask);
        any_sockaddr from{};
        alignas(struct cmsghdr) char control[48];
        struct iovec iov = {g.in, g.in_size};
        struct msghdr msg{};
        msg.msg_name = &from;
        msg.msg_namelen = sizeof from;
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
        ssize_t n = recvmsg(g.sock, &msg, MSG_DONTWAIT);
        if (n < 0) {
            if (errno != EINTR && errno != EAGAIN)
                kx_perror_msg("recvfrom");
            continue;
        }
        int hoplimit = -1;
        for (struct cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
            if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_2292HOPLIMIT &&
                c->cmsg_len >= CMSG_LEN(sizeof(int)))
                memcpy(&hoplimit, CMSG_DATA(c), sizeof hoplimit);
        kx::ping_reply r = kx::ping_parse_v6(g.in, size_t(n), g.id, g.datalen);
        switch (r.kind) {
        case kx::ping_kind::echo_reply:
            if (from.sa.sa_family != AF_INET6 ||
                (!g.any_sender && memcmp(&from.sin6.sin6_addr, &g.target.sin6.sin6_addr, 16) != 0))
                break;
            if (!was_sent(r.seq))
                break;
            r.ttl = hoplimit;
            count_reply(r, target_name);
            break;
        case kx::ping_kind::other:
            kx_error_msg("warning: got ICMP %d (%s)", r.type, icmp6_type_name(r.type));
            break;
        case kx::ping_kind::echo_request:
        case kx::ping_kind::drop:
            break;
        }
        if (count_reached())
            ping_finish();
    }
}

bool ping_resolve_target(const char* name, any_sockaddr* out)
{
    *out = {};
    if (inet_pton(AF_INET6, name, &out->sin6.sin6_addr) == 1) {
        out->sin6.sin6_family = AF_INET6;
        return true;
    }
    if (inet_aton(name, &out->sin.sin_addr)) {
        out->sin.sin_family = AF_INET;
        return true;
    }
    struct hostent* h = VXK_GPL_Gethostbyname(name, AF_INET6, nullptr);
    if (!h)
        h = VXK_GPL_Gethostbyname(name, AF_INET, nullptr);
    if (!h || !h->h_addr_list[0])
        return false;
    if (h->h_addrtype == AF_INET6) {
        out->sin6.sin6_family = AF_INET6;
        memcpy(&out->sin6.sin6_addr, h->h_addr_list[0], 16);
    } else {
        out->sin.sin_family = AF_INET;
        memcpy(&out->sin.sin_addr, h->h_addr_list[0], 4);
    }
    return true;
}

// -i: the interface's IPv4 address, asked twice as the gateway's drivers
// want; without one the run ends at once.
void take_interface_address(const char* name)
{
    struct ifreq ifr{};
    safe_strncpy(ifr.ifr_name, name, sizeof ifr.ifr_name);
    kx::unique_fd fd{xsocket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    bool ok = ioctl(fd.get(), SIOCGIFADDR, &ifr) >= 0;
    if (ok && ioctl(fd.get(), SIOCGIFADDR, &ifr) < 0) {
        kx_perror_msg("ioctl(SIOCGIFADDR)");
        ok = false;
    }
    if (!ok || ifr.ifr_addr.sa_family != AF_INET) {
        pinterfaceipsin = {};
        fputs("Interface not get address yet", stdout);
        fflush_stdout_and_exit(0);
    }
    memcpy(&pinterfaceipsin, &ifr.ifr_addr, sizeof pinterfaceipsin);
    bind_interface_address = true;
}
} // namespace

kx::ping_reply kx::ping_parse_v4(const unsigned char* pkt, size_t len, uint16_t id, size_t datalen)
{
    ping_reply r{};
    r.kind = ping_kind::drop;
    if (len < 20 || len < datalen + 8)
        return r;
    size_t hlen = size_t(pkt[0] & 0x0f) * 4;
    if ((pkt[0] >> 4) != 4 || hlen < 20 || len < hlen + 8)
        return r;
    const unsigned char* icmp = pkt + hlen;
    if ((uint16_t(icmp[4] << 8 | icmp[5])) != id)
        return r;
    r.type = icmp[0];
    r.ttl = pkt[8];
    r.icmp_len = unsigned(len - hlen);
    r.seq = uint16_t(icmp[6] << 8 | icmp[7]);
    if (r.type == ICMP_ECHOREPLY) {
        r.kind = ping_kind::echo_reply;
        if (r.icmp_len >= 12) {
            r.has_time = true;
            memcpy(&r.sent_us, icmp + 8, 4);
        }
    } else {
        r.kind = r.type == ICMP_ECHO ? ping_kind::echo_request : ping_kind::other;
    }
    return r;
}

kx::ping_reply kx::ping_parse_v6(const unsigned char* msg, size_t len, uint16_t id, size_t datalen)
{
    ping_reply r{};
    r.kind = ping_kind::drop;
    if (len < 8 || len < datalen + 8)
        return r;
    if ((uint16_t(msg[4] << 8 | msg[5])) != id)
        return r;
    r.type = msg[0];
    r.ttl = -1;
    r.icmp_len = unsigned(len);
    r.seq = uint16_t(msg[6] << 8 | msg[7]);
    if (r.type == ICMP6_ECHO_REPLY) {
        r.kind = ping_kind::echo_reply;
        if (len >= 12) {
            r.has_time = true;
            memcpy(&r.sent_us, msg + 8, 4);
        }
    } else {
        r.kind = r.type == ICMP6_ECHO_REQUEST ? ping_kind::echo_request : ping_kind::other;
    }
    return r;
}

int ping_main(int, char** argv)
{
    // SIGALRM and SIGINT are only let in while the loop waits, from the
    // start on: one that comes earlier waits for the loop instead of ending
    // the run with its pid file left behind.
    sigset_t block, waitmask;
    sigemptyset(&block);
    sigaddset(&block, SIGALRM);
    sigaddset(&block, SIGINT);
    sigprocmask(SIG_BLOCK, &block, &waitmask);
    sigdelset(&waitmask, SIGALRM);
    sigdelset(&waitmask, SIGINT);
    struct sigaction sa{};
    sa.sa_handler = note_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    sa.sa_handler = note_interrupt;
    sigaction(SIGINT, &sa, nullptr);

    ping_state& g = kx::common_state<ping_state>();
    g.tmin = no_minimum;
    g.datalen = 56;
    g.count = 3;
    g.final_wait = 10;
    g.sock = -1;

    opt_complementary = "=1:q--v:v--q";
    char *c_arg, *W_arg, *i_arg, *w_arg = nullptr, *s_arg, *I_arg, *t_arg;
    uint32_t opts;
    if constexpr (kx_legacy)
        opts = getopt32(argv, ping_options, &c_arg, &W_arg, &i_arg, &s_arg, &I_arg, &t_arg);
    else
        opts = getopt32(argv, ping_options, &c_arg, &W_arg, &i_arg, &w_arg, &s_arg, &I_arg, &t_arg);
    if (opts & opt_c)
        g.count = xatoul(c_arg);
    if (opts & opt_W)
        g.final_wait = xatoul(W_arg);
    if (opts & opt_s)
        g.datalen = xatou16(s_arg);
    if (!kx_legacy && (opts & opt_w) && !valid_tag(w_arg))
        kx_show_usage();
    if (opts & opt_i)
        take_interface_address(i_arg);
    if (opts & opt_I) {
        unsigned index = if_nametoindex(I_arg);
        if (index) {
            g.bind_device = I_arg;
            g.if_index = int(index);
        } else {
            g.source = xdotted2sockaddr(I_arg, 0);
        }
    }
    g.id = uint16_t(getpid());
    if (opts & opt_w) {
        stats_tag = w_arg;
        write_pid_file();
        keep_files = true;
    }
    g.hostname = argv[optind];
    if (!ping_resolve_target(g.hostname, &g.target))
        die_bad_address(g.hostname);
    const int family = g.target.sa.sa_family;
    inet_ntop(family, family == AF_INET6 ? static_cast<const void*>(&g.target.sin6.sin6_addr)
                                         : static_cast<const void*>(&g.target.sin.sin_addr),
              target_text, sizeof target_text);
    g.dotted = target_text;
    if (g.source && g.source->addr.sa.sa_family != family) {
        free(g.source);
        g.source = nullptr;
    }
    g.any_sender = answers_from_anyone(g.target);

    printf("PING %s (%s)", g.hostname, g.dotted);
    if (g.source) {
        char* text = xmalloc_sockaddr2dotted_noport(&g.source->addr.sa);
        printf(" from %s", text ? text : "");
        free(text);
    }
    printf(": %u data bytes\n", g.datalen);
    fflush(stdout);

    g.out = static_cast<unsigned char*>(xmalloc(g.datalen + 12));
    g.in_size = g.datalen + 136;
    g.in = static_cast<unsigned char*>(xmalloc(g.in_size));

    if (family == AF_INET6)
        ping_loop_v6(waitmask);
    else
        ping_loop_v4(waitmask);
    ping_finish();
}

int ping6_main(int argc, char** argv)
{
    char** args = static_cast<char**>(xmalloc((size_t(argc) + 2) * sizeof(char*)));
    args[0] = argv[0];
    args[1] = const_cast<char*>("-6");
    for (int i = 1; i <= argc; ++i)
        args[i + 1] = argv[i];
    return ping_main(argc + 1, args);
}
