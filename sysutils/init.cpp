// init (also linuxrc): process 1. Sets up the console, runs the start-up
// entries of /etc/inittab, keeps the respawn and askfirst entries alive,
// reaps orphans, and carries out the halt, power-off, reboot, reload and
// re-execution requests that arrive as signals.
//
// The signal handlers only record what arrived. Every handled signal stays
// blocked except while init sleeps or waits, and the waiting places act on
// the records: a walk of the entry list is never interrupted by a change
// of that list. A reload or Ctrl-Alt-Del that arrives while a start-up,
// shutdown or Ctrl-Alt-Del entry is being waited for is carried out when
// that walk is over; halt, power-off, reboot and re-execution are carried
// out at once.
#include "sysutils/init.h"

#include "core/libkx.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <linux/reboot.h>
#include <linux/serial.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>

namespace {

// Code byte, then the keyword, entry after entry; an empty entry ends it.
constexpr char action_keywords[] =
    "\x01" "sysinit\0"
    "\x02" "respawn\0"
    "\x04" "askfirst\0"
    "\x08" "wait\0"
    "\x10" "once\0"
    "\x20" "ctrlaltdel\0"
    "\x40" "shutdown\0"
    "\x80" "restart\0";

// The characters that make init run a command through the shell.
constexpr char shell_characters[] = "~`!$^&*()=|\\{}[];\"'<>?";
static_assert(sizeof shell_characters - 1 == 22);

constexpr char inittab_path[] = "/etc/inittab";
constexpr char askfirst_prompt[] = "\nPlease press Enter to activate this console. ";
static_assert(sizeof askfirst_prompt - 1 == 46);

enum : int { TO_LOG = 1, TO_CONSOLE = 2 };

struct inittab_entry {
    inittab_entry* next;
    int32_t pid;
    uint8_t action;
    char terminal[inittab_terminal_size];
    char command[inittab_command_size];
};

// The signals init handles; SIGCHLD only wakes it to reap.
constexpr int request_signals[] = {SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGTERM,
                                   SIGINT, SIGCONT, SIGSTOP, SIGTSTP};

inittab_entry* entries;
const char* log_device = "/dev/tty5";
int log_fd = -1;

// What the handlers recorded, by signal number.
volatile sig_atomic_t pending[_NSIG];
// The mask init was started with (its children get it back), and the masks
// under which it sleeps: requests only, or requests and SIGCHLD.
sigset_t startup_mask, handled_set, wake_requests, wake_all;
// From the main loop on SIGHUP reloads instead of re-executing.
bool in_main_loop;
// A shutdown or re-execution is under way: no further request is taken.
bool shutting_down;
// Children reaped so far; the main loop's wait ends when this moves.
unsigned long reaped_count;

void record_signal(int sig)
{
    pending[sig] = 1;
    if (sig == SIGTSTP) // only a SIGCONT after the stop ends it
        pending[SIGCONT] = 0;
}

bool take(int sig)
{
    if (!pending[sig])
        return false;
    pending[sig] = 0;
    return true;
}

// ---- The log ----

void init_log(int where, const char* fmt, ...) KX_PRINTF(2, 3);
void init_log(int where, const char* fmt, ...)
{
    char msg[128];
    msg[0] = '\r';
    va_list args;
    va_start(args, fmt);
    int n = vsnprintf(msg + 1, 126, fmt, args);
    va_end(args);
    if (n < 0)
        n = 0;
    if (n > 125)
        n = 125;
    msg[1 + n] = '\n';
    size_t len = size_t(n) + 2;

    if (log_fd < 0) {
        if (!log_device) {
            log_fd = STDERR_FILENO;
        } else {
            log_fd = device_open(log_device, O_WRONLY | O_NONBLOCK | O_NOCTTY);
            if (log_fd < 0) {
                kx_error_msg("can't log to %s", log_device);
                (void)full_write(STDERR_FILENO, msg, len);
                return;
            }
            close_on_exec_on(log_fd);
        }
    }
    if (where & TO_LOG) {
        (void)full_write(log_fd, msg, len);
        if (log_fd == STDERR_FILENO)
            return;
    }
    if (where & TO_CONSOLE)
        (void)full_write(STDERR_FILENO, msg, len);
}

// ---- Small process helpers ----

void request_reboot(unsigned command)
{
    pid_t pid = vfork();
    if (pid == 0) {
        // In a pid namespace other than the first the kernel ends the
        // namespace instead of the machine; process 1 never makes the call.
        syscall(SYS_reboot, LINUX_REBOOT_MAGIC1, LINUX_REBOOT_MAGIC2, command, nullptr);
        _exit(0);
    }
    if (pid > 0)
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
}

// Marks the entries whose process ended as free to start again.
void note_exit(pid_t pid)
{
    reaped_count++;
    for (inittab_entry* e = entries; e; e = e->next) {
        if (e->pid == pid) {
            e->pid = 0;
            init_log(TO_LOG, "process '%s' (pid %d) exited. Scheduling it for restart.",
                     e->command, int(pid));
        }
    }
}

// Reaps every child that has ended. True when `awaited` was among them, or
// when there is no child at all.
bool reap_children(pid_t awaited)
{
    bool found = false;
    for (;;) {
        pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid > 0) {
            note_exit(pid);
            found |= pid == awaited;
            continue;
        }
        if (pid < 0 && errno == EINTR)
            continue;
        return found || (pid < 0 && errno == ECHILD);
    }
}

// Sleeps until a signal init handles arrives (SIGCHLD too when `children`),
// or until `timeout` has passed (null: no limit).
void pause_for_signals(const struct timespec* timeout, bool children)
{
    ppoll(nullptr, 0, timeout, children ? &wake_all : &wake_requests);
}

void handle_requests(bool walking);
[[noreturn]] void on_shutdown_signal(int sig);

timespec now_monotonic()
{
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t;
}

// Sleeps `seconds` whole. Requests are acted on as they come; during a
// shutdown the children that end meanwhile are reaped instead.
void sleep_seconds(unsigned seconds)
{
    timespec deadline = now_monotonic();
    deadline.tv_sec += time_t(seconds);
    for (;;) {
        timespec now = now_monotonic();
        timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_sec--;
            left.tv_nsec += 1000000000;
        }
        if (left.tv_sec < 0)
            break;
        pause_for_signals(&left, shutting_down);
        if (shutting_down)
            reap_children(0);
        else
            handle_requests(false);
    }
}

[[noreturn]] void idle_forever()
{
    for (;;)
        sleep_seconds(1);
}

// Waits for `pid` to end; other children that end meanwhile are reaped too.
void wait_for(pid_t pid)
{
    while (!reap_children(pid)) {
        pause_for_signals(nullptr, true);
        handle_requests(true);
    }
}

void default_signals_for_child()
{
    for (int sig : request_signals)
        signal(sig, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    sigprocmask(SIG_SETMASK, &startup_mask, nullptr);
}

// Runs a fixed command line through the shell and waits for it.
void run_shell_command(const char* command)
{
    pid_t pid = fork();
    if (pid == 0) {
        default_signals_for_child();
        const char* shell = kx_default_login_shell + 1;
        execl(shell, shell, "-c", command, static_cast<char*>(nullptr));
        _exit(127);
    }
    if (pid > 0)
        wait_for(pid);
}

// ---- Terminals ----

void reset_terminal_modes()
{
    struct termios tty;
    if (tcgetattr(STDIN_FILENO, &tty) != 0)
        return; // not a terminal: nothing to set
    tty.c_cc[VINTR] = 3;
    tty.c_cc[VQUIT] = 28;
    tty.c_cc[VERASE] = 127;
    tty.c_cc[VKILL] = 21;
    tty.c_cc[VEOF] = 4;
    tty.c_cc[VSTART] = 17;
    tty.c_cc[VSTOP] = 19;
    tty.c_cc[VSUSP] = 26;
    tty.c_line = 0;
    tty.c_cflag &= CBAUD | CBAUDEX | CSIZE | CSTOPB | PARENB | PARODD;
    tty.c_cflag |= CREAD | HUPCL | CLOCAL;
    tty.c_iflag = ICRNL | IXON | IXOFF;
    tty.c_oflag = OPOST | ONLCR;
    tty.c_lflag = ISIG | ICANON | ECHO | ECHOE | ECHOK | ECHOCTL | ECHOKE | IEXTEN;
    tcsetattr(STDIN_FILENO, TCSANOW, &tty);
}

void attach_to_terminal(const char* terminal, bool exit_on_failure)
{
    if (terminal[0]) {
        int fd = device_open(terminal, O_RDWR);
        if (fd < 0) {
            init_log(TO_LOG | TO_CONSOLE, "Can't open %s: %s", terminal, strerror(errno));
            if (exit_on_failure)
                _exit(1);
            on_shutdown_signal(SIGUSR1);
        }
        dup2(fd, 0);
        dup2(fd, 1);
        dup2(fd, 2);
        if (fd > 2)
            close(fd);
    }
    reset_terminal_modes();
}

void setup_console()
{
    const char* device = getenv("CONSOLE");
    if (!device)
        device = getenv("console");
    if (device) {
        int fd = open(device, O_RDWR | O_NONBLOCK | O_NOCTTY);
        if (fd >= 0) {
            // Opened without waiting for the line; reads must wait, or an
            // askfirst entry on the console would not wait for Enter.
            fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            dup2(fd, 0);
            dup2(fd, 1);
            dup2(fd, 2);
            while (fd > 2)
                close(fd--);
        }
    } else {
        kx_sanitize_stdio();
    }
    const char* term = getenv("TERM");
    struct serial_struct serial;
    if (ioctl(STDIN_FILENO, TIOCGSERIAL, &serial) == 0) {
        if (!term || strcmp(term, "linux") == 0)
            putenv(const_cast<char*>("TERM=vt102"));
        log_device = nullptr;
    } else if (!term) {
        putenv(const_cast<char*>("TERM=linux"));
    }
}

// ---- The entry list ----

void add_inittab_entry(uint8_t action, const char* command, const char* terminal)
{
    if (action == INIT_ASKFIRST && strcmp(terminal, kx_dev_null) == 0)
        return;
    inittab_entry** link = &entries;
    for (; *link; link = &(*link)->next) {
        inittab_entry* e = *link;
        if (strcmp(e->command, command) == 0 && strcmp(e->terminal, terminal) == 0) {
            e->action = action;
            return;
        }
    }
    auto* e = static_cast<inittab_entry*>(xzalloc(sizeof(inittab_entry)));
    safe_strncpy(e->command, command, sizeof e->command);
    safe_strncpy(e->terminal, terminal, sizeof e->terminal);
    e->action = action;
    *link = e;
}

void remove_entry(inittab_entry* gone)
{
    for (inittab_entry** link = &entries; *link; link = &(*link)->next) {
        if (*link == gone) {
            *link = gone->next;
            free(gone);
            return;
        }
    }
}

void add_builtin_table()
{
    const char* shell = kx_default_login_shell;
    add_inittab_entry(INIT_CTRLALTDEL, "reboot", "");
    add_inittab_entry(INIT_SHUTDOWN, "umount -a -r", "");
    add_inittab_entry(INIT_RESTART, "init", "");
    add_inittab_entry(INIT_ASKFIRST, shell, "");
    add_inittab_entry(INIT_ASKFIRST, shell, "/dev/tty2");
    add_inittab_entry(INIT_ASKFIRST, shell, "/dev/tty3");
    add_inittab_entry(INIT_ASKFIRST, shell, "/dev/tty4");
    add_inittab_entry(INIT_SYSINIT, "/etc/init.d/rcS", "");
}

void read_inittab()
{
    FILE* file = fopen(inittab_path, "r");
    if (!file) {
        add_builtin_table();
        return;
    }
    char buf[inittab_command_size];
    while (fgets(buf, sizeof buf, file)) {
        size_t len = strlen(buf);
        bool whole = len && buf[len - 1] == '\n';
        if (whole) {
            buf[--len] = '\0';
        } else if (len == sizeof buf - 1) {
            int c = getc(file);
            if (c != EOF && c != '\n') {
                // Longer than a line may be: the rest is not a line of its
                // own (it would run the tail of a command as another one).
                while ((c = getc(file)) != EOF && c != '\n') {
                }
                init_log(TO_LOG | TO_CONSOLE, "Bad inittab entry: %s", buf);
                continue;
            }
        }
        char shown[inittab_command_size];
        memcpy(shown, buf, len + 1);
        inittab_line line;
        switch (parse_inittab_line(buf, &line)) {
        case inittab_parse::entry:
            add_inittab_entry(line.action, line.command, line.terminal);
            break;
        case inittab_parse::bad:
            init_log(TO_LOG | TO_CONSOLE, "Bad inittab entry: %s", shown);
            break;
        case inittab_parse::skip:
            break;
        }
    }
    fclose(file);
}

// ---- Running entries ----

pid_t spawn_entry(const inittab_entry* e)
{
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        init_log(TO_LOG | TO_CONSOLE, "Can't fork");
        return pid;
    }
    if (pid > 0)
        return pid;

    default_signals_for_child();
    setsid();
    attach_to_terminal(e->terminal, true);

    char* argv[inittab_command_size / 2 + 2];
    char copy[inittab_command_size];
    char shell_command[inittab_command_size + 8];
    if (strpbrk(e->command, shell_characters)) {
        memcpy(shell_command, "exec ", 5);
        safe_strncpy(shell_command + 5, e->command, sizeof shell_command - 5);
        argv[0] = const_cast<char*>(kx_default_login_shell + 1);
        argv[1] = const_cast<char*>("-c");
        argv[2] = shell_command;
        argv[3] = nullptr;
    } else {
        safe_strncpy(copy, e->command, sizeof copy);
        int n = 0;
        for (char* word = strtok(copy, " \t"); word; word = strtok(nullptr, " \t"))
            argv[n++] = word;
        argv[n] = nullptr;
    }
    const char* program = argv[0] ? argv[0] : "";
    // A shell on init's own console makes the console its controlling
    // terminal (a named terminal already is one, being opened by the
    // session's leader), so that Ctrl-C reaches the jobs it runs. Other
    // entries stay without one: a daemon that the start-up script leaves
    // behind must not get a hang-up when the script ends.
    if (!e->terminal[0] && (e->action == INIT_ASKFIRST || program[0] == '-'))
        ioctl(STDIN_FILENO, TIOCSCTTY, 0);
    if (program[0] == '-')
        program++;

    if (e->action == INIT_ASKFIRST) {
        (void)full_write(STDOUT_FILENO, askfirst_prompt, sizeof askfirst_prompt - 1);
        char c;
        while (safe_read(STDIN_FILENO, &c, 1) == 1 && c != '\n') {
        }
    }
    init_log(TO_LOG, "starting pid %d, tty '%s': '%s'", int(getpid()), e->terminal, program);
    if (argv[0])
        execvp(program, argv);
    else
        errno = ENOENT;
    init_log(TO_LOG | TO_CONSOLE, "Cannot run '%s': %s", program, strerror(errno));
    _exit(255);
}

void run_entries_of_type(uint8_t type)
{
    inittab_entry* next;
    for (inittab_entry* e = entries; e; e = next) {
        next = e->next;
        if (e->action != type)
            continue;
        switch (type) {
        case INIT_RESPAWN:
        case INIT_ASKFIRST:
            if (e->pid == 0)
                e->pid = spawn_entry(e);
            break;
        case INIT_ONCE:
            spawn_entry(e);
            remove_entry(e);
            break;
        default: {
            pid_t pid = spawn_entry(e);
            if (pid > 0)
                wait_for(pid);
            remove_entry(e);
            break;
        }
        }
    }
}

// ---- Requests ----

void stop_all_processes()
{
    shutting_down = true;
    run_entries_of_type(INIT_SHUTDOWN);
    // Every handled signal is blocked already; none is acted on from now.
    init_log(TO_LOG | TO_CONSOLE, "The system is going down NOW!");
    if constexpr (!kx_legacy) {
        run_shell_command("killall radvd");
        run_shell_command("killall dhcp6c");
        sleep_seconds(1);
    }
    request_reboot(LINUX_REBOOT_CMD_CAD_ON);
    run_shell_command("killall -SIGUSR1 pppc");
    sleep_seconds(1);

    init_log(TO_LOG | TO_CONSOLE, "Sending SIG%s to all processes", "TERM");
    kill(-1, SIGTERM);
    sync();
    sleep_seconds(1);

    init_log(TO_LOG | TO_CONSOLE, "Sending SIG%s to all processes", "KILL");
    kill(-1, SIGKILL);
    sync();
    sleep_seconds(1);
}

void on_shutdown_signal(int sig)
{
    stop_all_processes();
    const char* word = "halt";
    unsigned command = LINUX_REBOOT_CMD_HALT;
    if (sig == SIGTERM) {
        word = "reboot";
        command = LINUX_REBOOT_CMD_RESTART;
    } else if (sig == SIGUSR2) {
        word = "poweroff";
        command = LINUX_REBOOT_CMD_POWER_OFF;
    }
    init_log(TO_LOG | TO_CONSOLE, "Requesting system %s", word);
    sleep_seconds(2);
    request_reboot(command);
    idle_forever();
}

void on_restart_signal()
{
    inittab_entry* e = entries;
    while (e && e->action != INIT_RESTART)
        e = e->next;
    if (!e)
        return;
    stop_all_processes();
    for (int sig : request_signals)
        signal(sig, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    sigprocmask(SIG_SETMASK, &startup_mask, nullptr);
    attach_to_terminal(e->terminal, false);
    char* argv[] = {e->command, nullptr};
    execvp(e->command, argv);
    init_log(TO_LOG | TO_CONSOLE, "Cannot run '%s': %s", e->command, strerror(errno));
    sigprocmask(SIG_BLOCK, &handled_set, nullptr);
    sleep_seconds(2);
    request_reboot(LINUX_REBOOT_CMD_HALT);
    idle_forever();
}

void on_reload_signal()
{
    init_log(TO_LOG, "reloading /etc/inittab");
    for (inittab_entry* e = entries; e; e = e->next)
        e->action = INIT_ONCE;
    read_inittab();
    inittab_entry* next;
    for (inittab_entry* e = entries; e; e = next) {
        next = e->next;
        if ((e->action & (INIT_ONCE | INIT_SYSINIT | INIT_WAIT)) && e->pid == 0)
            remove_entry(e);
    }
    run_entries_of_type(INIT_RESPAWN);
}

// Acts on the signals recorded since the last look. While a walk of the
// entry list waits for an entry (`walking`), reload and Ctrl-Alt-Del stay
// recorded for the main loop.
void handle_requests(bool walking)
{
    for (;;) {
        if (shutting_down)
            return;
        for (int sig : {SIGUSR1, SIGUSR2, SIGTERM})
            if (take(sig))
                on_shutdown_signal(sig);
        if (take(SIGQUIT) || (!in_main_loop && take(SIGHUP)))
            on_restart_signal();
        if (take(SIGTSTP)) {
            while (!pending[SIGCONT] && !shutting_down) {
                pause_for_signals(nullptr, false);
                for (int sig : {SIGUSR1, SIGUSR2, SIGTERM})
                    if (take(sig))
                        on_shutdown_signal(sig);
                if (take(SIGQUIT) || (!in_main_loop && take(SIGHUP)))
                    on_restart_signal();
            }
            pending[SIGCONT] = 0;
        }
        pending[SIGCONT] = 0;
        if (walking)
            return;
        if (take(SIGINT)) {
            run_entries_of_type(INIT_CTRLALTDEL);
            continue;
        }
        if (in_main_loop && take(SIGHUP)) {
            on_reload_signal();
            continue;
        }
        return;
    }
}

void install_handlers()
{
    sigemptyset(&handled_set);
    for (int sig : request_signals)
        sigaddset(&handled_set, sig);
    sigaddset(&handled_set, SIGCHLD);
    sigprocmask(SIG_BLOCK, &handled_set, &startup_mask);
    wake_all = startup_mask;
    for (int sig : request_signals)
        sigdelset(&wake_all, sig);
    sigdelset(&wake_all, SIGCHLD);
    wake_requests = wake_all;
    sigaddset(&wake_requests, SIGCHLD);

    struct sigaction sa {};
    sa.sa_handler = record_signal;
    sigfillset(&sa.sa_mask);
    for (int sig : request_signals)
        sigaction(sig, &sa, nullptr); // SIGSTOP is refused, as it must be
    sa.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
}

} // namespace

inittab_parse parse_inittab_line(char* line, inittab_line* out)
{
    char* id = line + strspn(line, " \t");
    if (!*id || *id == '#')
        return inittab_parse::skip;
    char* c1 = strchr(id, ':');
    if (!c1 || !c1[1])
        return inittab_parse::bad;
    char* c2 = strchr(c1 + 1, ':');
    if (!c2 || !c2[1])
        return inittab_parse::bad;
    char* c3 = strchr(c2 + 1, ':');
    if (!c3 || !c3[1])
        return inittab_parse::bad;
    *c1 = '\0';
    *c3 = '\0';
    const char* keyword = c2 + 1;
    uint8_t action = 0;
    for (const char* k = action_keywords; *k; k += strlen(k + 1) + 2) {
        if (strcmp(k + 1, keyword) == 0) {
            action = uint8_t(*k);
            break;
        }
    }
    if (!action)
        return inittab_parse::bad;
    out->action = action;
    out->terminal[0] = '\0';
    if (*id) {
        if (strncmp(id, "/dev/", 5) == 0)
            id += 5;
        char name[27];
        safe_strncpy(name, id, sizeof name);
        memcpy(out->terminal, "/dev/", 5);
        safe_strncpy(out->terminal + 5, name, sizeof out->terminal - 5);
    }
    safe_strncpy(out->command, c3 + 1, sizeof out->command);
    return inittab_parse::entry;
}

int init_main(int argc, char** argv)
{
    if (argv[1] && strcmp(argv[1], "-q") == 0)
        return kill(1, SIGHUP);
    if (getpid() != 1 && !strstr(applet_name, "linuxrc"))
        kx_show_usage();
    // Only process 1 may not end: a fatal error waits a month first. (Set
    // after the usage check, which ends through the same path.)
    die_sleep = 2592000;
    applet_name = xstrdup(applet_name); // argv[0] is overwritten below

    install_handlers();
    request_reboot(LINUX_REBOOT_CMD_CAD_OFF);

    if constexpr (!kx_legacy) {
        static const char aff[] = "kaltrop init and set aff\n";
        (void)full_write(STDOUT_FILENO, aff, sizeof aff - 1);
        cpu_set_t mask;
        CPU_ZERO(&mask);
        CPU_SET(1, &mask);
        // A machine with one processor refuses; that is no failure.
        sched_setaffinity(1, sizeof mask, &mask);
    }

    setup_console();
    reset_terminal_modes();

    if (chdir("/") != 0) {
        // there is always a root
    }
    setsid();
    putenv(const_cast<char*>("HOME=/"));
    putenv(const_cast<char*>(kx_PATH_root_path));
    putenv(const_cast<char*>("SHELL=/bin/sh"));
    putenv(const_cast<char*>("USER=root"));
    if (argc > 1)
        setenv("RUNLEVEL", argv[1], 1);

    init_log(TO_LOG | TO_CONSOLE, "init started: %s", kx_banner);

    if (argc > 1 && (strcmp(argv[1], "single") == 0 || strcmp(argv[1], "-s") == 0
                     || strcmp(argv[1], "1") == 0))
        add_inittab_entry(INIT_RESPAWN, kx_default_login_shell, "");
    else
        read_inittab();

    // Process listings show just "init".
    strncpy(argv[0], "init", strlen(argv[0]));
    for (int i = 1; i < argc; i++)
        memset(argv[i], 0, strlen(argv[i]));

    run_entries_of_type(INIT_SYSINIT);
    run_entries_of_type(INIT_WAIT);
    run_entries_of_type(INIT_ONCE);

    in_main_loop = true;
    for (;;) {
        handle_requests(false);
        run_entries_of_type(INIT_RESPAWN);
        run_entries_of_type(INIT_ASKFIRST);
        // A whole second, whatever arrives meanwhile: a command that fails
        // at once starts again at most once a second.
        sleep_seconds(1);
        // Then wait for a child to end (none at all: go on at once).
        unsigned long before = reaped_count;
        while (!reap_children(0) && reaped_count == before) {
            pause_for_signals(nullptr, true);
            handle_requests(false);
        }
    }
}
