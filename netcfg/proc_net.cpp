// Readers of the kernel's socket and ARP tables under /proc/net.
//
// The tables are read field by field the way the C library's scanner reads
// them (blanks before a number, literal ':' and "0x" where the kernel
// writes them), but every number stops at the width the kernel writes it
// and every text stays within its line, however the line is made.
#include "netcfg/proc_net.h"

#include <climits>
#include <cstring>

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

struct scanner {
    const char* p;

    void blanks()
    {
        while (is_blank(*p))
            ++p;
    }
    bool literal(char c)
    {
        if (*p != c)
            return false;
        ++p;
        return true;
    }
    // Hex digits after blanks, saturating at `max`.
    bool hex(uint64_t* v, uint64_t max)
    {
        blanks();
        if (hex_digit_value(*p) < 0)
            return false;
        uint64_t n = 0;
        for (int d; (d = hex_digit_value(*p)) >= 0; ++p)
            n = n > (max - uint64_t(d)) / 16 ? max : n * 16 + uint64_t(d);
        *v = n;
        return true;
    }
    bool hex32(uint32_t* v)
    {
        uint64_t n;
        if (!hex(&n, UINT32_MAX))
            return false;
        *v = uint32_t(n);
        return true;
    }
    // Decimal after blanks with an optional sign, saturating at `max`
    // (the magnitude; the sign is not kept, no caller needs it).
    bool dec(uint64_t* v, uint64_t max)
    {
        blanks();
        if (*p == '-' || *p == '+')
            ++p;
        if (*p < '0' || *p > '9')
            return false;
        uint64_t n = 0;
        for (; *p >= '0' && *p <= '9'; ++p) {
            unsigned d = unsigned(*p - '0');
            n = n > (max - d) / 10 ? max : n * 10 + d;
        }
        *v = n;
        return true;
    }
    // A run of at most 64 hex digits, without skipping blanks.
    bool hex_text(const char** start, size_t* length)
    {
        const char* s = p;
        while (p - s < 64 && hex_digit_value(*p) >= 0)
            ++p;
        if (p == s)
            return false;
        *start = s;
        *length = size_t(p - s);
        return true;
    }
};

// 8 hex digits: one IPv4 word; 32: four IPv6 words. Each word is the
// kernel's 32-bit value as it lies in its memory, so it goes back the same.
void read_address(const char* text, size_t length, kx::inet_address* a)
{
    memset(a, 0, sizeof *a);
    for (size_t w = 0; w < length / 8; ++w) {
        uint32_t word = 0;
        for (size_t i = 0; i < 8; ++i)
            word = word * 16 + uint32_t(hex_digit_value(text[w * 8 + i]));
        if (length == 8)
            memcpy(&a->sin.sin_addr, &word, 4);
        else
            memcpy(reinterpret_cast<unsigned char*>(&a->sin6.sin6_addr) + w * 4, &word, 4);
    }
    a->sa.sa_family = length == 8 ? AF_INET : AF_INET6;
}

} // namespace

namespace kx {

inet_line_status parse_inet_socket_line(const char* line, inet_socket_line* out)
{
    scanner s{line};
    uint64_t slot;
    const char* local = nullptr;
    const char* remote = nullptr;
    size_t local_length = 0, remote_length = 0;
    uint32_t timer, timer_length;
    // "%d: %64[0-9A-Fa-f]:%X %64[0-9A-Fa-f]:%X %X %lX:%lX %X:%lX ..."
    int fields = 0;
    [&] {
        if (!s.dec(&slot, INT_MAX) || !s.literal(':'))
            return;
        ++fields;
        s.blanks();
        if (!s.hex_text(&local, &local_length) || !s.literal(':'))
            return;
        ++fields;
        if (!s.hex32(&out->local_port))
            return;
        ++fields;
        s.blanks();
        if (!s.hex_text(&remote, &remote_length) || !s.literal(':'))
            return;
        ++fields;
        if (!s.hex32(&out->remote_port))
            return;
        ++fields;
        if (!s.hex32(&out->state))
            return;
        ++fields;
        if (!s.hex32(&out->send_queue) || !s.literal(':'))
            return;
        ++fields;
        if (!s.hex32(&out->receive_queue))
            return;
        ++fields;
        if (!s.hex32(&timer) || !s.literal(':'))
            return;
        ++fields;
        if (!s.hex32(&timer_length))
            return;
        ++fields;
    }();
    if (fields < 10 || (local_length != 8 && local_length != 32) || remote_length != local_length)
        return inet_line_status::bogus;
    read_address(local, local_length, &out->local);
    read_address(remote, remote_length, &out->remote);
    return inet_line_status::ok;
}

bool remote_is_unspecified(const inet_socket_line& s)
{
    if (s.remote.sa.sa_family == AF_INET)
        return s.remote.sin.sin_addr.s_addr == 0;
    static const unsigned char zero[16] = {};
    return memcmp(&s.remote.sin6.sin6_addr, zero, 16) == 0;
}

bool parse_unix_socket_line(const char* line, unix_socket_line* out)
{
    scanner s{line};
    uint64_t address, inode;
    // "%p: %lX %lX %lX %X %X %lu %n"
    s.blanks();
    if (s.p[0] == '0' && (s.p[1] == 'x' || s.p[1] == 'X') && hex_digit_value(s.p[2]) >= 0)
        s.p += 2;
    if (!s.hex(&address, UINT64_MAX) || !s.literal(':'))
        return false;
    if (!s.hex32(&out->refcount) || !s.hex32(&out->protocol) || !s.hex32(&out->flags) ||
        !s.hex32(&out->type) || !s.hex32(&out->state) || !s.dec(&inode, ULONG_MAX))
        return false;
    out->inode = static_cast<unsigned long>(inode);
    s.blanks();
    out->path = s.p;
    return true;
}

int parse_arp_cache_line(char* line, arp_cache_line* out)
{
    // "%s 0x%x 0x%x %s %s %s"
    char* p = line;
    auto word = [&p]() -> char* {
        while (is_blank(*p))
            ++p;
        if (!*p)
            return nullptr;
        char* start = p;
        while (*p && !is_blank(*p))
            ++p;
        if (*p)
            *p++ = '\0';
        return start;
    };
    auto number = [&p](unsigned* v) {
        while (is_blank(*p))
            ++p;
        if (p[0] != '0' || p[1] != 'x')
            return false;
        scanner s{p + 2};
        uint32_t n;
        if (!s.hex32(&n))
            return false;
        p = const_cast<char*>(s.p);
        *v = n;
        return true;
    };
    char* address = word();
    if (!address)
        return 0;
    out->address = address;
    if (!number(&out->hardware_type))
        return 1;
    if (!number(&out->flags))
        return 2;
    const char** texts[] = {&out->hardware_address, &out->mask, &out->device};
    int fields = 3;
    for (const char** text : texts) {
        char* w = word();
        if (!w)
            break;
        *text = w;
        ++fields;
    }
    return fields;
}

} // namespace kx
