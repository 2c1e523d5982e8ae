// The signal-name table. Each name sits at the number the platform's
// <signal.h> gives it, so a build for the gateway reads HUP to XFSZ with
// slot 7 empty, and a build for another host names that host's slots.
#include "procps/signames.h"

#include "core/libkx.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <strings.h>

namespace {
constexpr int signame_slots = 32;
constexpr int signame_width = 7; // six characters and the NUL

struct named_signal {
    int number;
    const char* name;
};

constexpr named_signal named_signals[] = {
    {0, "EXIT"},          {SIGHUP, "HUP"},     {SIGINT, "INT"},      {SIGQUIT, "QUIT"},
    {SIGILL, "ILL"},      {SIGTRAP, "TRAP"},   {SIGABRT, "ABRT"},    {SIGFPE, "FPE"},
    {SIGKILL, "KILL"},    {SIGBUS, "BUS"},     {SIGSEGV, "SEGV"},    {SIGSYS, "SYS"},
    {SIGPIPE, "PIPE"},    {SIGALRM, "ALRM"},   {SIGTERM, "TERM"},    {SIGUSR1, "USR1"},
    {SIGUSR2, "USR2"},    {SIGCHLD, "CHLD"},   {SIGPWR, "PWR"},      {SIGWINCH, "WINCH"},
    {SIGURG, "URG"},      {SIGPOLL, "POLL"},   {SIGSTOP, "STOP"},    {SIGTSTP, "TSTP"},
    {SIGCONT, "CONT"},    {SIGTTIN, "TTIN"},   {SIGTTOU, "TTOU"},    {SIGVTALRM, "VTALRM"},
    {SIGPROF, "PROF"},    {SIGXCPU, "XCPU"},   {SIGXFSZ, "XFSZ"},
};

struct signame_table {
    char name[signame_slots][signame_width];
};

// No two names share a number and each fits its slot.
constexpr bool named_signals_fit()
{
    for (const named_signal& a : named_signals) {
        int length = 0;
        while (a.name[length] != '\0')
            ++length;
        if (length >= signame_width)
            return false;
        for (const named_signal& b : named_signals)
            if (&a != &b && a.number == b.number)
                return false;
    }
    return true;
}
static_assert(named_signals_fit(), "two names for one signal number, or a name too long");

constexpr signame_table make_signame_table()
{
    signame_table table{};
    for (const named_signal& s : named_signals) {
        if (s.number < 0 || s.number >= signame_slots)
            continue; // a host number the 32 slots cannot hold stays unnamed
        for (int i = 0; s.name[i] != '\0'; ++i)
            table.name[s.number][i] = s.name[i];
    }
    return table;
}

constexpr signame_table signames = make_signame_table();
} // namespace

const char* get_signame(int number)
{
    if (number >= 0 && number < signame_slots && signames.name[number][0] != '\0')
        return signames.name[number];
    return itoa(number);
}

int get_signum(const char* text)
{
    int saved = errno;
    char* end;
    kx::ulong_t n = kx_strtoul(text, &end, 10);
    bool number = errno == 0;
    errno = saved;
    if (number)
        return int(n);
    if (strncasecmp(text, "SIG", 3) == 0)
        text += 3;
    if (*text == '\0')
        return -1;
    for (int i = 0; i < signame_slots; ++i)
        if (signames.name[i][0] != '\0' && strcasecmp(text, signames.name[i]) == 0)
            return i;
    return -1;
}

void print_signames()
{
    for (int i = 1; i < signame_slots; ++i)
        if (signames.name[i][0] != '\0')
            printf("%s\n", signames.name[i]);
}

#if defined(__mips__)
// The gateway's own numbering, slot for slot.
namespace {
constexpr const char* gateway_table[signame_slots] = {
    "EXIT", "HUP",  "INT",  "QUIT", "ILL",  "TRAP", "ABRT",  "",       "FPE",  "KILL", "BUS",
    "SEGV", "SYS",  "PIPE", "ALRM", "TERM", "USR1", "USR2",  "CHLD",   "PWR",  "WINCH", "URG",
    "POLL", "STOP", "TSTP", "CONT", "TTIN", "TTOU", "VTALRM", "PROF",  "XCPU", "XFSZ",
};
constexpr bool is_gateway_table()
{
    for (int i = 0; i < signame_slots; ++i)
        for (int c = 0; c < signame_width; ++c) {
            if (signames.name[i][c] != gateway_table[i][c])
                return false;
            if (gateway_table[i][c] == '\0')
                break;
        }
    return true;
}
static_assert(is_gateway_table(), "the gateway's signal numbers");
} // namespace
#endif
