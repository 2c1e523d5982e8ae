/* An LD_PRELOAD recorder of ioctl requests, for the tests of requests the
 * kernel here refuses or does not know (strace shows a request's number,
 * not its bytes).
 *
 *   KX_IOCTL_LOG=FILE          append one line per recorded request:
 *                              "REQ HEXBYTES\n" (REQ in hex, as 0x89c2)
 *   KX_IOCTL_RECORD=REQ:SIZE,...  the requests to record and the size of
 *                              the record each one points at
 *   KX_IOCTL_ANSWER=REQ:ERRNO,... answer these requests without asking the
 *                              kernel: 0 succeeds, else -1 with that errno
 *
 * Requests not named go to the kernel untouched.  The answer is given
 * after the bytes are recorded. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* The value listed for request req in a "REQ:N,REQ:N" list, or -1. */
static long listed(const char *list, unsigned long req)
{
    while (list && *list) {
        char *end;
        unsigned long r = strtoul(list, &end, 0);
        if (*end != ':')
            return -1;
        long n = strtol(end + 1, &end, 0);
        if (r == req)
            return n;
        list = *end == ',' ? end + 1 : NULL;
    }
    return -1;
}

static void record(unsigned long req, const unsigned char *arg, long size)
{
    const char *path = getenv("KX_IOCTL_LOG");
    if (!path)
        return;
    char line[8192];
    int n = snprintf(line, sizeof line, "0x%lx ", req);
    for (long i = 0; i < size && n + 3 < (int)sizeof line; ++i)
        n += snprintf(line + n, sizeof line - n, "%02x", arg[i]);
    line[n++] = '\n';
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
        ssize_t w = write(fd, line, n);
        (void)w;
        close(fd);
    }
}

typedef int (*ioctl_fn)(int, unsigned long, void *);

static int recorded_ioctl(ioctl_fn *real, const char *name, int fd, unsigned long req, void *arg)
{
    long size = listed(getenv("KX_IOCTL_RECORD"), req);
    if (size >= 0)
        record(req, arg, size);
    long answer = listed(getenv("KX_IOCTL_ANSWER"), req);
    if (answer == 0)
        return 0;
    if (answer > 0) {
        errno = (int)answer;
        return -1;
    }
    if (!*real)
        *real = (ioctl_fn)dlsym(RTLD_NEXT, name);
    return (*real)(fd, req, arg);
}

int ioctl(int fd, unsigned long req, ...)
{
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    static ioctl_fn real;
    return recorded_ioctl(&real, "ioctl", fd, req, arg);
}

/* A 32-bit program built with a 64-bit time_t (the gateway's) calls ioctl
 * by this name. */
int __ioctl_time64(int fd, unsigned long req, ...)
{
    va_list ap;
    va_start(ap, req);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    static ioctl_fn real;
    return recorded_ioctl(&real, "__ioctl_time64", fd, req, arg);
}
