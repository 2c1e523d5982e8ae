// Finding processes by name, for kill, killall, pidof and halt.
#include "procps/procps.h"

#include "core/libkx.h"

#include <cstdlib>
#include <cstring>

pid_t* find_pid_by_name(const char* name)
{
    pid_t* list = static_cast<pid_t*>(xmalloc(sizeof(pid_t)));
    size_t count = 0;
    process_record* p = nullptr;
    while ((p = procps_scan(p, SCAN_PID | SCAN_COMM | SCAN_ARGV0))) {
        // A name of 15 characters may have been cut by the kernel: only the
        // first argument can tell then.
        bool match = (p->comm[sizeof p->comm - 2] == '\0' && strcmp(p->comm, name) == 0)
                     || (p->argv0 && strcmp(kx_basename(p->argv0), name) == 0);
        if (match) {
            list = static_cast<pid_t*>(xrealloc(list, sizeof(pid_t) * (count + 2)));
            list[count++] = pid_t(p->pid);
        }
    }
    list[count] = 0;
    return list;
}

pid_t* pidlist_reverse(pid_t* list)
{
    size_t n = 0;
    while (list[n])
        ++n;
    for (size_t i = 0; i < n / 2; ++i) {
        pid_t t = list[i];
        list[i] = list[n - 1 - i];
        list[n - 1 - i] = t;
    }
    return list;
}
