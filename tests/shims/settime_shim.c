/* Preloaded into date under test: every request to set the clock is written
 * to the file that KX_SETTIME_LOG names ("CLOCK SECONDS NANOSECONDS", one line
 * each) and reported as done; without that variable the request is refused.
 * Either way the host's clock is never touched. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/time.h>
#include <time.h>

static int record(int clock, long long sec, long nsec)
{
    const char *path = getenv("KX_SETTIME_LOG");
    FILE *f = path ? fopen(path, "a") : NULL;
    if (!f) {
        errno = EPERM;
        return -1;
    }
    fprintf(f, "%d %lld %ld\n", clock, sec, nsec);
    fclose(f);
    return 0;
}

int clock_settime(clockid_t clock, const struct timespec *ts)
{
    return record((int)clock, (long long)ts->tv_sec, ts->tv_nsec);
}

int settimeofday(const struct timeval *tv, const struct timezone *tz)
{
    (void)tz;
    if (!tv)
        return 0;
    return record(-1, (long long)tv->tv_sec, (long)tv->tv_usec * 1000);
}
