// The kill and killall applets: signals by process id or by command name.
// The shell's kill built-in runs kill_main inside the shell, again and again:
// nothing here may stay behind between runs, and no normal path exits.
#include "procps/procps.h"
#include "procps/signames.h"

#include "core/libkx.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace {

const char whom_msg[] = "you need to specify whom to kill";

// kill -l with arguments: numbers to names (of the low 7 bits, so an exit
// status such as 137 reads KILL) and names to numbers.
int list_signals(char** arg)
{
    for (; *arg; ++arg) {
        const char* text = *arg;
        if (*text >= '0' && *text <= '9') {
            kx::ulong_t n = kx_strtoul(text, nullptr, 10);
            if (errno != 0) {
                kx_error_msg("unknown signal '%s'", text);
                return 1;
            }
            printf("%s\n", get_signame(int(n & 0x7f)));
        } else {
            int signo = get_signum(text);
            if (signo < 0) {
                kx_error_msg("unknown signal '%s'", text);
                return 1;
            }
            printf("%d\n", signo);
        }
    }
    return 0;
}

int kill_pids(char** arg, int signo)
{
    int errors = 0;
    for (; *arg; ++arg) {
        // The shell passes a job's process group as " -PGID".
        const char* text = **arg == ' ' ? *arg + 1 : *arg;
        kx::long_t pid = kx_strtol(text, nullptr, 10);
        if (errno != 0) {
            kx_error_msg("bad pid '%s'", text);
            ++errors;
        } else if (kill(pid_t(pid), signo) != 0) {
            kx_perror_msg("cannot kill pid %d", int(pid));
            ++errors;
        }
    }
    return errors;
}

int kill_by_name(char** arg, int signo, bool quiet)
{
    // Only the applet itself is spared: killall sh from a shell signals
    // that shell too.
    pid_t self = getpid();
    int errors = 0;
    for (; *arg; ++arg) {
        pid_t* list = find_pid_by_name(*arg);
        if (!list[0]) {
            ++errors;
            if (!quiet)
                kx_error_msg("%s: no process killed", *arg);
        }
        for (pid_t* p = list; *p; ++p) {
            if (*p == self)
                continue;
            if (kill(*p, signo) != 0) {
                ++errors;
                if (!quiet)
                    kx_perror_msg("cannot kill pid %u", unsigned(*p));
            }
        }
        free(list);
    }
    return errors;
}

} // namespace

int kill_main(int argc, char** argv)
{
    size_t len = strlen(argv[0]);
    bool killall = len >= 3 && argv[0][len - 3] == 'a';
    if (argc < 2) {
        kx_error_msg(whom_msg);
        return 1;
    }
    char** arg = argv + 1;
    int signo = SIGTERM;
    bool quiet = false;
    if (arg[0][0] == '-') {
        if (strcmp(arg[0], "-l") == 0) {
            int status = 0;
            if (!arg[1])
                print_signames();
            else
                status = list_signals(arg + 1);
            // Inside the shell the listing must be out before its next
            // redirection.
            fflush(stdout);
            return status;
        }
        if (killall && strcmp(arg[0], "-q") == 0) {
            quiet = true;
            if (!*++arg)
                kx_show_usage();
        }
        if (arg[0][0] == '-') {
            const char* name = arg[0] + 1;
            // "-s NAME" and "-s NUMBER", the form scripts written for other
            // systems use. No signal is called "s", so no command line that
            // worked before reads differently; a lone "-s" stays the bad
            // signal name it always was.
            if (strcmp(arg[0], "-s") == 0 && arg[1])
                name = *++arg;
            signo = get_signum(name);
            if (signo == -1) {
                kx_error_msg("bad signal name '%s'", name);
                return 1;
            }
            if (!*++arg) {
                kx_error_msg(whom_msg);
                return 1;
            }
        }
    }
    int errors = killall ? kill_by_name(arg, signo, quiet) : kill_pids(arg, signo);
    // The exit status keeps the count, but 256 failures must not read as 0.
    return errors > 255 ? 255 : errors;
}
