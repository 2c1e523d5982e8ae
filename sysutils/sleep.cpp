// The sleep applet: waits a whole number of seconds.
#include "core/libkx.h"

#include <ctime>

int sleep_main(int argc, char** argv)
{
    if (argc != 2)
        kx_show_usage();
    struct timespec left {};
    left.tv_sec = time_t(xatoul(argv[1]));
    if (nanosleep(&left, &left) != 0)
        kx_perror_nomsg_and_die(); // cut short by a signal
    return 0;
}
