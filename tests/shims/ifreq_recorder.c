/* Preloaded into ifconfig and route under test: every ioctl whose request
 * number is in $KX_IOCTL_RECORD (comma-separated hex) is appended to the
 * file $KX_IOCTL_LOG as "REQUEST HEXBYTES" (the first $KX_IOCTL_BYTES bytes
 * of its argument, default 40: one struct ifreq); a request also in
 * $KX_IOCTL_FAKE is answered 0 without reaching the kernel, so requests the
 * test host's kernel refuses can be seen whole; for a faked request,
 * $KX_IOCTL_ANSWER_<request in hex> (HEXBYTES) is written over its argument
 * from byte 16 on (after an interface name), as the kernel would answer.
 * Built by the tests with the host's C compiler, and with the target's for
 * the target's programs. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int listed(const char *var, unsigned long request)
{
    const char *list = getenv(var);
    if (!list)
        return 0;
    for (const char *p = list; *p;) {
        char *end;
        unsigned long n = strtoul(p, &end, 16);
        if (end == p)
            return 0;
        if (n == request)
            return 1;
        p = *end == ',' ? end + 1 : end;
    }
    return 0;
}

static int recorded_ioctl(const char *name, int fd, unsigned long request, void *arg)
{
    if (listed("KX_IOCTL_RECORD", request)) {
        const char *path = getenv("KX_IOCTL_LOG");
        const char *count_text = getenv("KX_IOCTL_BYTES");
        int count = count_text ? atoi(count_text) : 40;
        FILE *f = path ? fopen(path, "a") : NULL;
        if (f) {
            fprintf(f, "%04lx ", request);
            for (int i = 0; i < count; i++)
                fprintf(f, "%02x", ((unsigned char *)arg)[i]);
            fputc('\n', f);
            fclose(f);
        }
    }
    if (listed("KX_IOCTL_FAKE", request)) {
        char var[64];
        snprintf(var, sizeof(var), "KX_IOCTL_ANSWER_%lx", request);
        const char *answer = getenv(var);
        for (int i = 0; answer && answer[2 * i] && answer[2 * i + 1]; i++) {
            char byte[3] = {answer[2 * i], answer[2 * i + 1], 0};
            ((unsigned char *)arg)[16 + i] = (unsigned char)strtoul(byte, NULL, 16);
        }
        return 0;
    }
    int (*real)(int, unsigned long, ...) =
        (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, name);
    return real(fd, request, arg);
}

int ioctl(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return recorded_ioctl("ioctl", fd, request, arg);
}

/* A 32-bit program built with a 64-bit time_t (the gateway's) calls ioctl
 * by this name. */
int __ioctl_time64(int fd, unsigned long request, ...)
{
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    return recorded_ioctl("__ioctl_time64", fd, request, arg);
}
