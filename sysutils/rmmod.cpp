// The rmmod applet: unloads kernel modules by name through the kernel's
// delete_module call.
#include "core/libkx.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/syscall.h>

namespace {

// bit i is the i-th letter of "wfa"
enum : uint32_t {
    opt_w = 1u << 0,
    opt_f = 1u << 1,
    opt_a = 1u << 2,
};

// The kernel reads at most this many characters of a module's name and
// silently drops the rest (its name field is 64 bytes less one long).
constexpr size_t max_name = 64 - sizeof(kx::ulong_t) - 1;

} // namespace

int rmmod_main(int, char** argv)
{
    uint32_t opts = getopt32(argv, "wfa");
    // By default a module in use is not waited for.
    long flags = opts & opt_w ? O_EXCL : O_NONBLOCK | O_EXCL;
    if (opts & opt_f)
        flags |= O_TRUNC;

    if (opts & opt_a) {
        if (syscall(SYS_delete_module, nullptr, flags) == 0 || errno == EFAULT)
            return 0;
        kx_simple_perror_msg_and_die("rmmod");
    }

    char** args = argv + optind;
    if (!*args)
        kx_show_usage();
    int status = 0;
    for (; *args; ++args) {
        // /lib/modules/usb-storage.ko is the module usb_storage.
        char* name = xstrdup(kx_basename(*args));
        name[strcspn(name, ".")] = '\0';
        for (char* p = name; *p; ++p) {
            if (*p == '-')
                *p = '_';
        }
        int rc;
        if (strlen(name) > max_name) {
            errno = ENAMETOOLONG; // a shorter name might be another module's
            rc = -1;
        } else {
            rc = int(syscall(SYS_delete_module, name, flags));
        }
        if (rc != 0) {
            kx_simple_perror_msg(*args);
            status = 1;
        }
        free(name);
    }
    return status;
}
