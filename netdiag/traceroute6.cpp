// The traceroute6 applet: traces the IPv6 path to a host with UDP probes of
// rising hop limit and the ICMPv6 errors they draw. traceroute hands IPv6-only
// names to it with standard output in a result file, so the banner goes to
// standard error and standard output carries the hop lines alone.
#include "core/libkx.h"
#include "netdiag/resolver.h"
#include "netdiag/trace_reply.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/time.h>

namespace {

// Letters followed by a colon take an argument, which getopt leaves in optarg. A letter added here
// also needs a case in the main switch, or it ends in the usage text as -t does.
constexpr char trace6_options[] = "dm:np:q:rs:t:w:vi:g:V";
constexpr int max_payload = 65535;
// Longer ICMPv6 messages are cut to this size by recvfrom, so the length passed on for matching
// never exceeds 512.
constexpr size_t packet_size = 512;

// Distinct bits, so -d and -r can be combined in one options word and applied to both sockets.
enum : int { opt_debug = 0x1, opt_dontroute = 0x10 };

// The state of one run, kept in a zeroed heap block: flags start false and the port and scope
// fields start at 0 without being set.
struct trace6_state {
    int icmp_sock;
    int sndsock;
    // Holds datalen bytes. The first 16 are rewritten for each probe and the rest stay zero.
    uint8_t* sendbuff;
    sockaddr_in6 whereto;
    // Both sockets are bound to this address. Its port stays 0 so that the kernel picks the source
    // port.
    sockaddr_in6 saddr;
    sockaddr_in6 firsthop;
    uint8_t packet[packet_size];
    bool nflag;
    bool verbose;
    int options;
    // The process id, written into each probe and compared on receipt, so that replies drawn by
    // another running traceroute are not taken for ours.
    uint32_t ident;
    const char* hostname;
    int datalen;
    int max_hops;
    int nprobes;
    int waittime; // seconds
    // On the monotonic clock, so setting the system time does not stretch or shorten a wait. It is
    // kept here because one probe's wait can span several calls of trace6_wait_reply.
    struct timespec deadline;
};

// Valid only once traceroute6_main has stored the allocated block in ptr_to_globals.
trace6_state& G()
{
    return *static_cast<trace6_state*>(ptr_to_globals);
}

// One line "text: error text" on standard error, in one write.
void trace6_perror(const char* text)
{
    char line[320];
    // The error text is formatted before stdout is flushed, since the flush may itself change
    // errno.
    int n = snprintf(line, sizeof line, "%s: %s\n", text, strerror(errno));
    // snprintf returns the length it wanted, not what it stored, so a cut message must be clamped
    // or the write would run past the buffer.
    if (n > int(sizeof line) - 1)
        n = int(sizeof line) - 1;
    // Pending hop output goes out first, so that the error appears after it when both streams
    // share a terminal.
    fflush(stdout);
    (void)full_write(STDERR_FILENO, line, size_t(n));
}

[[noreturn]] void trace6_perror_exit(const char* text, int status)
{
    trace6_perror(text);
    exit(status);
}

[[noreturn]] KX_PRINTF(2, 3) void trace6_fail(int status, const char* fmt, ...)
{
    char line[1200];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    if (n > int(sizeof line) - 1)
        n = int(sizeof line) - 1;
    fflush(stdout);
    (void)full_write(STDERR_FILENO, line, size_t(n));
    exit(status);
}

[[noreturn]] void trace6_usage()
{
    trace6_fail(1, "Usage: traceroute6 [-dnrvV] [-m max_ttl] [-p port#] [-q nqueries]\n"
                   "\t[-s src_addr] [-t tos] [-w wait] host [data size]\n");
}

// The option values are read as the platform's atoi reads them.
int trace6_number(const char* text)
{
    return int(kx::strtol32(text, nullptr, 10));
}

// Two tables cover the error types 0 to 4 and the informational types 128 to 132: type 3 gives
// "Time Exceeded in Transit", and 129 becomes index 1, "Echo Request". The range checks keep a
// type taken from the network from indexing outside them.
const char* trace6_type_name(int type)
{
    static constexpr const char* errors[] = {"Error", "Destination Unreachable", "Packet Too Big",
                                             "Time Exceeded in Transit", "Parameter Problem"};
    static constexpr const char* infos[] = {"Echo Reply", "Echo Request", "Membership Query",
                                            "Membership Report", "Membership Reduction"};
    if (type >= 0 && type <= 4)
        return errors[type];
    if (type >= 128 && type <= 132)
        return infos[type - 128];
    return "OUT-OF-RANGE";
}

double trace6_delta_ms(const struct timeval* t1, const struct timeval* t2)
{
    // The microsecond part may be negative and still sums correctly: from 10 s 900000 us to 11 s
    // 100000 us is 1000 - 800 = 200 ms.
    return double(t2->tv_sec - t1->tv_sec) * 1000.0 + double(t2->tv_usec - t1->tv_usec) / 1000.0;
}

// Stores v in network byte order. The memcpy lets p have any alignment.
void put32(uint8_t* p, uint32_t v)
{
    v = htonl(v);
    memcpy(p, &v, sizeof v);
}

// The payload starts with ident, seq, seconds and microseconds, four bytes each. The send time
// travels in the probe and comes back quoted in the ICMPv6 error, so no table of sent probes is
// needed.
void trace6_send_probe(uint32_t seq, int hops)
{
    trace6_state& g = G();
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    put32(g.sendbuff, g.ident);
    put32(g.sendbuff + 4, seq);
    put32(g.sendbuff + 8, uint32_t(tv.tv_sec));
    put32(g.sendbuff + 12, uint32_t(tv.tv_usec));
    // The hop limit belongs to the socket, so it must be set before the send it is meant for.
    if (setsockopt(g.sndsock, IPPROTO_IPV6, IPV6_UNICAST_HOPS, &hops, sizeof hops) < 0)
        trace6_perror_exit("setsockopt", 1);
    ssize_t i;
    // ECONNREFUSED reports a port unreachable drawn by an earlier datagram, not a failure of this
    // one, so the send is repeated.
    do
        i = sendto(g.sndsock, g.sendbuff, size_t(g.datalen), 0,
                   reinterpret_cast<const sockaddr*>(&g.whereto), sizeof g.whereto);
    while (i < 0 && errno == ECONNREFUSED);
    // A failed or short send is reported but does not end the trace: the caller still waits for
    // this probe and prints a star if nothing comes.
    if (i < 0 || i != g.datalen) {
        if (i < 0)
            trace6_perror("sendto");
        printf("traceroute: wrote %s %d chars, ret=%d\n", g.hostname, g.datalen, int(i));
        fflush(stdout);
    }
}

// Waits for one datagram on sock within the time left of this probe's
// wait (started afresh when first is set); the bytes read, or 0 when the
// wait is over.
int trace6_wait_reply(int sock, sockaddr_in6* from, bool first)
{
    trace6_state& g = G();
    if (first) {
        clock_gettime(CLOCK_MONOTONIC, &g.deadline);
        g.deadline.tv_sec += g.waittime;
    }
    for (;;) {
        // Recomputed on each turn, so that signals and empty reads use up the wait instead of
        // restarting it.
        long left = kx::ms_until(g.deadline);
        struct pollfd pfd = {sock, POLLIN, 0};
        // The cap of one day in milliseconds keeps the value within poll's int argument.
        int r = poll(&pfd, 1, int(left > 86400000 ? 86400000 : left));
        if (r < 0 && errno == EINTR)
            continue;
        // A poll error other than EINTR is treated like a timeout, so the caller prints a star.
        if (r <= 0)
            return 0;
        socklen_t fromlen = sizeof *from;
        ssize_t cc = recvfrom(sock, g.packet, sizeof g.packet, 0, reinterpret_cast<sockaddr*>(from),
                              &fromlen);
        if (cc > 0)
            return int(cc);
        // Reached when the read failed or gave no bytes. The deadline is checked here so that
        // repeated failures cannot keep the loop going.
        if (kx::ms_until(g.deadline) == 0)
            return 0;
    }
}

// buf must have room for INET6_ADDRSTRLEN characters.
const char* addr6_text(const in6_addr* a, char* buf)
{
    return inet_ntop(AF_INET6, a, buf, INET6_ADDRSTRLEN);
}

// -1 time exceeded, code + 1 for unreachable, 0 when the message is not
// about probe seq (described with -v).
int trace6_packet_ok(const uint8_t* packet, int len, const sockaddr_in6* from, uint32_t seq,
                     struct timeval* sent)
{
    trace6_state& g = G();
    uint32_t sec = 0, usec = 0;
    int outcome = kx::trace6_match(packet, size_t(len), g.ident, seq, &sec, &usec);
    // sent is filled only for a matching message, so the caller may read it only when the result
    // is not 0.
    if (outcome != 0) {
        sent->tv_sec = time_t(sec);
        sent->tv_usec = suseconds_t(usec);
        return outcome;
    }
    if (g.verbose && len >= 8) {
        char src[INET6_ADDRSTRLEN], dst[INET6_ADDRSTRLEN];
        // The quoted header's addresses when the message holds them.
        if (len >= 8 + 40) {
            // The quoted IPv6 header follows the 8-byte ICMPv6 header, with its source address at
            // offset 8 and its destination at offset 24.
            in6_addr a;
            memcpy(&a, packet + 8 + 8, sizeof a);
            addr6_text(&a, src);
            memcpy(&a, packet + 8 + 24, sizeof a);
            addr6_text(&a, dst);
        } else {
            addr6_text(&from->sin6_addr, src);
            strcpy(dst, "*");
        }
        printf("\n%d bytes from %s to %s", len, src, dst);
        printf(": icmp type %d (%s) code %d\n", packet[0], trace6_type_name(packet[0]), packet[1]);
        // Dumps whole 4-byte words from byte 40 on and leaves out a shorter tail: with len 50 it
        // prints the words at 40 and 44.
        for (int i = 40; i + 4 <= len; i += 4) {
            uint32_t w;
            memcpy(&w, packet + i, sizeof w);
            printf("%2d: x%8.8x\n", i, unsigned(ntohl(w)));
        }
    }
    return 0;
}

void trace6_print_from(const sockaddr_in6* from)
{
    char num[INET6_ADDRSTRLEN];
    addr6_text(&from->sin6_addr, num);
    // With -n no reverse lookup is made, so a slow name server cannot delay the output.
    if (G().nflag) {
        printf(" %s", num);
        return;
    }
    char name[NI_MAXHOST];
    // NI_NAMEREQD makes the call fail when there is no name. The numeric text then takes the
    // name's place and the address appears twice.
    if (getnameinfo(reinterpret_cast<const sockaddr*>(from), sizeof *from, name, sizeof name,
                    nullptr, 0, NI_NAMEREQD) != 0)
        safe_strncpy(name, num, sizeof name);
    printf(" %s (%s)", name, num);
}

// Failures are ignored: the trace goes on without the option.
void set_socket_options(int fd, int options)
{
    int on = 1;
    if (options & opt_debug)
        (void)setsockopt(fd, SOL_SOCKET, SO_DEBUG, &on, sizeof on);
    if (options & opt_dontroute)
        (void)setsockopt(fd, SOL_SOCKET, SO_DONTROUTE, &on, sizeof on);
}

} // namespace

// The raw socket is opened first and privileges are dropped before any argument is read. Then come
// the target, the payload buffer, the socket setup and the source address, and only then the
// probing loop, which sends one probe at a time and waits for its answer.
int traceroute6_main(int argc, char** argv)
{
    trace6_state& g = *static_cast<trace6_state*>(ptr_to_globals = xzalloc(sizeof(trace6_state)));
    g.max_hops = 30;
    g.nprobes = 3;
    g.waittime = 5;
    uint16_t port = 33434;

    g.icmp_sock = socket(AF_INET6, SOCK_RAW, IPPROTO_ICMPV6);
    // Saved because later calls may overwrite errno. The failure is reported only after the
    // arguments are checked, so usage errors and -V work without the right to open raw sockets.
    int icmp_errno = errno;
    if (setuid(getuid()) < 0)
        trace6_perror_exit("setuid", 1);

    const char* source = nullptr;
    const char* device = nullptr;
    int ch;
    while ((ch = getopt(argc, argv, trace6_options)) != -1) {
        switch (ch) {
        case 'd':
            g.options |= opt_debug;
            break;
        case 'm':
            g.max_hops = trace6_number(optarg);
            if (g.max_hops <= 1)
                trace6_fail(1, "traceroute: max ttl must be >1.\n");
            break;
        case 'n':
            g.nflag = true;
            break;
        case 'p': {
            int p = trace6_number(optarg);
            // Only the low 16 bits count: 65536 is refused, while 65537 becomes port 1.
            if ((p & 0xffff) == 0)
                trace6_fail(1, "traceroute: port must be >0.\n");
            port = uint16_t(p);
            break;
        }
        case 'q':
            g.nprobes = trace6_number(optarg);
            if (g.nprobes < 1)
                trace6_fail(1, "traceroute: nprobes must be >0.\n");
            break;
        case 'r':
            g.options |= opt_dontroute;
            break;
        case 's':
            source = optarg;
            break;
        case 'v':
            g.verbose = true;
            break;
        case 'w':
            g.waittime = trace6_number(optarg);
            if (g.waittime <= 1)
                trace6_fail(1, "traceroute: wait must be >1 sec.\n");
            break;
        case 'i':
            device = optarg;
            break;
        case 'g':
            fflush(stdout);
            (void)full_write(STDERR_FILENO, "Sorry, rthdr is not yet supported\n", 34);
            break;
        case 'V':
            printf("traceroute6 utility, trevalo-ss020927\n");
            fflush_stdout_and_exit(0);
        default: // -t and anything unknown
            trace6_usage();
        }
    }
    argc -= optind;
    argv += optind;
    if (argc < 1 || argc > 2)
        trace6_usage();

    // The target: a literal as it is, else the loopback relay's answer.
    const char* host = argv[0];
    g.whereto.sin6_family = AF_INET6;
    if (inet_pton(AF_INET6, host, &g.whereto.sin6_addr) == 1) {
        g.hostname = host;
    } else {
        struct hostent* hp = VXK_GPL_Gethostbyname(host, AF_INET6, nullptr);
        // The family and length are checked before the copy below, which takes exactly 16 bytes.
        if (!hp || hp->h_addrtype != AF_INET6 || hp->h_length != 16 || !hp->h_addr_list[0])
            trace6_fail(1, "traceroute: unknown host %s\n", host);
        memcpy(&g.whereto.sin6_addr, hp->h_addr_list[0], sizeof g.whereto.sin6_addr);
        g.hostname = xstrdup(hp->h_name ? hp->h_name : host);
    }
    // Each probe goes to this same port; probes are told apart by the sequence number in the
    // payload.
    g.whereto.sin6_port = htons(port);
    g.firsthop = g.whereto;

    g.datalen = argc > 1 ? trace6_number(argv[1]) : 0;
    // A missing size and a size of 0 both select the smallest payload.
    if (g.datalen == 0)
        g.datalen = int(kx::trace6_payload_min);
    if (g.datalen < int(kx::trace6_payload_min) || g.datalen >= max_payload)
        trace6_fail(1, "traceroute: packet size must be %d <= s < %d.\n", int(kx::trace6_payload_min),
                    max_payload);

    g.ident = uint32_t(getpid());
    g.sendbuff = static_cast<uint8_t*>(calloc(1, size_t(g.datalen)));
    if (!g.sendbuff)
        trace6_fail(1, "malloc failed\n");

    if (g.icmp_sock < 0) {
        errno = icmp_errno;
        trace6_perror_exit("traceroute6: icmp socket", 1);
    }
    set_socket_options(g.icmp_sock, g.options);
    // The byte offset of the checksum field within the ICMPv6 header.
    int offset = 2;
    if (setsockopt(g.icmp_sock, SOL_RAW, IPV6_CHECKSUM, &offset, sizeof offset) < 0)
        trace6_perror_exit("setsockopt(RAW_CHECKSUM)", 2);

    g.sndsock = socket(AF_INET6, SOCK_DGRAM, 0);
    if (g.sndsock < 0)
        trace6_perror_exit("traceroute: UDP socket", 5);
    if (setsockopt(g.sndsock, SOL_SOCKET, SO_SNDBUF, &g.datalen, sizeof g.datalen) < 0)
        trace6_perror_exit("traceroute: SO_SNDBUF", 6);
    set_socket_options(g.sndsock, g.options);

    // The source: as given, or the one the kernel picks towards the target.
    if (source) {
        g.saddr.sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, source, &g.saddr.sin6_addr) != 1) {
            printf("traceroute: unknown addr %s\n", source);
            fflush_stdout_and_exit(1);
        }
    } else {
        // Connecting a UDP socket sends nothing but makes the kernel choose a route, and
        // getsockname then tells which local address goes with it.
        kx::unique_fd probe{socket(AF_INET6, SOCK_DGRAM, 0)};
        if (!probe)
            trace6_perror_exit("socket", 1);
        // The device steers only this choice of source address. If binding to it fails, the run
        // goes on with a warning.
        if (device && setsockopt(probe.get(), SOL_SOCKET, SO_BINDTODEVICE, device,
                                 socklen_t(strlen(device) + 1)) < 0)
            trace6_perror("WARNING: interface is ignored");
        sockaddr_in6 first = g.firsthop;
        first.sin6_port = htons(1025);
        if (connect(probe.get(), reinterpret_cast<const sockaddr*>(&first), sizeof first) < 0)
            trace6_perror_exit("connect", 1);
        socklen_t len = sizeof g.saddr;
        if (getsockname(probe.get(), reinterpret_cast<sockaddr*>(&g.saddr), &len) < 0)
            trace6_perror_exit("getsockname", 1);
        // getsockname also returned the port of the temporary socket. It is cleared so that the
        // binds below do not ask for a port already in use.
        g.saddr.sin6_port = 0;
    }
    if (bind(g.sndsock, reinterpret_cast<const sockaddr*>(&g.saddr), sizeof g.saddr) < 0)
        trace6_perror_exit("traceroute: bind sending socket", 1);
    if (bind(g.icmp_sock, reinterpret_cast<const sockaddr*>(&g.saddr), sizeof g.saddr) < 0)
        trace6_perror_exit("traceroute: bind icmp6 socket", 1);

    {
        char dst[INET6_ADDRSTRLEN], src[INET6_ADDRSTRLEN];
        addr6_text(&g.whereto.sin6_addr, dst);
        addr6_text(&g.saddr.sin6_addr, src);
        char line[1400];
        int n = snprintf(line, sizeof line, "traceroute to %s (%s) from %s, %d hops max, %d byte packets\n",
                         g.hostname, dst, src, g.max_hops, g.datalen);
        if (n > int(sizeof line) - 1)
            n = int(sizeof line) - 1;
        (void)full_write(STDERR_FILENO, line, size_t(n));
    }
    // Line buffering sends each finished hop line out at once, even when stdout is a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Runs on across hops and is never reset, so a late answer to an earlier probe does not match
    // the current one. With three probes per hop, hop 3 starts at 7.
    uint32_t seq = 0;
    for (int hops = 1; hops <= g.max_hops; ++hops) {
        printf("%2d ", hops);
        // The router's address is printed only when it differs from the previous answer in this
        // hop; printed makes sure the first one is shown.
        in6_addr last{};
        bool printed = false;
        int got_there = 0;
        int unreachable = 0;
        for (int probe = 0; probe < g.nprobes; ++probe) {
            trace6_send_probe(++seq, hops);
            // Only the first wait for a probe sets the deadline, so a stream of unrelated ICMPv6
            // messages cannot prolong it.
            bool first = true;
            for (;;) {
                sockaddr_in6 from{};
                int cc = trace6_wait_reply(g.icmp_sock, &from, first);
                first = false;
                if (cc == 0) {
                    printf(" *");
                    break;
                }
                struct timeval t2, sent;
                // Taken before trace6_print_from, whose name lookup may be slow and would
                // otherwise count as round-trip time.
                gettimeofday(&t2, nullptr);
                int i = trace6_packet_ok(g.packet, cc, &from, seq, &sent);
                if (i == 0)
                    continue; // not ours: wait on for the time left
                if (!printed || memcmp(&from.sin6_addr, &last, sizeof last) != 0) {
                    trace6_print_from(&from);
                    last = from.sin6_addr;
                    printed = true;
                }
                printf("  %g ms", trace6_delta_ms(&sent, &t2));
                // Unreachable results are the ICMPv6 code plus 1, so code 4, port unreachable,
                // arrives as 5. Time exceeded is -1 and takes the default branch.
                switch (i) {
                case 1: // no route to the destination
                    ++unreachable;
                    printf(" !N");
                    break;
                case 2: // administratively prohibited
                    ++unreachable;
                    printf(" !S");
                    break;
                case 4: // address unreachable
                    ++unreachable;
                    printf(" !H");
                    break;
                case 5: // port unreachable: the destination itself
                    ++got_there;
                    break;
                default: // time exceeded, beyond scope and the rest
                    break;
                }
                break;
            }
            // The hop line has no newline yet, so line buffering alone would hold back each
            // probe's result.
            fflush(stdout);
        }
        putchar('\n');
        // One port unreachable ends the trace. Otherwise all but one of the probes must be
        // unreachable: two of the default three. With -q 1 that threshold is 0, so the test for
        // more than 0 keeps a lone star from ending the run.
        if (got_there || (unreachable > 0 && unreachable >= g.nprobes - 1))
            fflush_stdout_and_exit(0);
    }
    // Running out of hops without reaching the target also counts as success.
    return 0;
}
