// The insmod applet: loads one kernel module file with its parameters
// through the kernel's init_module call.
#include "core/libkx.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>

namespace {

// The largest image the gateway's init_module takes: its length is a
// signed 32-bit number there.
constexpr size_t max_image = size_t(kx::long_max);

[[noreturn]] void cannot_insert(const char* file, const char* reason)
{
    kx_error_msg_and_die("cannot insert '%s': %s", file, reason);
}

// The whole module file, of any length up to max_image; dies on failure.
char* read_image(const char* file, size_t* len)
{
    kx::unique_fd fd(xopen(file, O_RDONLY));
    struct stat sb;
    if (fstat(fd.get(), &sb) == 0 && S_ISREG(sb.st_mode) && uint64_t(sb.st_size) > max_image)
        cannot_insert(file, strerror(EFBIG));
    size_t cap = S_ISREG(sb.st_mode) && sb.st_size > 0 ? size_t(sb.st_size) + 1 : 4096;
    char* image = static_cast<char*>(xmalloc(cap));
    size_t used = 0;
    for (;;) {
        if (used == cap) {
            cap = cap > max_image / 2 ? max_image + 1 : cap * 2;
            image = static_cast<char*>(xrealloc(image, cap));
        }
        ssize_t n = safe_read(fd.get(), image + used, cap - used);
        if (n < 0)
            kx_perror_msg_and_die("'%s'", file);
        if (n == 0)
            break;
        used += size_t(n);
        if (used > max_image)
            cannot_insert(file, strerror(EFBIG));
    }
    *len = used;
    return image;
}

} // namespace

int insmod_main(int, char** argv)
{
    const char* file = argv[1];
    if (!file)
        kx_show_usage();

    // Every parameter and a blank; one holding a blank goes in double quotes.
    size_t len = 0;
    for (char** a = argv + 2; *a; ++a)
        len += strlen(*a) + 3;
    char* params = static_cast<char*>(xmalloc(len + 1));
    char* at = params;
    for (char** a = argv + 2; *a; ++a) {
        bool quote = strchr(*a, ' ') != nullptr;
        size_t n = strlen(*a);
        if (quote)
            *at++ = '"';
        memcpy(at, *a, n);
        at += n;
        if (quote)
            *at++ = '"';
        *at++ = ' ';
    }
    *at = '\0';

    size_t image_len;
    char* image = read_image(file, &image_len);
    if (syscall(SYS_init_module, image, image_len, params) == 0)
        return 0;
    switch (errno) {
    case ENOENT:
        cannot_insert(file, "unknown symbol in module");
    case ESRCH:
        cannot_insert(file, "module has wrong symbol version");
    case ENOEXEC:
        cannot_insert(file, "invalid module format");
    case EINVAL:
        cannot_insert(file, "invalid parameters");
    default:
        cannot_insert(file, strerror(errno));
    }
}
