// halt, poweroff and reboot: ask init to stop the system by a signal, or
// with -f stop it at once through the kernel.
#include "core/libkx.h"
#include "procps/procps.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <linux/reboot.h>
#include <sys/syscall.h>

namespace {
// bit i is the i-th letter of "d:nf"
enum : uint32_t { opt_d = 1u << 0, opt_n = 1u << 1, opt_f = 1u << 2 };

// By the first letter of the applet's name, in the order of "hpr".
constexpr int signals[] = {SIGUSR1, SIGUSR2, SIGTERM};
constexpr unsigned kernel_commands[] = {LINUX_REBOOT_CMD_HALT, LINUX_REBOOT_CMD_POWER_OFF,
                                        LINUX_REBOOT_CMD_RESTART};
} // namespace

int halt_main(int, char** argv)
{
    static const char letters[] = "hpr";
    const char* at = strchr(letters, applet_name[0]);
    size_t which = at && *at ? size_t(at - letters) : 0;

    char* delay = nullptr;
    uint32_t opts = getopt32(argv, "d:nf", &delay);
    if (opts & opt_d)
        sleep(unsigned(xatoul(delay)));
    if (!(opts & opt_n))
        sync();

    int rc;
    if (opts & opt_f) {
        rc = int(syscall(SYS_reboot, LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2,
                         kernel_commands[which], nullptr));
    } else {
        // An initial RAM disk's init runs as linuxrc: it gets the request.
        pid_t* pids = find_pid_by_name("linuxrc");
        rc = -1;
        if (pids[0] > 0)
            rc = kill(pids[0], signals[which]);
        free(pids);
        if (rc != 0)
            rc = kill(1, signals[which]);
    }
    if (rc != 0) {
        kx_error_msg("no");
        return rc;
    }
    return 0;
}
