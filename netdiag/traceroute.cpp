// The traceroute applet: finds the IPv4 path to a host with probes of rising
// TTL sent through a raw socket that carries its own IP header, and keeps
// (with -D) a pid file and a result file that grows hop by hop for the
// management software. A name with only an IPv6 address goes to traceroute6.
#include "core/libkx.h"
#include "netcfg/inet_common.h"
#include "netdiag/resolver.h"
#include "netdiag/trace_reply.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

namespace {

// Traces an IPv4 route by sending one probe at a time and waiting for its answer before the next.
// The main function parses options, resolves the target, opens the raw sockets, drops privileges
// and fills the fixed packet fields; for each probe, send_probe then patches in what changes and
// wait_for_reply filters the incoming ICMP through kx::trace4_match. All of them share one zeroed
// state block reached through G(), which must be allocated before any helper runs. The per-hop
// fields in it are reset at each new TTL, filled while probes are answered or time out, and
// written out by traceroute_write_stats when -D is given.
constexpr char traceroute_options[] = "FIlnrdvxt:i:m:p:q:s:w:z:f:Dg:";

// Each constant is the bit of its letter's position in the option string, so the letters and the
// bits must stay in step. The letter d is accepted and takes bit 5 although it has no constant
// here.
enum : uint32_t {
    opt_F = kx::opt_bit(traceroute_options, 'F'),
    opt_I = kx::opt_bit(traceroute_options, 'I'),
    opt_l = kx::opt_bit(traceroute_options, 'l'),
    opt_n = kx::opt_bit(traceroute_options, 'n'),
    opt_r = kx::opt_bit(traceroute_options, 'r'),
    opt_v = kx::opt_bit(traceroute_options, 'v'),
    opt_x = kx::opt_bit(traceroute_options, 'x'),
    opt_t = kx::opt_bit(traceroute_options, 't'),
    opt_i = kx::opt_bit(traceroute_options, 'i'),
    opt_m = kx::opt_bit(traceroute_options, 'm'),
    opt_p = kx::opt_bit(traceroute_options, 'p'),
    opt_q = kx::opt_bit(traceroute_options, 'q'),
    opt_s = kx::opt_bit(traceroute_options, 's'),
    opt_w = kx::opt_bit(traceroute_options, 'w'),
    opt_z = kx::opt_bit(traceroute_options, 'z'),
    opt_f = kx::opt_bit(traceroute_options, 'f'),
    opt_D = kx::opt_bit(traceroute_options, 'D'),
    opt_g = kx::opt_bit(traceroute_options, 'g'),
};
// Checks both ends of the string: F is the first letter (bit 0) and g the nineteenth (bit 18).
// Adding or removing a letter between them breaks the build here.
static_assert(opt_F == 1 && opt_g == 1u << 18);

// The files the management software reads.
constexpr char stats_path[] = "/var/TRStats";
// Same directory as the result file, since rename replaces a file in one step only within a
// filesystem.
constexpr char stats_tmp_path[] = "/var/TRStatsTmp";
constexpr char pid_path[] = "/var/TRPid";
constexpr char handoff_path[] = "/var/diagTraceres.txt";

// Eight gateways and the destination take 36 bytes; with the 4 bytes before them the option block
// is 40 bytes, the most an IPv4 header can carry.
constexpr int max_gateways = 8;
constexpr int max_packet = 32768;
constexpr int ip_header = 20;
constexpr int transport_header = 8;
constexpr int probe_data = 10;
// Longer datagrams are cut to this size by recvfrom, so the byte counts printed with -v stop at
// 512.
constexpr size_t receive_size = 512;
constexpr int ifconf_size = 32768;
// An older result file is read up to this size; runs append about 4 KiB.
constexpr size_t stats_read_limit = 4u << 20;

// One run's whole state. outudp, outicmp and outdata point into outpacket; of the first two, just
// the one for the chosen probe type is set and the other stays null.
struct traceroute_state {
    uint8_t* outpacket; // IP header, then UDP or ICMP header, then data
    uint8_t* outudp;
    uint8_t* outdata;
    uint8_t* outicmp;
    int rcvsock;
    int sndsock;
    int packlen;
    int minpacket;
    int maxpacket;
    int pmtu;
    char* hostname;
    // Serves as UDP source port or ICMP identifier and must equal the value that kx::trace4_match
    // looks for in the quoted probe.
    uint16_t ident;
    uint16_t port;
    int waittime; // milliseconds
    int doipcksum;
    int optlen;
    sockaddr_storage dest;
    sockaddr_storage source; // zero: the kernel chooses
    // Holds the datagram received last; wait_for_reply overwrites it, so anything taken from it
    // must be read before the next wait.
    uint8_t packet[receive_size];
    // The extra slot is for the destination, which a source route lists after the gateways.
    in_addr gateways[max_gateways + 1];
    char hop_host[64];
    char hop_host_addr[32];
    kx::ulong_t hop_error;
    // Whole milliseconds of the first three probes of the hop; 0 stands for a probe that got no
    // answer as well as for one under a millisecond.
    kx::ulong_t hop_times[3];
    // Milliseconds summed over all probes of the run; a probe that times out adds the full wait.
    kx::ulong_t response_time;
    // The source the UDP checksum's pseudo-header names: the probe's own
    // source, or the one the kernel will put in when that is zero.
    in_addr checksum_source;
    bool stats; // -D
};

traceroute_state& G()
{
    return *static_cast<traceroute_state*>(ptr_to_globals);
}

// Owns both name and addrs on the heap. Every host_info that traceroute_host_info returns has
// count of at least 1, which is why callers use addrs[0] without a test.
struct host_info {
    char* name;
    int count;
    in_addr* addrs;
};

struct if_entry {
    in_addr addr;
    // One byte longer than the kernel's field, so that a name filling all IFNAMSIZ bytes still
    // gets its terminator.
    char name[IFNAMSIZ + 1];
};

void put16(uint8_t* p, uint16_t v)
{
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

sockaddr_in& sin_of(sockaddr_storage& ss)
{
    return *reinterpret_cast<sockaddr_in*>(&ss);
}

// The one's-complement sum of big-endian 16-bit words (an odd last byte is
// the high half of a word).
uint32_t checksum_add(uint32_t sum, const uint8_t* p, size_t n)
{
    // The sum is left unfolded so that calls can be chained, as for the pseudo-header and the
    // datagram. A full 32768-byte packet adds at most 16384 words of 0xffff, which stays far below
    // 32 bits. A chained piece must have even length unless it is the last, or the following bytes
    // would land in the wrong half of a word.
    for (; n > 1; n -= 2, p += 2)
        sum += uint32_t(p[0]) << 8 | p[1];
    if (n)
        sum += uint32_t(p[0]) << 8;
    return sum;
}

uint16_t checksum_fold(uint32_t sum)
{
    // One pass may carry again, hence the loop: 0x1ffff becomes 0xffff + 1 = 0x10000, then 0 + 1 =
    // 1, and the result is 0xfffe.
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return uint16_t(~sum);
}

// The internet checksum (RFC 1071) of a buffer.
uint16_t traceroute_checksum(const uint8_t* p, size_t n)
{
    return checksum_fold(checksum_add(0, p, n));
}

[[noreturn]] void handoff_to_traceroute6(const char* name)
{
    // No shell: the child opens the result file as ">" would and runs
    // traceroute6 found through PATH, the name after "--" so that it is
    // only ever a host name.
    fflush(stdout);
    // The flush has to come before the fork: otherwise the child would inherit a copy of the
    // pending output.
    pid_t pid = fork();
    if (pid < 0)
        kx_simple_perror_msg_and_die("fork");
    if (pid == 0) {
        int fd = open(handoff_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (fd < 0) {
            kx_perror_msg("can't create %s", handoff_path);
            _exit(1);
        }
        // If standard output was closed on entry, open may return that very descriptor; closing it
        // then would leave the child without output.
        if (fd != STDOUT_FILENO) {
            dup2(fd, STDOUT_FILENO);
            close(fd);
        }
        char arg0[] = "traceroute6";
        char dashes[] = "--";
        char* args[] = {arg0, dashes, const_cast<char*>(name), nullptr};
        execvp(arg0, args);
        kx_perror_msg("can't execute '%s'", arg0);
        // _exit skips the exit handlers and the stdio flush that belong to the parent. The parent
        // does not examine the status, so 127 here and 1 above make no difference to it.
        _exit(127);
    }
    int status;
    // A signal can interrupt the wait, so it is repeated; any other error ends it. The parent then
    // leaves through xfunc_die whatever the child returned.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    xfunc_die();
}

[[noreturn]] void bad_host(const char* name)
{
    kx_perror_msg_and_die("bad host %s", name);
}

void print_stdout_line(const char* fmt, ...) KX_PRINTF(1, 2);
void print_stdout_line(const char* fmt, ...)
{
    // The current firmware also reports the host and interface errors on
    // standard output, beside the trace the management software reads there;
    // the older one only on standard error.
    if constexpr (!kx_legacy) {
        va_list ap;
        va_start(ap, fmt);
        vprintf(fmt, ap);
        va_end(ap);
        fflush(stdout);
    }
}

// A host as an IPv4 literal or through the loopback relay. Only the target
// (handoff) may go on to traceroute6 when the name has IPv6 addresses alone.
host_info traceroute_host_info(const char* name, bool handoff)
{
    host_info hi{};
    in_addr_t a = inet_addr(name);
    if (a != INADDR_NONE) {
        hi.name = xstrdup(name);
        hi.count = 1;
        hi.addrs = static_cast<in_addr*>(xmalloc(sizeof(in_addr)));
        hi.addrs[0].s_addr = a;
        return hi;
    }
    struct hostent* hp = VXK_GPL_Gethostbyname(name, AF_INET, nullptr);
    if (hp && hp->h_addr_list && hp->h_addr_list[0]) {
        // Checked before the copy below, which takes exactly 4 bytes from each address.
        if (hp->h_addrtype != AF_INET || hp->h_length != 4) {
            print_stdout_line("traceroute: bad host '%s' \n", name);
            bad_host(name);
        }
        int n = 0;
        while (hp->h_addr_list[n])
            ++n;
        // The resolver's hostent is static and overwritten by its next call, so name and addresses
        // are copied. The target's result therefore survives the later lookup of the -s source.
        hi.name = xstrdup(hp->h_name ? hp->h_name : name);
        hi.count = n;
        hi.addrs = static_cast<in_addr*>(xmalloc(sizeof(in_addr) * size_t(n)));
        for (int i = 0; i < n; ++i)
            memcpy(&hi.addrs[i], hp->h_addr_list[i], sizeof(in_addr));
        return hi;
    }
    if constexpr (!kx_legacy) {
        print_stdout_line("traceroute: bad host '%s' \n", name);
        // Gateways and the source pass false here, so a name of theirs without an IPv4 address
        // ends in bad_host.
        if (handoff) {
            hp = VXK_GPL_Gethostbyname(name, AF_INET6, nullptr);
            if (hp && hp->h_addrtype == AF_INET6 && hp->h_addr_list && hp->h_addr_list[0])
                handoff_to_traceroute6(name);
        }
    }
    bad_host(name);
}

void traceroute_free_host_info(host_info* hi)
{
    // Works on an empty host_info too, because free accepts null, and the reset afterwards makes a
    // second call harmless. The main function relies on this when -s was not given.
    free(hi->name);
    free(hi->addrs);
    *hi = host_info{};
}

// Called at the start of each TTL, so that a hop's record cannot carry a name, error code or time
// from the hop before.
void traceroute_reset_hop()
{
    traceroute_state& g = G();
    g.hop_host[0] = '\0';
    g.hop_host_addr[0] = '\0';
    g.hop_error = 0;
    g.hop_times[0] = g.hop_times[1] = g.hop_times[2] = 0;
}

// A growing text, for the result file built in memory.
struct text_buf {
    // Stays null until the first add. After that the text is terminated at p[len], and whoever
    // holds the buffer must free p.
    char* p = nullptr;
    size_t len = 0;
    size_t cap = 0;

    void add(const char* s, size_t n)
    {
        // The 1 is room for the terminator. Growing to twice the need keeps reallocations rare: a
        // first add of 5 bytes allocates 12.
        if (len + n + 1 > cap) {
            cap = (len + n + 1) * 2;
            p = static_cast<char*>(xrealloc(p, cap));
        }
        memcpy(p + len, s, n);
        len += n;
        p[len] = '\0';
    }
    void addf(const char* fmt, ...) KX_PRINTF(2, 3)
    {
        char line[200];
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(line, sizeof line, fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted, not what it stored, so a line over 199
        // characters is cut to 199. The host names in the result file go through add and are not
        // limited by this.
        if (n > 0)
            add(line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1);
    }
};

// The older result file, or null (with *size 0) when there is none.
char* read_old_stats(size_t* size)
{
    *size = 0;
    kx::unique_fd fd{open(stats_path, O_RDONLY | O_NOCTTY)};
    if (!fd)
        return nullptr;
    text_buf b;
    char chunk[4096];
    ssize_t n;
    // The limit is tested before each read, so the text can pass it by less than one chunk.
    while (b.len < stats_read_limit && (n = safe_read(fd.get(), chunk, sizeof chunk)) > 0)
        b.add(chunk, size_t(n));
    // Trimming back to the last newline may leave nothing if the text has none; the buffer is then
    // still returned, with size 0, and must be freed.
    if (b.len >= stats_read_limit) {
        // Only whole lines of a file cut at the limit.
        while (b.len > 0 && b.p[b.len - 1] != '\n')
            --b.len;
    }
    *size = b.len;
    return b.p;
}

// The line at *pos (up to and without its "\n"); false at the end.
bool next_line(const char* text, size_t size, size_t* pos, std::string_view* line)
{
    if (*pos >= size)
        return false;
    const char* start = text + *pos;
    // memchr is bounded by what is left, so the last line may lack its newline. In that case *pos
    // ends exactly at size and the next call returns false.
    const char* nl = static_cast<const char*>(memchr(start, '\n', size - *pos));
    size_t n = nl ? size_t(nl - start) : size - *pos;
    *line = std::string_view(start, n);
    *pos += n + (nl ? 1 : 0);
    return true;
}

// The count after "RouteHopsNumber:" in line, 0 when there is none; a
// negative count is 0, a huge one saturates.
long hop_count_of(std::string_view line)
{
    constexpr std::string_view key = "RouteHopsNumber:";
    size_t at = line.find(key);
    if (at == std::string_view::npos)
        return 0;
    line.remove_prefix(at + key.size());
    size_t i = 0;
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < line.size() && (line[i] == '-' || line[i] == '+'))
        negative = line[i++] == '-';
    long n = 0;
    // Digits past 100000000 are ignored instead of multiplied in, so n stays at or below
    // 1000000009, which fits a 32-bit long. "RouteHopsNumber: 12" gives 12 and
    // "RouteHopsNumber:-3" gives 0.
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        n = n > 100000000 ? n : n * 10 + (line[i] - '0');
    return negative ? 0 : n;
}

// Rewrites the result file: status ttl (0 in the final record), the
// response time so far, the hop records of the older file that are really
// there, and, for a hop just finished, its own record. The new content is
// written to the temporary name and renamed over the old file, so that a
// reader polling it always finds a whole record.
void traceroute_write_stats(int ttl, int probes)
{
    traceroute_state& g = G();
    size_t old_size;
    char* old = read_old_stats(&old_size);
    kx::scope_exit free_old([&] { free(old); });

    // The hop records of the older file: those after its third line, as
    // many whole five-line records as it says and has. A file whose third
    // line is not the count is not a result file and contributes nothing.
    long records = 0;
    size_t records_start = 0, records_end = 0;
    if (old) {
        size_t pos = 0;
        std::string_view line;
        int header = 0;
        while (header < 3 && next_line(old, old_size, &pos, &line))
            ++header;
        if (header == 3 && line.find("RouteHopsNumber") != std::string_view::npos) {
            long wanted = hop_count_of(line);
            records_start = records_end = pos;
            long lines = 0;
            while (records < wanted && next_line(old, old_size, &pos, &line)) {
                if (++lines % 5 == 0) {
                    ++records;
                    records_end = pos;
                }
            }
        }
    }

    text_buf b;
    b.addf("%d\n", ttl);
    b.addf("ResponseTime: %lu ms\n", (unsigned long)g.response_time);
    // Counts the records copied below plus the one about to be added, so the header matches the
    // content even when the old header was wrong. With two old records and a finished hop it says
    // 3; in the final record (ttl 0) it says 2.
    b.addf("RouteHopsNumber:%ld\n", records + (ttl != 0 ? 1 : 0));
    if (records_end > records_start) {
        b.add(old + records_start, records_end - records_start);
        // The last old record may have ended at the end of the file without a newline; without
        // this the next "hop:" would join its last line.
        if (old[records_end - 1] != '\n')
            b.add("\n", 1);
    }
    if (ttl != 0) {
        b.addf("hop: %d\n", ttl);
        b.add("HopHost: ", 9);
        b.add(g.hop_host, strlen(g.hop_host));
        b.add("\n", 1);
        b.add("HopHostAddress: ", 16);
        b.add(g.hop_host_addr, strlen(g.hop_host_addr));
        b.add("\n", 1);
        b.addf("HopErrorCode: %lu\n", (unsigned long)g.hop_error);
        // Keeps the index within hop_times: -q 5 still lists three times, -q 2 lists two.
        int n = probes < 1 ? 1 : probes > 3 ? 3 : probes;
        b.addf("HopRTTimes: %lu", (unsigned long)g.hop_times[0]);
        for (int i = 1; i < n; ++i)
            b.addf(",%lu", (unsigned long)g.hop_times[i]);
        b.add("\n", 1);
    }
    kx::scope_exit free_new([&] { free(b.p); });

    // O_EXCL refuses a name that already exists, so a leftover of an interrupted run must go
    // first. The file written is therefore one created by this call.
    unlink(stats_tmp_path);
    kx::unique_fd fd{open(stats_tmp_path, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, 0666)};
    if (!fd)
        return; // result-file problems are silent
    bool ok = full_write(fd.get(), b.p, b.len) == ssize_t(b.len);
    // close comes first in the expression so that it runs even after a failed write; release keeps
    // the owner from closing the descriptor again. A late write error reported by close also
    // prevents the rename.
    ok = close(fd.release()) == 0 && ok;
    // On any failure the previous result file stays in place and only the temporary one is
    // removed.
    if (!ok || rename(stats_tmp_path, stats_path) < 0)
        unlink(stats_tmp_path);
}

void write_pid_file()
{
    kx::unique_fd fd{open(pid_path, O_WRONLY | O_CREAT | O_TRUNC | O_NOCTTY, 0666)};
    if (!fd)
        return;
    char line[16];
    int n = snprintf(line, sizeof line, "%d\n", int(getpid()));
    (void)full_write(fd.get(), line, size_t(n));
}

// The interfaces that are up, with their IPv4 addresses.
if_entry* traceroute_interfaces(int* count)
{
    kx::unique_fd fd{xsocket(AF_INET, SOCK_DGRAM, 0)};
    char* buf = static_cast<char*>(xzalloc(ifconf_size));
    struct ifconf ifc{};
    ifc.ifc_len = ifconf_size;
    ifc.ifc_buf = buf;
    if (ioctl(fd.get(), SIOCGIFCONF, &ifc) < 0) {
        if (errno == EINVAL)
            kx_error_msg_and_die("SIOCGIFCONF: ifreq struct too small (%u bytes)", unsigned(ifconf_size));
        kx_simple_perror_msg_and_die("SIOCGIFCONF");
    }
    // Guarantees at least one entry, so the list below has a nonzero size.
    if (ifc.ifc_len < int(sizeof(struct ifreq)))
        kx_error_msg_and_die("SIOCGIFCONF: ifreq struct too small (%u bytes)", unsigned(ifconf_size));
    int entries = ifc.ifc_len / int(sizeof(struct ifreq));
    if_entry* list = static_cast<if_entry*>(xzalloc(sizeof(if_entry) * size_t(entries)));
    int n = 0;
    for (int i = 0; i < entries; ++i) {
        struct ifreq ifr;
        memcpy(&ifr, buf + size_t(i) * sizeof(struct ifreq), sizeof ifr);
        char name[IFNAMSIZ + 1];
        memcpy(name, ifr.ifr_name, IFNAMSIZ);
        name[IFNAMSIZ] = '\0';
        if (ioctl(fd.get(), SIOCGIFFLAGS, &ifr) < 0) {
            // The interface went away between the listing and this query, so it is skipped rather
            // than ending the run.
            if (errno == ENXIO)
                continue;
            kx_perror_msg_and_die("SIOCGIFFLAGS: %.*s", IFNAMSIZ, name);
        }
        if (!(ifr.ifr_flags & IFF_UP))
            continue;
        // The flags and the address share a union in ifreq, so the flags query has overwritten the
        // address from the listing. It is therefore asked for again, with the name put back as the
        // key.
        memcpy(ifr.ifr_name, name, IFNAMSIZ);
        if (ioctl(fd.get(), SIOCGIFADDR, &ifr) < 0)
            kx_perror_msg_and_die("SIOCGIFADDR: %s", name);
        sockaddr_in sin;
        memcpy(&sin, &ifr.ifr_addr, sizeof sin);
        list[n].addr = sin.sin_addr;
        memcpy(list[n].name, name, sizeof name);
        ++n;
    }
    free(buf);
    *count = n;
    return list;
}

// The current IPv4 address of device (asked twice), or false.
bool interface_address_now(const char* device, in_addr* addr)
{
    kx::unique_fd fd{xsocket(AF_INET, SOCK_STREAM, 0)};
    struct ifreq ifr{};
    safe_strncpy(ifr.ifr_name, device, sizeof ifr.ifr_name);
    // The second request runs only if the first fails; the error is reported once, after both.
    if (ioctl(fd.get(), SIOCGIFADDR, &ifr) < 0 && ioctl(fd.get(), SIOCGIFADDR, &ifr) < 0) {
        kx_simple_perror_msg("ioctl(SIOCGIFADDR)");
        return false;
    }
    sockaddr_in sin;
    memcpy(&sin, &ifr.ifr_addr, sizeof sin);
    if (sin.sin_family != AF_INET)
        return false;
    *addr = sin.sin_addr;
    return true;
}

// The source the kernel gives a packet to the destination (for the UDP
// checksum of probes whose source field is left zero).
in_addr kernel_source_for(const sockaddr_in& dest)
{
    in_addr none{};
    kx::unique_fd fd{socket(AF_INET, SOCK_DGRAM, 0)};
    if (!fd)
        return none;
    sockaddr_in to = dest;
    to.sin_port = htons(1025);
    // Connecting a UDP socket sends nothing. It makes the kernel pick a route and a local address,
    // which getsockname then reads; the port merely has to be some nonzero number. The zero
    // address is returned when any step fails.
    if (connect(fd.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) < 0)
        return none;
    sockaddr_in me{};
    socklen_t len = sizeof me;
    if (getsockname(fd.get(), reinterpret_cast<sockaddr*>(&me), &len) < 0)
        return none;
    return me.sin_addr;
}

void dump_probe(const uint8_t* p, int len)
{
    printf("[ %d bytes", len);
    int i = 0;
    // Prints two bytes as one word, eight words to a line; an odd last byte follows as two digits.
    // A 38-byte probe gives two full lines and one of three words.
    for (; i + 1 < len; i += 2) {
        if (i % 16 == 0)
            printf("\n\t");
        printf(" %04x", unsigned(p[i]) << 8 | p[i + 1]);
    }
    if (i < len) {
        if (i % 16 == 0)
            printf("\n\t");
        printf(" %02x", p[i]);
    }
    printf("]");
}

// Patches the changing fields into the prepared packet and sends it. The order matters: the data
// bytes must be in place before the transport checksum is taken over them, and each checksum field
// must be zero while it is summed.
void send_probe(int seq, int ttl, bool icmp)
{
    traceroute_state& g = G();
    uint8_t* ip = g.outpacket;
    ip[8] = uint8_t(ttl);
    // The IP identification also changes with seq, so successive probes differ in their IP header
    // as well.
    put16(ip + 4, uint16_t(g.ident + seq));
    put16(ip + 10, 0);
    if (g.doipcksum) {
        uint16_t sum = traceroute_checksum(ip, size_t(ip_header + g.optlen));
        put16(ip + 10, sum ? sum : 0xffff);
    }
    g.outdata[0] = uint8_t(seq);
    g.outdata[1] = uint8_t(ttl);
    int translen = g.packlen - ip_header - g.optlen;
    if (icmp) {
        put16(g.outicmp + 6, uint16_t(seq));
        // Computed for ICMP probes even with -x, which affects just the IP and UDP checksums.
        put16(g.outicmp + 2, 0);
        put16(g.outicmp + 2, traceroute_checksum(g.outicmp, size_t(translen)));
    } else {
        // The destination port carries the sequence: with the default base 33434, probe 1 goes to
        // 33435. The same sum, cut to 16 bits, is what main later asks trace4_match to find.
        put16(g.outudp + 2, uint16_t(g.port + seq));
        put16(g.outudp + 6, 0);
        if (g.doipcksum) {
            // The pseudo-header is summed but not sent: source, destination, a zero byte, the
            // protocol and the UDP length. Its 12 bytes are even, as chaining checksum_add
            // requires.
            uint8_t pseudo[12];
            memcpy(pseudo, &g.checksum_source, 4);
            memcpy(pseudo + 4, &sin_of(g.dest).sin_addr, 4);
            pseudo[8] = 0;
            pseudo[9] = IPPROTO_UDP;
            put16(pseudo + 10, uint16_t(translen));
            uint32_t sum = checksum_add(0, pseudo, sizeof pseudo);
            uint16_t c = checksum_fold(checksum_add(sum, g.outudp, size_t(translen)));
            // In UDP a zero checksum means that none was computed, so a result of 0 is sent as
            // 0xffff, its equal in one's-complement arithmetic. With -x the field really stays
            // zero.
            put16(g.outudp + 6, c ? c : 0xffff);
        }
    }
    if (option_mask32 & opt_v)
        dump_probe(g.outpacket, g.packlen);
    ssize_t n = xsendto(g.sndsock, g.outpacket, size_t(g.packlen),
                        reinterpret_cast<const sockaddr*>(&g.dest), sizeof g.dest);
    if (n != g.packlen)
        kx_info_msg("wrote %s %d chars, ret=%d", g.hostname, g.packlen, int(n));
}

const char* dotted(in_addr a, char* buf)
{
    return inet_ntop(AF_INET, &a, buf, INET_ADDRSTRLEN);
}

// The table is indexed by type and covers 0 to 18; 19 and above yield the fallback text.
const char* icmp_type_name(int type)
{
    static constexpr const char* names[] = {
        "Echo Reply",   "ICMP 1",         "ICMP 2",    "Dest Unreachable", "Source Quench",
        "Redirect",     "ICMP 6",         "ICMP 7",    "Echo",             "Router Advert",
        "Router Solicit", "Time Exceeded", "Param Problem", "Timestamp",  "Timestamp Reply",
        "Info Request", "Info Reply",     "Mask Request", "Mask Reply"};
    if (type >= 0 && type < int(sizeof names / sizeof names[0]))
        return names[type];
    return "OUT-OF-RANGE";
}

void describe_other(const uint8_t* p, int cc, const kx::trace4_reply& r, in_addr from)
{
    char a[INET_ADDRSTRLEN], b[INET_ADDRSTRLEN];
    in_addr to;
    // Offset 16 is the destination address in the IP header. The bytes are there because this runs
    // for the outcome "other", which needs a full IP header and 8 ICMP bytes.
    memcpy(&to, p + 16, sizeof to);
    printf("\n%d bytes from %s to %s: icmp type %d (%s) code %d\n", cc, dotted(from, a),
           dotted(to, b), r.type, icmp_type_name(r.type), r.code);
    // Dumps the ICMP part in whole 32-bit words, numbered from its start; one to three bytes left
    // at the end are not printed.
    for (int i = r.hlen; i + 4 <= cc; i += 4) {
        uint32_t w;
        memcpy(&w, p + i, sizeof w);
        printf("%2d: x%8.8x\n", i - r.hlen, unsigned(ntohl(w)));
    }
}

enum class wait_result : uint8_t { none, reply };

// Waits for the reply to probe seq within the time left of the wait; other
// datagrams (another program's ICMP) are passed over.
wait_result wait_for_reply(const kx::trace4_probe& probe, const struct timespec& deadline,
                           kx::trace4_reply* reply, sockaddr_in* from, int* cc_out)
{
    traceroute_state& g = G();
    for (;;) {
        // The remaining time is computed anew on each pass from a fixed deadline, so a stream of
        // unrelated ICMP cannot prolong the wait. Once the deadline has passed, poll gets 0, still
        // picks up a datagram already queued, and otherwise returns at once.
        long left = kx::ms_until(deadline);
        struct pollfd pfd = {g.rcvsock, POLLIN, 0};
        int r = poll(&pfd, 1, int(left));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return wait_result::none;
        socklen_t fromlen = sizeof *from;
        ssize_t cc = recvfrom(g.rcvsock, g.packet, sizeof g.packet, 0,
                              reinterpret_cast<sockaddr*>(from), &fromlen);
        if (cc == 0)
            return wait_result::none;
        // A failed receive is not treated as an answer; the loop goes on within the same deadline.
        if (cc < 0)
            continue;
        *reply = kx::trace4_match(g.packet, size_t(cc), probe);
        *cc_out = int(cc);
        switch (reply->outcome) {
        case kx::trace4_outcome::too_short:
            if (option_mask32 & opt_v) {
                char a[INET_ADDRSTRLEN];
                printf("packet too short (%d bytes) from %s\n", int(cc), dotted(from->sin_addr, a));
            }
            continue;
        case kx::trace4_outcome::other:
            if (option_mask32 & opt_v)
                describe_other(g.packet, int(cc), *reply, from->sin_addr);
            // Inside the switch, continue applies to the surrounding loop: the datagram is dropped
            // and the wait goes on. The three outcomes below are the ones that end it with a
            // reply.
            continue;
        case kx::trace4_outcome::time_exceeded:
        case kx::trace4_outcome::unreachable:
        case kx::trace4_outcome::echo_reply:
            return wait_result::reply;
        }
    }
}

// Prints who answered and stores the same for the hop's record. Must run before the next wait,
// because reply points into the shared receive buffer.
void print_sender(in_addr from, int cc, const uint8_t* reply)
{
    traceroute_state& g = G();
    char num[INET_ADDRSTRLEN];
    dotted(from, num);
    safe_strncpy(g.hop_host_addr, num, sizeof g.hop_host_addr);
    // With -n no name is looked up and hop_host is left as it was; the numeric address is stored
    // either way.
    if (option_mask32 & opt_n) {
        printf(" %s", num);
    } else {
        char* name = nullptr;
        if (from.s_addr != 0) {
            sockaddr_in sin{};
            sin.sin_family = AF_INET;
            sin.sin_addr = from;
            name = xmalloc_sockaddr2host_noport(reinterpret_cast<const sockaddr*>(&sin));
        }
        // Without a name the numeric form is shown in its place, so the line then reads "address
        // (address)".
        const char* shown = name ? name : num;
        printf(" %s (%s)", shown, num);
        safe_strncpy(g.hop_host, shown, sizeof g.hop_host);
        free(name);
    }
    if (option_mask32 & opt_v) {
        char a[INET_ADDRSTRLEN];
        in_addr to;
        memcpy(&to, reply + 16, sizeof to);
        printf(" %d bytes to %s", cc, dotted(to, a));
    }
}

} // namespace

int traceroute_main(int argc, char** argv)
{
    // Sets ptr_to_globals, which G() dereferences, so nothing that uses G() may be called above
    // this. The block starts zeroed, and the code relies on that for the null pointers, the zero
    // source and stats being off.
    traceroute_state& g = *static_cast<traceroute_state*>(ptr_to_globals =
                                                               xzalloc(sizeof(traceroute_state)));
    g.optlen = 0;
    g.minpacket = ip_header + transport_header + probe_data;
    g.maxpacket = max_packet;
    // Setting the top bit puts the value at 32768 or above, so as a UDP source port it stays clear
    // of the low ports. Process 1234 (0x04d2) gives 0x84d2.
    g.ident = uint16_t(getpid() | 0x8000);
    g.port = 33434;
    g.waittime = 5000;
    g.doipcksum = 1;

    char* tos_str = nullptr;
    char* device = nullptr;
    char* max_ttl_str = nullptr;
    char* port_str = nullptr;
    char* nprobes_str = nullptr;
    char* source = nullptr;
    char* wait_str = nullptr;
    char* pause_str = nullptr;
    char* first_ttl_str = nullptr;
    llist* gateway_names = nullptr;
    opt_complementary = "x-x:g::";
    // The pointers must follow the order of the letters that take an argument: t, i, m, p, q, s,
    // w, z, f, g. The -g names are gathered in a list, the others are single strings.
    uint32_t op = getopt32(argv, traceroute_options, &tos_str, &device, &max_ttl_str, &port_str,
                           &nprobes_str, &source, &wait_str, &pause_str, &first_ttl_str,
                           &gateway_names);
    int nargs = argc - optind;
    if (nargs < 1 || nargs > 2)
        kx_show_usage();

    int tos = 0, max_ttl = 30, nprobes = 3, pausemsecs = 0, first_ttl = 1;
    if (op & opt_x) {
        g.doipcksum = 0;
        kx_error_msg("warning: ip checksums disabled");
    }
    if (op & opt_t)
        tos = int(xatoul_range(tos_str, 0, 255));
    if (op & opt_m)
        max_ttl = int(xatoul_range(max_ttl_str, 1, 255));
    if (op & opt_p)
        g.port = xatou16(port_str);
    if (op & opt_q)
        nprobes = int(xatoul_range(nprobes_str, 1, kx::long_max));
    // Tests the real user, not the effective one, so an ordinary user is refused even when the
    // program runs with raised rights.
    if ((op & opt_s) && getuid() != 0)
        kx_error_msg_and_die("-s %s: permission denied", source);
    if (op & opt_w) {
        // The older firmware counts the wait in seconds.
        g.waittime = int(xatoul_range(wait_str, 2, 86400));
        if constexpr (kx_legacy)
            g.waittime *= 1000;
    }
    if (op & opt_z)
        pausemsecs = int(xatoul_range(pause_str, 0, 3600000));
    if (op & opt_f)
        first_ttl = int(xatoul_range(first_ttl_str, 1, 255));
    // Done before the name lookups, so the pid file is already there while the program may be
    // waiting for the resolver.
    if (op & opt_D) {
        write_pid_file();
        g.stats = true;
    }
    int ngateways = 0;
    if (op & opt_g) {
        for (llist* l = gateway_names; l; l = l->next) {
            if (ngateways >= max_gateways)
                kx_error_msg_and_die("no more than %d gateways", max_gateways);
            host_info hi = traceroute_host_info(l->item, false);
            // Just the first address of a gateway is used, and the copy is made before the list is
            // freed.
            g.gateways[ngateways++] = hi.addrs[0];
            traceroute_free_host_info(&hi);
        }
        g.optlen = 4 * (ngateways + 1);
    }

    // Without this check the hop loop would run zero times and the program would end as if it had
    // traced something.
    if (first_ttl > max_ttl)
        kx_error_msg_and_die("first ttl (%d) may not be greater than max ttl (%d)", first_ttl, max_ttl);

    // Repeated here because the option length is known only now; without -g it gives 20 + 8 + 10 =
    // 38 again. A size given as second argument may not go below this, so the two data bytes that
    // send_probe writes have room.
    g.minpacket = g.optlen + ip_header + transport_header + probe_data;
    g.packlen = g.minpacket;
    if (nargs == 2)
        g.packlen = int(xatoul_range(argv[optind + 1], kx::ulong_t(g.minpacket), kx::ulong_t(g.maxpacket)));

    // The target.
    {
        host_info hi = traceroute_host_info(argv[optind], true);
        sockaddr_in& to = sin_of(g.dest);
        to.sin_family = AF_INET;
        to.sin_addr = hi.addrs[0];
        if (hi.count > 1) {
            char a[INET_ADDRSTRLEN];
            kx_error_msg("warning: %s has multiple addresses; using %s", hi.name, dotted(to.sin_addr, a));
        }
        // The state takes over the name, so only the address array is freed here; calling
        // traceroute_free_host_info would leave hostname dangling.
        g.hostname = hi.name;
        free(hi.addrs);
    }

    kx_sanitize_stdio();
    int on = 1;
    // Raw sockets need privileges, so both are opened before the user and group are changed below.
    g.rcvsock = xsocket(AF_INET, SOCK_RAW, IPPROTO_ICMP);
    if (op & opt_r)
        (void)setsockopt(g.rcvsock, SOL_SOCKET, SO_DONTROUTE, &on, sizeof on);

    g.sndsock = xsocket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (ngateways > 0) {
        // A loose source route: a no-operation byte to align it, then the
        // option with the gateways and the destination.
        g.gateways[ngateways] = sin_of(g.dest).sin_addr;
        uint8_t optbuf[4 + 4 * (max_gateways + 1)];
        optbuf[0] = 1;
        optbuf[1] = 0x83;
        // The option's length counts its type, length and pointer bytes plus the addresses: one
        // gateway gives 4 * 2 + 3 = 11. With the no-operation byte in front that is 12, a multiple
        // of four. The pointer value 4 marks the first address.
        optbuf[2] = uint8_t(4 * (ngateways + 1) + 3);
        optbuf[3] = 4;
        memcpy(optbuf + 4, g.gateways, size_t(4 * (ngateways + 1)));
        if (setsockopt(g.sndsock, IPPROTO_IP, IP_OPTIONS, optbuf, socklen_t(4 * (ngateways + 1) + 4)) < 0)
            kx_simple_perror_msg_and_die("IP_OPTIONS");
    }
    if (setsockopt(g.sndsock, SOL_SOCKET, SO_SNDBUF, &g.packlen, sizeof g.packlen) < 0)
        kx_simple_perror_msg_and_die("SO_SNDBUF");
    // The probes bring their own IP header, so the kernel must not add one. A system that does not
    // know the option is tolerated, because an IPPROTO_RAW socket on Linux already implies it.
    if (setsockopt(g.sndsock, IPPROTO_IP, IP_HDRINCL, &on, sizeof on) < 0 && errno != ENOPROTOOPT)
        kx_simple_perror_msg_and_die("IP_HDRINCL");
    if (op & opt_r)
        (void)setsockopt(g.sndsock, SOL_SOCKET, SO_DONTROUTE, &on, sizeof on);

    // The group goes first: once the user id has been given up, the process may no longer be
    // allowed to change its group.
    xsetgid(getgid());
    xsetuid(getuid());

    // The probe's fixed fields.
    bool icmp = (op & opt_I) != 0;
    g.outpacket = static_cast<uint8_t*>(xzalloc(size_t(g.packlen)));
    uint8_t* ip = g.outpacket;
    // Version 4 and a header of five 32-bit words, 20 bytes. The fields set from here on stay the
    // same for the whole run; send_probe fills in identification, TTL, checksums, sequence and
    // data.
    ip[0] = 0x45;
    ip[1] = uint8_t(tos);
    put16(ip + 2, uint16_t(g.packlen));
    // 0x4000 is the don't-fragment bit. With -F a link too small for the packet answers with code
    // 4, shown below as !F and the MTU.
    put16(ip + 6, (op & opt_F) ? 0x4000 : 0);
    ip[9] = icmp ? IPPROTO_ICMP : IPPROTO_UDP;
    memcpy(ip + 16, &sin_of(g.dest).sin_addr, 4);
    g.outdata = ip + ip_header + transport_header;
    if (icmp) {
        g.outicmp = ip + ip_header;
        g.outicmp[0] = 8; // echo request
        g.outicmp[1] = 0;
        put16(g.outicmp + 4, g.ident);
    } else {
        g.outudp = ip + ip_header;
        put16(g.outudp, g.ident);
        put16(g.outudp + 4, uint16_t(g.packlen - ip_header - g.optlen));
    }

    int nif;
    if_entry* ifs = traceroute_interfaces(&nif);
    if (nif == 0) {
        print_stdout_line("traceroute: can't find any network interfaces \n");
        kx_error_msg_and_die("can't find any network interfaces");
    }
    // Points into ifs, so the list may be freed only after the last use of chosen.
    const if_entry* chosen = nullptr;
    if (op & opt_i) {
        // strncmp stops after IFNAMSIZ bytes, so the length test is needed to keep a longer
        // argument from matching an interface by its first 16 characters.
        for (int i = 0; i < nif && !chosen; ++i)
            if (strncmp(ifs[i].name, device, IFNAMSIZ) == 0 && strlen(device) <= IFNAMSIZ)
                chosen = &ifs[i];
        if (!chosen) {
            print_stdout_line("traceroute: can't find interface %s \n", device);
            kx_error_msg_and_die("can't find interface %s", device);
        }
    }

    // The source address.
    sockaddr_in& from = sin_of(g.source);
    from.sin_family = AF_INET;
    host_info src{};
    if (op & opt_s) {
        src = traceroute_host_info(source, false);
        if (!chosen) {
            from.sin_addr = src.addrs[0];
            if (src.count > 1) {
                char a[INET_ADDRSTRLEN];
                kx_error_msg("warning: %s has multiple addresses; using %s", src.name,
                             dotted(from.sin_addr, a));
            }
        } else {
            // With both -s and -i the interface's own address must be among those of the given
            // name; any position in the list will do.
            bool found = false;
            for (int i = 0; i < src.count; ++i)
                found = found || src.addrs[i].s_addr == chosen->addr.s_addr;
            if (!found)
                kx_error_msg_and_die("%s is not on interface %s", source, device);
            from.sin_addr = chosen->addr;
        }
    } else if (chosen) {
        from.sin_addr = chosen->addr;
    }
    if (chosen) {
        if constexpr (kx_legacy) {
            if (setsockopt(g.sndsock, SOL_SOCKET, SO_BINDTODEVICE, device, socklen_t(strlen(device) + 1)) < 0)
                kx_simple_perror_msg_and_die("SO_BINDTODEVICE");
        } else {
            // The interface may have changed its address since it was listed.
            in_addr now;
            // The fresh address replaces the listed one, even one just checked against -s, and the
            // socket is bound to it. If it cannot be read, the source falls back to zero and the
            // kernel chooses.
            if (interface_address_now(device, &now)) {
                from.sin_addr = now;
                xbind(g.sndsock, reinterpret_cast<const sockaddr*>(&from), sizeof from);
            } else {
                from.sin_addr.s_addr = 0;
            }
        }
    }
    // Copied into the packet only now that the source is final. The checksum needs the address
    // that will really be on the wire, so for a zero source the kernel's choice is asked for.
    memcpy(ip + 12, &from.sin_addr, 4);
    g.checksum_source = from.sin_addr.s_addr ? from.sin_addr : kernel_source_for(sin_of(g.dest));
    free(ifs);

    {
        char a[INET_ADDRSTRLEN];
        printf("traceroute to %s (%s)", g.hostname, dotted(sin_of(g.dest).sin_addr, a));
        if (op & opt_s)
            printf(" from %s", src.name);
        printf(", %d hops max, %d byte packets\n", max_ttl, g.packlen);
        fflush(stdout);
    }
    // Waits until the heading is printed, because that uses src.name.
    traceroute_free_host_info(&src);

    g.response_time = 0;
    // Rises over the whole run and is not reset per hop, so a late answer to an earlier probe does
    // not match the current one. With three probes per hop, TTL 3 uses 7 to 9, that is ports 33441
    // to 33443 by default.
    int seq = 0;
    for (int ttl = first_ttl; ttl <= max_ttl; ++ttl) {
        traceroute_reset_hop();
        printf("%2d ", ttl);
        in_addr last{};
        bool answered = false;
        bool got_there = false;
        int unreachable = 0;
        int probe = 0;
        for (; probe < nprobes; ++probe) {
            // The pause separates probes of one hop; the first probe of each TTL goes out without
            // it.
            if (probe > 0 && pausemsecs > 0)
                usleep(useconds_t(pausemsecs) * 1000);
            ++seq;
            // Taken before the send, so the round-trip time includes building and sending the
            // packet. The deadline is set after it, so the reply still gets the whole wait.
            uint64_t t1 = monotonic_us();
            send_probe(seq, ttl, icmp);
            struct timespec deadline;
            clock_gettime(CLOCK_MONOTONIC, &deadline);
            deadline.tv_sec += g.waittime / 1000;
            deadline.tv_nsec += long(g.waittime % 1000) * 1000000;
            // tv_nsec must stay below one second. A wait of 2500 ms adds 2 s and 500000000 ns;
            // starting at 700000000 ns that makes 1200000000, which becomes one more second and
            // 200000000 ns.
            if (deadline.tv_nsec >= 1000000000) {
                deadline.tv_sec += 1;
                deadline.tv_nsec -= 1000000000;
            }
            // Sequence and port are cut to 16 bits just as send_probe writes them, so matching
            // still works after seq passes 65535.
            kx::trace4_probe want{g.ident, uint16_t(seq), uint16_t(g.port + seq), icmp};
            kx::trace4_reply r{};
            sockaddr_in sender{};
            int cc = 0;
            if (wait_for_reply(want, deadline, &r, &sender, &cc) == wait_result::none) {
                printf(" *");
                g.response_time += kx::ulong_t(g.waittime);
                safe_strncpy(g.hop_host, "*", sizeof g.hop_host);
                safe_strncpy(g.hop_host_addr, "*", sizeof g.hop_host_addr);
                fflush(stdout);
                // Goes on to the next probe; the hop's time entry for this one stays 0 from the
                // reset.
                continue;
            }
            uint64_t t2 = monotonic_us();
            // The sender is printed for the first answer of a hop and again when another router
            // answers; repeated answers from the same address add just their time. The flag is
            // needed because last starts as the zero address.
            if (!answered || sender.sin_addr.s_addr != last.s_addr) {
                print_sender(sender.sin_addr, cc, g.packet);
                last = sender.sin_addr;
                answered = true;
            }
            // Microseconds are shown as milliseconds with three decimals: 12345 prints as 12.345
            // ms, while the result file gets 12.
            auto us = unsigned(t2 - t1);
            printf("  %u.%03u ms", us / 1000, us % 1000);
            g.response_time += us / 1000;
            if (probe < 3)
                g.hop_times[probe] = us / 1000;
            if (op & opt_l)
                printf(" (%d)", r.ttl);
            g.pmtu = r.pmtu;
            switch (r.outcome) {
            case kx::trace4_outcome::echo_reply:
                // The reply arrived with its TTL used up or nearly so, which the mark points out;
                // the same test follows for port unreachable.
                if (r.ttl <= 1)
                    printf(" !");
                got_there = true;
                break;
            case kx::trace4_outcome::time_exceeded:
            case kx::trace4_outcome::too_short:
            case kx::trace4_outcome::other:
                break;
            case kx::trace4_outcome::unreachable:
                // The last unreachable reply of the hop decides the code in its record.
                g.hop_error = r.code;
                switch (r.code) {
                case 0: printf(" !N"); break;
                case 1: printf(" !H"); break;
                // Protocol and port unreachable come from a host that received the probe, so they
                // count as arrival; code 3 is the normal end of a UDP trace.
                case 2: printf(" !P"); got_there = true; break;
                case 3:
                    if (r.ttl <= 1)
                        printf(" !");
                    got_there = true;
                    break;
                case 4: printf(" !F-%d", g.pmtu); break;
                case 5: printf(" !S"); break;
                case 6:
                case 7: printf(" !U"); break;
                case 8: printf(" !I"); break;
                case 9:
                case 13: printf(" !A"); break;
                case 10:
                case 15: printf(" !C"); break;
                case 11:
                case 12: printf(" !T"); break;
                case 14: printf(" !V"); break;
                default: printf(" !<%d>", r.code); break;
                }
                // Counts the answers that mean the path is blocked; the two arrival codes are left
                // out because got_there covers them.
                if (r.code != 2 && r.code != 3)
                    ++unreachable;
                break;
            }
            fflush(stdout);
        }
        putchar('\n');
        fflush(stdout);
        if (g.stats) {
            // The record is written once the hop's probes are done, so a reader of the result file
            // sees the trace grow by whole hops.
            traceroute_write_stats(ttl, probe);
            usleep(1);
        }
        // One missing answer is forgiven: with three probes, two blocked replies end the trace.
        // The test for more than zero matters with -q 1, where nprobes - 1 is 0 and the first
        // silent hop would otherwise stop it.
        if (got_there || (unreachable > 0 && unreachable >= nprobes - 1))
            break;
    }
    if (g.stats) {
        // Status 0 marks the end and adds no hop; the records written so far are copied over. The
        // pid file goes last, so when it disappears the final result is already in place.
        traceroute_write_stats(0, 0);
        unlink(pid_path);
    }
    return 0;
}
