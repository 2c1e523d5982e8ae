// Checked wrappers: each succeeds or reports in the standard form and dies;
// the `_or_warn` variants report and hand the failure back.
#include "core/libkx.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>

// Thin layers over libc and system calls that turn a failure into a message, so callers need no
// error branch of their own. The dying variants hand back a result only on success, while the
// warning ones return the null or negative value, which the caller must still test. Allocation
// builds on itself: xzalloc goes through xmalloc, and the working-directory lookup grows its
// buffer with xrealloc. A null block for a size of zero is not counted as a failure.
void* malloc_or_warn(size_t size)
{
    void* p = malloc(size);
    if (!p && size)
        kx_error_msg("%s", kx_msg_memory_exhausted);
    return p;
}

void* xmalloc(size_t size)
{
    void* p = malloc(size);
    if (!p && size)
        kx_error_msg_and_die("%s", kx_msg_memory_exhausted);
    return p;
}

void* xzalloc(size_t size)
{
    void* p = xmalloc(size);
    // A null can reach this point only for a zero size, and memset must not be given it.
    if (p)
        memset(p, 0, size);
    return p;
}

// The block may move, so the old pointer is dead after the call; a size of zero may return null
// without dying.
void* xrealloc(void* block, size_t size)
{
    void* p = realloc(block, size);
    if (!p && size)
        kx_error_msg_and_die("%s", kx_msg_memory_exhausted);
    return p;
}

// A null string passes through as null, so a null result means there was no input, not that memory
// ran out.
char* xstrdup(const char* s)
{
    if (!s)
        return nullptr;
    char* t = strdup(s);
    if (!t)
        kx_error_msg_and_die("%s", kx_msg_memory_exhausted);
    return t;
}

char* xasprintf(const char* fmt, ...)
{
    va_list p;
    char* s;
    va_start(p, fmt);
    int r = vasprintf(&s, fmt, p);
    va_end(p);
    if (r < 0)
        kx_error_msg_and_die("%s", kx_msg_memory_exhausted);
    return s;
}

int xopen_with_mode(const char* path, int flags, mode_t mode)
{
    int fd = open(path, flags, mode);
    if (fd < 0)
        kx_perror_msg_and_die("can't open '%s'", path);
    return fd;
}

// The 0666 matters only when the flags create a file, and the umask then narrows it: with 022 the
// file gets 0644.
int xopen(const char* path, int flags) { return xopen_with_mode(path, flags, 0666); }

FILE* xfopen(const char* path, const char* mode)
{
    FILE* f = fopen(path, mode);
    if (!f)
        kx_perror_msg_and_die("can't open '%s'", path);
    return f;
}

DIR* xopendir(const char* path)
{
    DIR* d = opendir(path);
    if (!d)
        kx_perror_msg_and_die("can't open '%s'", path);
    return d;
}

void xstat(const char* path, struct stat* buf)
{
    if (stat(path, buf) != 0)
        kx_perror_msg_and_die("can't stat '%s'", path);
}

void xchdir(const char* path)
{
    if (chdir(path) != 0)
        kx_perror_msg_and_die("chdir(%s)", path);
}

off_t xlseek(int fd, off_t offset, int whence)
{
    off_t r = lseek(fd, offset, whence);
    if (r == -1) {
        // Only with SEEK_SET is the offset an absolute position, so only then does it go into the
        // message.
        if (whence == SEEK_SET)
            kx_perror_msg_and_die("lseek(%lu)", (unsigned long)offset);
        kx_perror_msg_and_die("lseek");
    }
    return r;
}

void xwrite(int fd, const void* buf, size_t count)
{
    // A count of zero never reaches full_write; an error and a partial write both fail the
    // comparison.
    if (count && full_write(fd, buf, count) != ssize_t(count))
        kx_error_msg_and_die("short write");
}

void xsetuid(uid_t uid)
{
    if (setuid(uid) != 0)
        kx_perror_msg_and_die("setuid");
}

// A process giving up root must call this before xsetuid, since afterwards it may no longer change
// its group.
void xsetgid(gid_t gid)
{
    if (setgid(gid) != 0)
        kx_perror_msg_and_die("setgid");
}

int xsocket(int domain, int type, int protocol)
{
    int fd = socket(domain, type, protocol);
    if (fd < 0)
        kx_perror_msg_and_die("socket");
    return fd;
}

void xbind(int fd, const struct sockaddr* addr, socklen_t len)
{
    if (bind(fd, addr, len) != 0)
        kx_perror_msg_and_die("bind");
}

// Unlike xwrite, this does not compare the count sent with len; it is returned for the caller to
// check.
ssize_t xsendto(int fd, const void* buf, size_t len, const struct sockaddr* to, socklen_t tolen)
{
    ssize_t r = sendto(fd, buf, len, 0, to, tolen);
    if (r < 0)
        kx_perror_msg_and_die("sendto");
    return r;
}

int kx_xioctl(int fd, unsigned long request, void* arg, const char* name)
{
    int r = ioctl(fd, request, arg);
    if (r < 0)
        kx_simple_perror_msg_and_die(name);
    return r;
}

int ioctl_or_perror_and_die(int fd, unsigned long request, void* arg, const char* fmt, ...)
{
    int r = ioctl(fd, request, arg);
    if (r < 0) {
        // The error text is taken before the message is formatted, as later calls may change
        // errno; an errno of 0 gives no text.
        const char* err = errno ? strerror(errno) : nullptr;
        va_list p;
        va_start(p, fmt);
        kx_verror_msg(fmt, p, err);
        va_end(p);
        xfunc_die();
    }
    return r;
}

int kx_ioctl_or_warn(int fd, unsigned long request, void* arg, const char* name)
{
    int r = ioctl(fd, request, arg);
    if (r < 0)
        kx_simple_perror_msg(name);
    return r;
}

int open3_or_warn(const char* path, int flags, mode_t mode)
{
    int fd = open(path, flags, mode);
    if (fd < 0)
        kx_perror_msg("can't open '%s'", path);
    return fd;
}

int open_or_warn(const char* path, int flags) { return open3_or_warn(path, flags, 0666); }

DIR* warn_opendir(const char* path)
{
    DIR* d = opendir(path);
    if (!d)
        kx_perror_msg("can't open '%s'", path);
    return d;
}

char* xmalloc_readlink_or_warn(const char* path)
{
    char* s = xmalloc_readlink(path);
    if (!s)
        kx_error_msg("%s: cannot read link (not a symlink?)", path);
    return s;
}

// The buffer must be null or from the heap, and it is consumed: use only the returned pointer, as
// the old block may have moved or, on failure, been freed.
char* xrealloc_getcwd_or_warn(char* buf)
{
    // Sizes run 192, 256, 320 and so on while getcwd reports ERANGE. A path of 200 characters
    // needs 201 bytes, so 192 fails, 256 fits, and the block is then trimmed to 201.
    for (size_t size = 192;; size += 64) {
        buf = static_cast<char*>(xrealloc(buf, size));
        if (getcwd(buf, size))
            return static_cast<char*>(xrealloc(buf, strlen(buf) + 1));
        if (errno != ERANGE) {
            free(buf);
            kx_simple_perror_msg("getcwd");
            return nullptr;
        }
    }
}
