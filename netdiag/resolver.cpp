// The gateway's host-name resolver: one recursive DNS query over UDP to the
// loopback relay, two attempts of two seconds per server, at most eight
// addresses in a static record.
#include "netdiag/resolver.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>

#include "core/libkx.h"

namespace {
constexpr int type_a = 1;
constexpr int type_aaaa = 28;
constexpr int class_in = 1;
constexpr size_t msg_size = 512;       // query and reply, as UDP DNS allows
constexpr size_t max_name_text = 1024; // longer names are refused unasked
constexpr size_t max_encoded = 496;    // the question name with its zero byte
constexpr size_t name_room = 256;      // h_name's part of the work buffer
constexpr int max_further = 7;         // addresses after the first one
constexpr int attempt_ms = 2000;
constexpr size_t work_size = 472;

uint16_t get16(const unsigned char* p)
{
    uint16_t v;
    memcpy(&v, p, sizeof v);
    return ntohs(v);
}

uint32_t get32(const unsigned char* p)
{
    uint32_t v;
    memcpy(&v, p, sizeof v);
    return ntohl(v);
}

unsigned char ascii_lower(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

// Decodes the name at *off into out (dotted, NUL-terminated) and moves *off
// past the name's bytes in place. Every compression pointer must point
// before the bytes that led to it, so a chain of pointers always ends.
bool decode_name(const unsigned char* msg, size_t len, size_t* off, char (&out)[256])
{
    size_t pos = *off;
    size_t limit = pos; // the next pointer must point below this
    size_t n = 0;
    bool jumped = false;
    for (;;) {
        if (pos >= len)
            return false;
        unsigned c = msg[pos];
        if ((c & 0xc0) == 0xc0) {
            if (pos + 1 >= len)
                return false;
            size_t target = get16(msg + pos) & 0x3fff;
            if (target >= limit)
                return false;
            if (!jumped)
                *off = pos + 2;
            jumped = true;
            pos = limit = target;
            continue;
        }
        ++pos;
        if (c == 0)
            break;
        if (c > len - pos)
            return false;
        if (n + (n ? 1 : 0) + c >= sizeof out)
            return false;
        if (n)
            out[n++] = '.';
        memcpy(out + n, msg + pos, c);
        n += c;
        pos += c;
    }
    if (!jumped)
        *off = pos;
    out[n] = '\0';
    return true;
}

// The transaction identifier: random, so that a forged reply must guess it.
uint16_t query_id()
{
    uint16_t id;
    if (getrandom(&id, sizeof id, GRND_NONBLOCK) == ssize_t(sizeof id))
        return id;
    return uint16_t(time(nullptr) + 1);
}

int remaining_ms(const struct timespec& deadline)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = (deadline.tv_sec - now.tv_sec) * 1000LL + (deadline.tv_nsec - now.tv_nsec) / 1000000;
    return ms < 0 ? 0 : int(ms);
}

enum class attempt_result : uint8_t { ok, failed, bind_failed };

// One datagram to `server` and the wait for its reply (len in *reply_len).
attempt_result ask(const char* server, const char* local, const unsigned char* query, size_t qlen,
                   unsigned char* reply, size_t* reply_len, dns_answer* answer)
{
    union {
        struct sockaddr sa;
        struct sockaddr_in sin;
        struct sockaddr_in6 sin6;
    } to{}, from{};
    socklen_t tolen;
    if (inet_pton(AF_INET6, server, &to.sin6.sin6_addr) == 1) {
        to.sin6.sin6_family = AF_INET6;
        to.sin6.sin6_port = htons(53);
        tolen = sizeof to.sin6;
        from.sin6.sin6_family = AF_INET6;
        if (!local || inet_pton(AF_INET6, local, &from.sin6.sin6_addr) != 1)
            from.sin6.sin6_addr = in6addr_any;
    } else {
        inet_pton(AF_INET, server, &to.sin.sin_addr);
        to.sin.sin_family = AF_INET;
        to.sin.sin_port = htons(53);
        tolen = sizeof to.sin;
        from.sin.sin_family = AF_INET;
        if (!local || inet_pton(AF_INET, local, &from.sin.sin_addr) != 1)
            from.sin.sin_addr.s_addr = htonl(INADDR_ANY);
    }
    kx::unique_fd fd{socket(to.sa.sa_family, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (!fd)
        return attempt_result::failed;
    if (bind(fd.get(), &from.sa, tolen) < 0)
        return attempt_result::bind_failed;
    // A connected socket takes replies from the relay's address and port only.
    if (connect(fd.get(), &to.sa, tolen) < 0)
        return attempt_result::failed;
    if (send(fd.get(), query, qlen, 0) != ssize_t(qlen))
        return attempt_result::failed;

    struct timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += attempt_ms / 1000;
    struct pollfd pfd = {fd.get(), POLLIN, 0};
    for (;;) {
        // A signal (the transfer clients' watchdog) cuts the wait short; the
        // wait goes on for the time that is left.
        int r = poll(&pfd, 1, remaining_ms(deadline));
        if (r > 0)
            break;
        if (r == 0 || errno != EINTR)
            return attempt_result::failed;
    }
    memset(reply, 0, msg_size);
    ssize_t n = recv(fd.get(), reply, msg_size, MSG_DONTWAIT);
    if (n < 0)
        return attempt_result::failed;
    answer->add_count = 0;
    if (!kx::dns_parse_reply(reply, size_t(n), query, qlen, answer))
        return attempt_result::failed;
    *reply_len = size_t(n);
    return attempt_result::ok;
}

bool gate_open(const char* path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    char line[32];
    ssize_t n = read_fully_and_close(fd, line, sizeof line - 1);
    line[n < 0 ? 0 : n] = '\0';
    line[strcspn(line, "\n")] = '\0';
    return atoi(line) == 1;
}

// The record's parts in the work buffer: the first address's slot, the
// two-entry address list, for IPv4 the alias list, then the name area
// (h_name's 256 bytes, then the further addresses and their longer list).
struct layout {
    unsigned char* slot;
    char** list;
    char** aliases;
    char* name;
    size_t name_len;
};

size_t align_ptr(size_t off, const char* base)
{
    uintptr_t a = uintptr_t(base) + off;
    uintptr_t m = alignof(char*) - 1;
    return size_t(((a + m) & ~m) - uintptr_t(base));
}

bool carve(char* buf, size_t buflen, size_t alen, bool aliases, layout* l)
{
    size_t list_off = align_ptr(alen, buf);
    size_t fixed = list_off + 2 * sizeof(char*) + (aliases ? 8 * sizeof(char*) : 0);
    if (buflen < fixed || buflen - fixed < name_room)
        return false;
    l->slot = reinterpret_cast<unsigned char*>(buf);
    l->list = reinterpret_cast<char**>(buf + list_off);
    l->aliases = aliases ? l->list + 2 : nullptr;
    l->name = buf + fixed;
    l->name_len = buflen - fixed;
    return true;
}

// The one-address record of a numeric name, answered without a query.
int literal_result(const void* addr, int family, int len, hostent* ret, const layout& l,
                   hostent** result)
{
    memcpy(l.slot, addr, size_t(len));
    l.list[0] = reinterpret_cast<char*>(l.slot);
    l.list[1] = nullptr;
    ret->h_name = l.name;
    ret->h_addrtype = family;
    ret->h_length = len;
    ret->h_addr_list = l.list;
    *result = ret;
    return 0;
}

// The shared steps of both families after the literal check.
int resolve(const char* name, int family, hostent* ret, const layout& l, hostent** result,
            const char* local)
{
    const int qtype = family == AF_INET ? type_a : type_aaaa;
    const size_t alen = family == AF_INET ? 4 : 16;
    dns_answer a{};
    a.buf = reinterpret_cast<unsigned char*>(l.name + name_room);
    a.buflen = l.name_len - name_room;
    unsigned char* reply = nullptr;
    if (vxk_dns_lookup(name, qtype, &reply, &a, local) < 0)
        return TRY_AGAIN;
    // The retained record's address lies in the reply.
    kx::scope_exit drop_reply{[reply] { free(reply); }};
    size_t count = size_t(a.add_count);
    size_t list_off = align_ptr(name_room + count * alen, l.name);
    if (count * (alen + sizeof(char*)) + name_room > l.name_len ||
        list_off + (count + 2) * sizeof(char*) > l.name_len)
        return ERANGE;
    char** list = l.list;
    if (count)
        list = reinterpret_cast<char**>(l.name + list_off);
    if (a.atype == qtype)
        memcpy(l.slot, a.rdata, alen);
    list[0] = reinterpret_cast<char*>(l.slot);
    for (size_t i = 0; i < count; ++i)
        list[i + 1] = reinterpret_cast<char*>(a.buf + i * alen);
    list[count + 1] = nullptr;
    if (a.dotted[0])
        safe_strncpy(l.name, a.dotted, name_room);
    ret->h_name = l.name;
    ret->h_addrtype = family;
    ret->h_length = int(alen);
    ret->h_addr_list = list;
    if (a.atype != qtype)
        return TRY_AGAIN;
    *result = ret;
    return 0;
}

char* no_aliases[1];
} // namespace

size_t kx::dns_encode_name(const char* name, unsigned char* out)
{
    size_t pos = 0;
    const char* p = name;
    while (*p) {
        const char* dot = strchr(p, '.');
        size_t len = dot ? size_t(dot - p) : strlen(p);
        if (len >= 499 - pos)
            return 0;
        // An empty label would end the name early and a longer one would
        // be read as another label or a pointer: either asks a wrong name.
        if (len == 0 || len > 63)
            return 0;
        out[pos++] = uint8_t(len);
        memcpy(out + pos, p, len);
        pos += len;
        if (pos >= max_encoded)
            return 0;
        p = dot ? dot + 1 : p + len;
    }
    out[pos++] = 0;
    return pos > max_encoded ? 0 : pos;
}

bool kx::dns_parse_reply(const unsigned char* msg, size_t len, const unsigned char* query,
                         size_t qlen, dns_answer* a)
{
    if (len < 12 || qlen < 12 + 1 + 4)
        return false;
    if (memcmp(msg, query, 2) != 0 || !(msg[2] & 0x80) || (msg[3] & 0x0f) != 0)
        return false;
    if (get16(msg + 4) != 1)
        return false;
    unsigned ancount = get16(msg + 6);
    if (ancount < 1)
        return false;
    // The reply must carry our question back, byte for byte but for the
    // letters' case.
    if (len < qlen)
        return false;
    for (size_t i = 12; i < qlen - 4; ++i)
        if (ascii_lower(msg[i]) != ascii_lower(query[i]))
            return false;
    if (memcmp(msg + qlen - 4, query + qlen - 4, 4) != 0)
        return false;
    const int qtype = get16(query + qlen - 4);
    const int want_len = qtype == type_a ? 4 : 16;

    a->atype = 0;
    a->add_count = 0;
    a->dotted[0] = '\0';
    size_t off = qlen;
    for (unsigned i = 0; i < ancount; ++i) {
        char owner[256];
        if (!decode_name(msg, len, &off, owner))
            return false;
        if (len - off < 10)
            return false;
        int type = get16(msg + off);
        int rclass = get16(msg + off + 2);
        uint32_t ttl = get32(msg + off + 4);
        size_t rdlen = get16(msg + off + 8);
        off += 10;
        if (rdlen > len - off)
            return false;
        if (type == qtype) {
            if (a->atype != qtype) {
                if (rdlen != size_t(want_len))
                    return false;
                memcpy(a->dotted, owner, sizeof owner);
                a->atype = type;
                a->aclass = rclass;
                a->ttl = ttl;
                a->rdlength = int(rdlen);
                a->rdata = msg + off;
                a->rdoffset = off;
                // Only the first eight addresses are kept, so only they
                // need room.
                unsigned further = ancount - i - 1;
                if (further > unsigned(max_further))
                    further = max_further;
                if (further * (rdlen + 4) > a->buflen) {
                    a->add_count = int(further);
                    return true;
                }
            } else {
                if (int(rdlen) != a->rdlength)
                    return false;
                if (size_t(a->add_count + 1) * rdlen > a->buflen)
                    return true;
                memcpy(a->buf + size_t(a->add_count) * rdlen, msg + off, rdlen);
                if (++a->add_count == max_further)
                    return true;
            }
        }
        off += rdlen;
    }
    return true;
}

int vxk_dns_lookup(const char* name, int qtype, unsigned char** packet, dns_answer* answer,
                   const char* local)
{
    if (strlen(name) > max_name_text)
        return -1;
    unsigned char query[12 + 500 + 4] = {};
    size_t nlen = kx::dns_encode_name(name, query + 12);
    if (!nlen)
        return -1;
    uint16_t id = htons(query_id());
    memcpy(query, &id, 2);
    query[2] = 0x01; // RD
    query[5] = 1;    // QDCOUNT
    size_t qlen = 12 + nlen;
    query[qlen++] = uint8_t(qtype >> 8);
    query[qlen++] = uint8_t(qtype);
    query[qlen++] = 0;
    query[qlen++] = class_in;

    unsigned char* reply = static_cast<unsigned char*>(malloc(msg_size));
    if (!reply)
        return -1;
    struct in6_addr local6;
    for (int pass = 0; pass < 2; ++pass) {
        const char* server;
        if (local)
            server = inet_pton(AF_INET6, local, &local6) == 1 ? "::1" : "127.0.0.1";
        else if (qtype == type_aaaa)
            server = pass == 0 ? "::1" : "127.0.0.1";
        else
            server = pass == 0 ? "127.0.0.1" : "::1";
        for (int attempt = 0; attempt < 2; ++attempt) {
            size_t reply_len = 0;
            attempt_result r = ask(server, local, query, qlen, reply, &reply_len, answer);
            switch (r) {
            case attempt_result::ok:
                if (packet)
                    *packet = reply;
                else
                    free(reply);
                return int(reply_len);
            case attempt_result::bind_failed:
                free(reply);
                return -1;
            case attempt_result::failed:
                break;
            }
        }
    }
    free(reply);
    return -1;
}

int vxk_gethostbyname_r(const char* name, hostent* ret, char* buf, size_t buflen, hostent** result,
                        const char* local)
{
    *result = nullptr;
    if (!name)
        return EINVAL;
    layout l;
    if (!carve(buf, buflen, 4, true, &l))
        return ERANGE;
    safe_strncpy(l.name, name, name_room);
    l.aliases[0] = l.name;
    l.aliases[1] = nullptr;
    ret->h_aliases = l.aliases;
    struct in_addr in;
    if (inet_aton(name, &in)) {
        return literal_result(&in, AF_INET, 4, ret, l, result);
    }
    return resolve(name, AF_INET, ret, l, result, local);
}

int vxk_gethostbyname2_r(const char* name, int family, hostent* ret, char* buf, size_t buflen,
                         hostent** result, const char* local)
{
    *result = nullptr;
    if (family == AF_INET)
        return vxk_gethostbyname_r(name, ret, buf, buflen, result, local);
    if (family != AF_INET6 || !name)
        return EINVAL;
    if (!gate_open("/proc/sys/net/ipv6/conf/all/enable") || !gate_open("/var/dns/ipv6"))
        return EINVAL;
    layout l;
    if (!carve(buf, buflen, 16, false, &l))
        return ERANGE;
    safe_strncpy(l.name, name, name_room);
    // Nobody reads the aliases of an IPv6 result; an empty list keeps a
    // reader safe all the same.
    ret->h_aliases = no_aliases;
    struct in6_addr in6;
    if (inet_pton(AF_INET6, name, &in6) == 1) {
        return literal_result(&in6, AF_INET6, 16, ret, l, result);
    }
    return resolve(name, AF_INET6, ret, l, result, local);
}

struct hostent* VXK_GPL_Gethostbyname(const char* name, int family, const char* local)
{
    static hostent record;
    alignas(char*) static char work[work_size];
    hostent* result = nullptr;
    if (family != AF_INET && family != AF_INET6)
        return nullptr;
    if (vxk_gethostbyname2_r(name, family, &record, work, sizeof work, &result, local) != 0)
        return nullptr;
    return result;
}
