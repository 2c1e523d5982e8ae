// The ps applet: one line per process with its user, size, state and
// command line, 79 columns wide.
#include "procps/procps.h"

#include "core/libkx.h"

namespace {
constexpr int line_width = 79;
}

int ps_main(int, char**)
{
    puts("  PID  Uid        VSZ Stat Command");
    char cmdline[line_width + 1];
    process_record* p = nullptr;
    while ((p = procps_scan(p, SCAN_PID | SCAN_UIDGID | SCAN_COMM | SCAN_STATE | SCAN_VSZ))) {
        const char* user = get_cached_username(p->uid);
        int used = p->vsz
                       ? printf("%5u %-8s %6llu %s ", p->pid, user, (unsigned long long)p->vsz,
                                p->state)
                       : printf("%5u %-8s        %s ", p->pid, user, p->state);
        int room = used >= 0 && used < line_width ? line_width - used : 0;
        // Looked up in the scan's own /proc: one path walk less a process.
        kx::read_cmdline_at(dirfd(p->dir), cmdline, room, p->pid, p->comm);
        puts(cmdline);
    }
    return 0;
}
