// kx-resolve NAME FAMILY [LOCAL]: looks NAME up through the gateway's
// resolver (FAMILY 2 or 10, or any number) and prints the record, one item
// a line ("name=", "type=", "length=", "addr=" per address), or "null".
// With KX_RESOLVE_TICK set, a signal interrupts it every 100 ms, as the
// transfer clients' watchdog does.
#include <arpa/inet.h>
#include <csignal>
#include <sys/time.h>
#include <cstdio>
#include <cstdlib>

#include "netdiag/resolver.h"

int main(int argc, char** argv)
{
    if (argc < 3) {
        fputs("usage: kx-resolve NAME FAMILY [LOCAL]\n", stderr);
        return 2;
    }
    if (getenv("KX_RESOLVE_TICK")) {
        struct sigaction sa {};
        sa.sa_handler = [](int) {};
        sigaction(SIGALRM, &sa, nullptr);
        struct itimerval tick = {{0, 100000}, {0, 100000}};
        setitimer(ITIMER_REAL, &tick, nullptr);
    }
    struct hostent* h = VXK_GPL_Gethostbyname(argv[1], atoi(argv[2]), argc > 3 ? argv[3] : nullptr);
    if (!h) {
        puts("null");
        return 1;
    }
    printf("name=%s\ntype=%d\nlength=%d\n", h->h_name, h->h_addrtype, h->h_length);
    for (char** a = h->h_addr_list; *a; ++a) {
        char text[INET6_ADDRSTRLEN];
        printf("addr=%s\n", inet_ntop(h->h_addrtype, *a, text, sizeof text));
    }
    return 0;
}
