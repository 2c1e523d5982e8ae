// What the transfer clients share: name to address text, the watchdog, the
// copy loops, the output file and the connect helper.
#include "transfer/transfer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>

#include "netdiag/resolver.h"

namespace {
// The largest number -b, -e and -m take (offsets are signed 64-bit).
constexpr uint64_t range_limit = INT64_MAX;

// A bare unsigned decimal up to range_limit, else -1.
int64_t parse_size(const char* text)
{
    if (!text || !*text)
        return -1;
    uint64_t v = 0;
    for (const char* p = text; *p; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        unsigned d = unsigned(*p - '0');
        if (v > (range_limit - d) / 10)
            return -1;
        v = v * 10 + d;
    }
    return int64_t(v);
}

// The address of the first entry of `h` as text, when it is of `family`.
bool first_address_text(const hostent* h, int family, char* out, size_t out_size)
{
    if (!h || h->h_addrtype != family || !h->h_addr_list || !h->h_addr_list[0])
        return false;
    size_t want = family == AF_INET6 ? sizeof(in6_addr) : sizeof(in_addr);
    if (size_t(h->h_length) != want)
        return false;
    return inet_ntop(family, h->h_addr_list[0], out, socklen_t(out_size)) != nullptr;
}

void watchdog_handler(int)
{
    transfer_state& t = kx::transfer();
    int left = t.watchdog;
    if (left == 0) {
        // Async-signal-safe: one write of the line, then the exit code the
        // management software reads as a time-out.
        kx_sig_error_msg("Transfer timeout!\n");
        _exit(transfer_refused);
    }
    if (left > 0)
        t.watchdog = left - 1;
    alarm(1);
}

// Writes one chunk through a gzip stream; dies "zip write" on a short count.
void gz_write_or_die(gzFile gz, const void* buf, size_t len)
{
    if (len == 0)
        return;
    if (gzwrite(gz, buf, unsigned(len)) != int(len))
        kx_error_msg_and_die("zip write");
}

// The copy loop of both copy functions: to a descriptor (fd, negative:
// drop) or, when gz is not null, through the gzip stream.
int64_t copy_loop(int from, int to, gzFile gz, int64_t size)
{
    // 64 KiB a read: with 4 KiB reads a loopback download spends most of its
    // time in system calls. Static, so an applet that never copies pays only
    // for address space.
    static char buf[64 * 1024];
    int64_t total = 0;
    for (;;) {
        size_t want = sizeof(buf);
        if (size > 0) {
            int64_t left = size - total;
            if (left <= 0)
                break;
            if (left < int64_t(want))
                want = size_t(left);
        }
        kx::watchdog_arm(30);
        ssize_t n = safe_read(from, buf, want);
        kx::watchdog_off();
        if (n < 0) {
            kx_perror_msg("%s", kx_msg_read_error);
            return -1;
        }
        if (n == 0)
            break;
        if (gz) {
            kx::watchdog_arm(30);
            gz_write_or_die(gz, buf, size_t(n));
            kx::watchdog_off();
        } else if (to >= 0) {
            kx::watchdog_arm(30);
            ssize_t w = full_write(to, buf, size_t(n));
            kx::watchdog_off();
            if (w != n) {
                kx_perror_msg("%s", kx_msg_write_error);
                return -1;
            }
        }
        total += n;
    }
    return total;
}
} // namespace

namespace kx {
void watchdog_arm(int seconds)
{
    fflush(stdout);
    transfer().watchdog = seconds;
}

void transfer_parse_range(const char* start, const char* length, const char* max)
{
    transfer_state& t = transfer();
    t.start_text = start;
    t.length_text = length;
    if (max) {
        t.max_size = parse_size(max);
        if (t.max_size < 0)
            kx_show_usage();
    }
    if (start) {
        t.start = parse_size(start);
        if (t.start < 0)
            kx_show_usage();
    }
    if (length) {
        t.length = parse_size(length);
        if (t.length < 1)
            kx_show_usage();
    }
    if (length && start) {
        if (uint64_t(t.start) + uint64_t(t.length) - 1 > range_limit)
            kx_show_usage();
        t.range_end = t.start + (t.length - 1);
    } else if (length) {
        t.range_end = t.length;
    } else if (start) {
        t.range_end = 0;
    } else {
        t.range_end = -1;
    }
}

transfer_output open_output(const char* path, const char* zip_fail, const char* plain_fail)
{
    transfer_output out;
    if (transfer().compress) {
        out.gz = gzopen(path, "wb9");
        if (!out.gz)
            kx_error_msg_and_die("%s", zip_fail);
        return out;
    }
    if (!plain_fail) {
        out.fd = xopen(path, O_WRONLY | O_CREAT | O_TRUNC);
        return out;
    }
    out.fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out.fd < 0)
        kx_error_msg_and_die("%s", plain_fail);
    return out;
}

void close_output(transfer_output& out)
{
    if (out.gz) {
        int rc = gzclose(out.gz);
        out.gz = nullptr;
        if (rc != Z_OK) {
            xfunc_error_retval = transfer_failed;
            if (rc == Z_ERRNO)
                kx_perror_msg_and_die("%s", kx_msg_write_error);
            kx_error_msg_and_die("%s", kx_msg_write_error);
        }
    }
    if (out.fd >= 0) {
        int rc = close(out.fd);
        out.fd = -1;
        if (rc != 0) {
            xfunc_error_retval = transfer_failed;
            kx_perror_msg_and_die("%s", kx_msg_write_error);
        }
    }
}
} // namespace kx

int VXK_TransHostname2IP(const char* host, char* out, size_t out_size, int* ipv6)
{
    memset(out, 0, out_size);
    if (!host)
        return 0;
    unsigned char probe[sizeof(in6_addr)];
    if (inet_pton(AF_INET6, host, probe) == 1 || inet_pton(AF_INET, host, probe) == 1) {
        if (strlen(host) >= out_size)
            return 0;
        *ipv6 = inet_pton(AF_INET6, host, probe) == 1;
        safe_strncpy(out, host, out_size);
        return 1;
    }
    if (first_address_text(VXK_GPL_Gethostbyname(host, AF_INET6, nullptr), AF_INET6, out, out_size)) {
        *ipv6 = 1;
        return 1;
    }
    memset(out, 0, out_size);
    if (first_address_text(VXK_GPL_Gethostbyname(host, AF_INET, nullptr), AF_INET, out, out_size)) {
        *ipv6 = 0;
        return 1;
    }
    memset(out, 0, out_size);
    return 0;
}

void vxk_setup_alarm()
{
    struct sigaction sa {};
    sa.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &sa, nullptr);
    sa.sa_handler = watchdog_handler;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGALRM, &sa, nullptr);
    alarm(1);
}

int64_t vxk_copy_fd_with_timeout(int from, int to, int64_t size)
{
    if (from < 0)
        return -1;
    return copy_loop(from, to, nullptr, size);
}

int64_t vxk_copy_to_zipfile(int from, gzFile gz, int64_t size)
{
    if (from < 0 || !gz)
        return -1;
    return copy_loop(from, -1, gz, size);
}

size_t vxk_zip_write(const kx::transfer_output& target, const void* buf, size_t len)
{
    if (kx::transfer().compress)
        gz_write_or_die(target.gz, buf, len);
    else
        xwrite(target.fd, buf, len);
    return len;
}

int xbind_connect(const sized_sockaddr* lsa, const char* bind_addr)
{
    kx::watchdog_arm(20);
    int fd;
    if (bind_addr) {
        fd = create_and_bind_stream_or_die(bind_addr, 0);
        xconnect(fd, &lsa->addr.sa, lsa->len);
    } else {
        fd = xconnect_stream(lsa);
    }
    kx::watchdog_off();
    return fd;
}
