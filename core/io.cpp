// I/O primitives that survive signals and short transfers, line and file
// readers, and small terminal and time utilities.
#include "core/libkx.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/time.h>

bool (*kx::eintr_hook)();

namespace {
// True when a call that failed should be made again: an EINTR that the
// shell's hook (when set) does not want to end the wait.
bool retry_after(int err)
{
    if (err != EINTR)
        return false;
    if (!kx::eintr_hook || !kx::eintr_hook())
        return true;
    errno = EINTR;
    return false;
}
} // namespace

ssize_t safe_read(int fd, void* buf, size_t count)
{
    ssize_t n;
    do
        n = read(fd, buf, count);
    while (n < 0 && retry_after(errno));
    return n;
}

ssize_t safe_write(int fd, const void* buf, size_t count)
{
    ssize_t n;
    do
        n = write(fd, buf, count);
    while (n < 0 && retry_after(errno));
    return n;
}

ssize_t full_write(int fd, const void* buf, size_t count)
{
    const char* p = static_cast<const char*>(buf);
    size_t left = count;
    while (left) {
        ssize_t n = safe_write(fd, p, left);
        if (n < 0)
            return -1;
        p += n;
        left -= size_t(n);
    }
    return ssize_t(count);
}

ssize_t read_fully(int fd, void* buf, size_t count)
{
    char* p = static_cast<char*>(buf);
    size_t total = 0;
    while (total < count) {
        ssize_t n = safe_read(fd, p + total, count - total);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        total += size_t(n);
    }
    return ssize_t(total);
}

ssize_t read_fully_and_close(int fd, void* buf, size_t count)
{
    ssize_t n = read_fully(fd, buf, count);
    int saved = errno;
    close(fd);
    errno = saved;
    return n;
}

ssize_t open_read_close(const char* path, void* buf, size_t count)
{
    int fd = open(path, O_RDONLY);
    if (fd < 0)
        return fd;
    return read_fully_and_close(fd, buf, count);
}

char* xmalloc_open_read_close(const char* path, size_t* size)
{
    size_t limit = size ? *size : size_t(INT32_MAX);
    int fd = xopen(path, O_RDONLY);
    // Most /proc files cannot seek to their end at all: take them as empty.
    off_t end = lseek(fd, 0, SEEK_END);
    size_t len = end > 0 ? size_t(end) : 0;
    xlseek(fd, 0, SEEK_SET);
    // Files under /proc report a length of 0: read those up to 1023 bytes.
    len |= 0x3ff;
    if (len > limit)
        len = limit;
    char* buf = static_cast<char*>(xmalloc(len + 1));
    ssize_t n = read_fully_and_close(fd, buf, len);
    if (n < 0)
        kx_perror_msg_and_die("'%s'", path);
    buf = static_cast<char*>(xrealloc(buf, size_t(n) + 1));
    buf[n] = '\0';
    if (size)
        *size = size_t(n);
    return buf;
}

char* xmalloc_readlink(const char* path)
{
    size_t size = 0;
    char* buf = nullptr;
    for (;;) {
        size += 80;
        buf = static_cast<char*>(xrealloc(buf, size));
        ssize_t n = readlink(path, buf, size);
        if (n < 0) {
            free(buf);
            return nullptr;
        }
        if (size_t(n) < size) {
            buf[n] = '\0';
            return buf;
        }
    }
}

off_t kx_copyfd_eof(int from, int to)
{
    if (from < 0)
        return -1;
    char buf[4096];
    off_t total = 0;
    for (;;) {
        ssize_t n = safe_read(from, buf, sizeof buf);
        if (n == 0)
            return total;
        if (n < 0) {
            kx_perror_msg("%s", kx_msg_read_error);
            return -1;
        }
        if (to >= 0 && full_write(to, buf, size_t(n)) != n) {
            kx_perror_msg("%s", kx_msg_write_error);
            return -1;
        }
        total += n;
    }
}

namespace {
// Reads one line, up to and including "\n" or a NUL; null at end of file.
char* read_line_alloc(FILE* stream, size_t* length)
{
    char* buf = nullptr;
    size_t size = 0, len = 0;
    int c;
    while ((c = fgetc(stream)) != EOF) {
        if (len == size) {
            size += 80;
            buf = static_cast<char*>(xrealloc(buf, size));
        }
        buf[len++] = char(c);
        if (c == '\0' || c == '\n')
            break;
    }
    *length = len;
    if (!len)
        return nullptr;
    buf = static_cast<char*>(xrealloc(buf, len + 1));
    buf[len] = '\0';
    return buf;
}
} // namespace

char* xmalloc_fgets(FILE* stream)
{
    size_t len;
    return read_line_alloc(stream, &len);
}

char* xmalloc_getline(FILE* stream)
{
    size_t len;
    char* line = read_line_alloc(stream, &len);
    if (line && line[len - 1] == '\n')
        line[len - 1] = '\0';
    return line;
}

int safe_poll(struct pollfd* fds, nfds_t count, int timeout)
{
    for (;;) {
        int n = poll(fds, count, timeout);
        if (n >= 0)
            return n;
        if (timeout > 0)
            timeout--;
        if (errno == ENOMEM || retry_after(errno))
            continue;
        if (errno == EINTR)
            return n; // abandoned at the shell's request: not an error to report
        kx_perror_msg("poll");
        return n;
    }
}

int device_open(const char* path, int flags)
{
    int fd = -1;
    for (int attempt = 0; attempt < 5 && fd < 0; attempt++)
        fd = open(path, flags | O_NONBLOCK, 0600);
    if (fd >= 0 && !(flags & O_NONBLOCK))
        fcntl(fd, F_SETFL, flags);
    return fd;
}

void close_on_exec_on(int fd) { fcntl(fd, F_SETFD, FD_CLOEXEC); }

void kx_putchar(int c) { fputc(c, stdout); }

void fflush_stdout_and_exit(int status)
{
    if (fflush(stdout) != 0)
        kx_simple_perror_msg_and_die(kx_msg_standard_output);
    exit(status);
}

namespace {
// The size from the environment when the terminal gave none, kept sane.
unsigned size_from_env(unsigned given, const char* var, unsigned fallback)
{
    if (given)
        return given;
    const char* s = getenv(var);
    // The gateway's atoi (its long saturates at 32 bits), kept to 16 bits;
    // the host's 64-bit long would let "4294967376" wrap to 80.
    unsigned v = s ? uint16_t(kx::strtol32(s, nullptr, 10)) : 0;
    return v >= 2 && v <= 29999 ? v : fallback;
}
} // namespace

int get_terminal_width_height(int fd, unsigned* width, unsigned* height)
{
    struct winsize ws {};
    int r = ioctl(fd, TIOCGWINSZ, &ws);
    if (r < 0)
        ws = {};
    if (height)
        *height = size_from_env(ws.ws_row, "LINES", 24);
    if (width)
        *width = size_from_env(ws.ws_col, "COLUMNS", 80);
    return r;
}

uint64_t monotonic_us()
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return uint64_t(tv.tv_sec) * 1000000u + uint64_t(tv.tv_usec);
}
