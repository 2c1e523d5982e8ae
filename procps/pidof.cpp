// The pidof applet: the pids of the processes of the given names.
#include "procps/procps.h"

#include "core/libkx.h"

#include <cstdlib>

int pidof_main(int argc, char** argv)
{
    getopt32(argv, "");
    bool printed = false;
    for (char* name : kx::operands(argc, argv)) {
        pid_t* list = pidlist_reverse(find_pid_by_name(name));
        for (pid_t* p = list; *p; ++p) {
            printf(printed ? " %u" : "%u", unsigned(*p));
            printed = true;
        }
        free(list);
    }
    if (!printed)
        return 1;
    kx_putchar('\n');
    return 0;
}
