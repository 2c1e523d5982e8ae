// The netstat applet: the TCP, UDP, raw and UNIX-domain sockets of the
// kernel's tables under /proc/net, or (-r) the IPv4 routing table.
#include "netcfg/inet_common.h"
#include "netcfg/proc_net.h"
#include "netcfg/routes.h"

#include "core/libkx.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <arpa/inet.h>
#include <netdb.h>

namespace {

// Turns the option letters into one set of flags, then either hands over to the routing table
// printer or walks the socket tables and prints a row per socket. The flags are settled once in
// netstat_main and passed down unchanged as a const listing. For each table, read_socket_table
// opens the file, drops its header and gives each further line to show_inet_line or
// show_unix_line. These parse the line, drop it if its side (listening or connected) was not asked
// for, and print the rest at once. A letter's position in this string is its bit, so the order
// matters.
constexpr char netstat_options[] = "laentuwxrW";

// The kind flags sit at bits 4 to 7 because 't', 'u', 'w' and 'x' are at positions 4 to 7 of the
// option string, which lets netstat_main copy them with a mask.
enum : uint8_t {
    SHOW_CONNECTED = 0x01,
    SHOW_LISTENING = 0x02,
    SHOW_NUMERIC = 0x04,
    SHOW_TCP = 0x10,
    SHOW_UDP = 0x20,
    SHOW_RAW = 0x40,
    SHOW_UNIX = 0x80,
};

enum : uint32_t {
    opt_l = kx::opt_bit(netstat_options, 'l'),
    opt_a = kx::opt_bit(netstat_options, 'a'),
    opt_e = kx::opt_bit(netstat_options, 'e'),
    opt_n = kx::opt_bit(netstat_options, 'n'),
    opt_kinds = SHOW_TCP | SHOW_UDP | SHOW_RAW | SHOW_UNIX,
    opt_r = kx::opt_bit(netstat_options, 'r'),
    opt_W = kx::opt_bit(netstat_options, 'W'),
};
// The kind options are copied into the kind flags as they are.
static_assert(kx::opt_bit(netstat_options, 't') == SHOW_TCP && kx::opt_bit(netstat_options, 'u') == SHOW_UDP &&
              kx::opt_bit(netstat_options, 'w') == SHOW_RAW && kx::opt_bit(netstat_options, 'x') == SHOW_UNIX);

enum class protocol : uint8_t { tcp, udp, raw };

struct listing {
    uint8_t flags;
    bool wide;
};

// Indexed by the state number of the table line: 1 is ESTABLISHED, 0x0A is LISTEN. The order is
// therefore fixed, and the caller checks the bound.
constexpr const char* tcp_states[] = {
    "",          "ESTABLISHED", "SYN_SENT",  "SYN_RECV",   "FIN_WAIT1", "FIN_WAIT2",
    "TIME_WAIT", "CLOSE",       "CLOSE_WAIT", "LAST_ACK", "LISTEN",    "CLOSING",
};

// Both bits are tested together first, since the test for listening alone would also match when
// both are set.
const char* server_remark(uint8_t flags)
{
    if ((flags & (SHOW_LISTENING | SHOW_CONNECTED)) == (SHOW_LISTENING | SHOW_CONNECTED))
        return "(servers and established)";
    if (flags & SHOW_LISTENING)
        return "(only servers)";
    return "(w/o servers)";
}

// The result serves both as the Proto column and as the protocol argument of getservbyport, so it
// has to be a name the services database knows.
const char* protocol_name(protocol p)
{
    switch (p) {
    case protocol::tcp:
        return "tcp";
    case protocol::udp:
        return "udp";
    case protocol::raw:
        return "raw";
    }
    return "";
}

// "host:port" into buf: the host numeric or by reverse lookup (numeric
// when none is found), the port "*" for 0, else its service name unless
// numeric. The numeric text is inet_ntop's, which is getnameinfo's numeric
// form for these addresses (they carry no scope), without its cost per
// line: a busy gateway lists thousands of sockets.
void address_port_text(char* buf, size_t size, const kx::inet_address& a, uint32_t port,
                       protocol p, bool numeric)
{
    char host[NI_MAXHOST] = "";
    if (numeric) {
        const void* bytes = a.sa.sa_family == AF_INET ? static_cast<const void*>(&a.sin.sin_addr)
                                                      : static_cast<const void*>(&a.sin6.sin6_addr);
        inet_ntop(a.sa.sa_family, bytes, host, sizeof host);
    } else if (char* name = xmalloc_sockaddr2host_noport(&a.sa)) {
        safe_strncpy(host, name, sizeof host);
        free(name);
    }
    // Ten digits of a 32-bit number and the NUL fit.
    char number[12];
    const char* port_text = number;
    const struct servent* se;
    // getservbyport takes a 16-bit port, while the parser can return up to 32 bits. Without the
    // range check 0x10050 would be cut to 0x50 and shown under the service name of port 80;
    // instead it prints as the number 65616.
    if (port == 0)
        port_text = "*";
    else if (!numeric && port <= 0xFFFF && (se = getservbyport(htons(uint16_t(port)), protocol_name(p))))
        port_text = se->s_name;
    else
        uint_to_text(number, port, sizeof number);
    snprintf(buf, size, "%s:%s", host, port_text);
}

void show_inet_line(const listing& l, protocol p, const char* line)
{
    kx::inet_socket_line s;
    // The fields of s may be unset after a bogus line, so nothing reads them before this check.
    if (kx::parse_inet_socket_line(line, &s) != kx::inet_line_status::ok) {
        kx_error_msg("warning, got bogus %s line", protocol_name(p));
        return;
    }
    // TCP is judged by the peer's port, UDP and raw by the peer's address. A TCP row with remote
    // 00000000:0000 thus counts as listening, whatever its state column says.
    bool connected = p == protocol::tcp ? s.remote_port != 0 : !kx::remote_is_unspecified(s);
    if (!(l.flags & (connected ? SHOW_CONNECTED : SHOW_LISTENING)))
        return;

    bool numeric = l.flags & SHOW_NUMERIC;
    // A name is at most NI_MAXHOST - 1 bytes, a service name much shorter.
    char local[NI_MAXHOST + 256];
    char remote[NI_MAXHOST + 256];
    address_port_text(local, sizeof local, s.local, s.local_port, p, numeric);
    address_port_text(remote, sizeof remote, s.remote, s.remote_port, p, numeric);
    char number[12];
    const char* state = number;
    switch (p) {
    case protocol::tcp:
        state = s.state < std::size(tcp_states) ? tcp_states[s.state] : "UNKNOWN";
        break;
    case protocol::udp:
        // UDP rows use the TCP state numbers: 1 has a peer, and 7 (CLOSE) is the usual state of an
        // unconnected socket, so it is left blank.
        state = s.state == 1 ? "ESTABLISHED" : s.state == 7 ? "" : "UNKNOWN";
        break;
    case protocol::raw:
        uint_to_text(number, s.state, sizeof number);
        break;
    }
    // The queues are the kernel's 32-bit counts, shown unsigned.
    printf(l.wide ? "%s   %6u %6u %-51s %-51s %-12s\n" : "%s   %6u %6u %-23s %-23s %-12s\n",
           protocol_name(p), unsigned(s.receive_queue), unsigned(s.send_queue), local, remote, state);
}

const char* unix_type(uint32_t type)
{
    switch (type) {
    case SOCK_STREAM:
        return "STREAM";
    case SOCK_DGRAM:
        return "DGRAM";
    case SOCK_RAW:
        return "RAW";
    case SOCK_RDM:
        return "RDM";
    case SOCK_SEQPACKET:
        return "SEQPACKET";
    default:
        return "UNKNOWN";
    }
}

constexpr uint32_t SO_ACCEPTCON = 0x10000, SO_WAITDATA = 0x20000, SO_NOSPACE = 0x40000;

void show_unix_line(const listing& l, char* line)
{
    // The parsed path points into this line and runs to its NUL, so the newline must go before
    // parsing or it would be printed with the path.
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n')
        line[--n] = '\0';
    if (!n)
        return;
    kx::unix_socket_line s;
    if (!kx::parse_unix_socket_line(line, &s)) {
        kx_error_msg("got bogus unix line '%s'", line);
        return;
    }
    // State 1 means unconnected, and the flag tells a listener from a socket that is merely idle.
    // Idle sockets fall on the connected side of the filter, so the default listing includes them.
    bool listener = s.state == 1 && (s.flags & SO_ACCEPTCON);
    if ((l.flags & (SHOW_LISTENING | SHOW_CONNECTED)) != (SHOW_LISTENING | SHOW_CONNECTED) &&
        !(l.flags & (listener ? SHOW_LISTENING : SHOW_CONNECTED)))
        return;

    const char* state;
    switch (s.state) {
    case 0:
        state = "FREE";
        break;
    case 1:
        state = (s.flags & SO_ACCEPTCON) ? "LISTENING" : "";
        break;
    case 2:
        state = "CONNECTING";
        break;
    case 3:
        state = "CONNECTED";
        break;
    case 4:
        state = "DISCONNECTING";
        break;
    default:
        state = "UNKNOWN";
        break;
    }
    // With all three marks the text is "[ ACC W N ]", 11 characters and a NUL, which fits the
    // buffer and fills the 11-wide column.
    char flags[16] = "[ ";
    if (s.flags & SO_ACCEPTCON)
        strcat(flags, "ACC ");
    if (s.flags & SO_WAITDATA)
        strcat(flags, "W ");
    if (s.flags & SO_NOSPACE)
        strcat(flags, "N ");
    strcat(flags, "]");
    printf("%-5s %-6u %-11s %-10s %-13s %6lu %s\n", s.protocol == 0 ? "unix" : "??",
           unsigned(s.refcount), flags, unix_type(s.type), state, s.inode, s.path);
}

enum class table_kind : uint8_t { inet, unix_domain };

// Failure to open a table is reported and the caller goes on with the next one. The protocol p
// matters for inet tables alone.
void read_socket_table(const listing& l, const char* path, const char* name, table_kind kind,
                       protocol p)
{
    kx::unique_file f{fopen(path, "r")};
    if (!f) {
        if (errno == ENOENT)
            kx_error_msg("no support for '%s' on this system", name);
        else
            kx_simple_perror_msg(path);
        return;
    }
    // Lines of any length, in one buffer reused from line to line; line 0
    // is the table's header.
    char* line = nullptr;
    // getline grows the buffer and updates line and size together. Each row must be printed before
    // the next call, because a UNIX path still points into the buffer. The buffer is freed once
    // after the loop, which also covers a first read that failed.
    size_t size = 0;
    for (unsigned lineno = 0; getline(&line, &size, f.get()) >= 0; ++lineno) {
        if (lineno == 0)
            continue;
        if (kind == table_kind::inet)
            show_inet_line(l, p, line);
        else
            show_unix_line(l, line);
    }
    free(line);
}

struct inet_table {
    const char* path;
    const char* name;
    uint8_t kind;
    protocol p;
};

// Rows come out in this order, IPv4 before IPv6 for each protocol.
constexpr inet_table inet_tables[] = {
    {"/proc/net/tcp", "AF INET (tcp)", SHOW_TCP, protocol::tcp},
    {"/proc/net/tcp6", "AF INET6 (tcp)", SHOW_TCP, protocol::tcp},
    {"/proc/net/udp", "AF INET (udp)", SHOW_UDP, protocol::udp},
    {"/proc/net/udp6", "AF INET6 (udp)", SHOW_UDP, protocol::udp},
    {"/proc/net/raw", "AF INET (raw)", SHOW_RAW, protocol::raw},
    {"/proc/net/raw6", "AF INET6 (raw)", SHOW_RAW, protocol::raw},
};

} // namespace

int netstat_main(int, char** argv)
{
    uint32_t opt = getopt32(argv, netstat_options);
    listing l{uint8_t(SHOW_CONNECTED | SHOW_TCP | SHOW_UDP | SHOW_RAW | SHOW_UNIX), bool(opt & opt_W)};
    // -l replaces the default side and -a, tested afterwards, sets both, so -l and -a together
    // list everything in either order.
    if (opt & opt_l) {
        l.flags &= uint8_t(~SHOW_CONNECTED);
        l.flags |= SHOW_LISTENING;
    }
    if (opt & opt_a)
        l.flags |= SHOW_LISTENING | SHOW_CONNECTED;
    if (opt & opt_n)
        l.flags |= SHOW_NUMERIC;
    // Kinds given replace the default of all four: -t -x turns 0xF1 into 0x01 | 0x90 = 0x91. With
    // none given the default stays.
    if (opt & opt_kinds)
        l.flags = uint8_t((l.flags & ~opt_kinds) | (opt & opt_kinds));

    // Comes after -n is folded into the flags, which the routing table needs too. The kind and
    // side options have no effect here.
    if (opt & opt_r) {
        kx_displayroutes(l.flags & SHOW_NUMERIC, !(opt & opt_e));
        return 0;
    }

    if (l.flags & (SHOW_TCP | SHOW_UDP | SHOW_RAW)) {
        printf("Active Internet connections %s", server_remark(l.flags));
        printf(l.wide ? "\nProto Recv-Q Send-Q %-51s %-51s State\n" : "\nProto Recv-Q Send-Q %-23s %-23s State\n",
               "Local Address", "Foreign Address");
        for (const inet_table& t : inet_tables)
            if (l.flags & t.kind)
                read_socket_table(l, t.path, t.name, table_kind::inet, t.p);
    }
    if (l.flags & SHOW_UNIX) {
        printf("Active UNIX domain sockets %s", server_remark(l.flags));
        printf("\nProto RefCnt Flags       Type       State         I-Node Path\n");
        // The protocol argument is a filler that the UNIX branch does not read.
        read_socket_table(l, "/proc/net/unix", "AF UNIX", table_kind::unix_domain, protocol::tcp);
    }
    return 0;
}
