// Jobs: the table of forked commands, collecting their statuses, process
// groups and the terminal under job control, job reports, and the jobs,
// fg, bg and wait built-ins.
#include "shell/shell.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/wait.h>
#include <termios.h>

namespace sh {

// Keeps track of the shell's child processes. make_job gives a job a slot in the table and a place
// on the current_job list, fork_shell starts its processes and records them, and wait_one matches
// each status from waitpid to a job and works out the job's state. wait_for_job, the built-ins and
// the reports before a prompt all rely on wait_one for that. The table owns the jobs, and free_job
// takes a job out of both structures. Under job control each job forked from the main shell has
// its own process group, and the terminal passes between those groups and the shell's.
pid_t last_background_pid;
bool job_control;

// A job is running while any process is, stopped if none runs but some are stopped, and done when
// all have ended.
enum job_state : uint8_t { job_running = 0, job_stopped = 1, job_done = 2 };

// One pipeline or command. It sits in a table slot, which gives its number, and on a list through
// prev, which gives the order for "%+" and "%-".
struct job {
    std::vector<process_record> procs;
    // Kept apart from the process statuses because the stopped process need not be the last one of
    // the pipeline.
    int stop_status;
    // Until this many processes are recorded the job counts as running, even if the ones already
    // forked have ended.
    int expected;
    uint8_t state;
    // Set by job_status, not when the status is collected.
    bool killed_by_sigint;
    bool uses_job_control;
    // Its status was asked for by the wait built-in, so make_job may reuse the slot.
    bool waited;
    // Stopped or ended since it was last shown.
    bool changed;
    job* prev;
};

namespace {

// The job table: slot i holds job number i + 1, or null.
struct job_table {
    // Slots are never closed up when a job goes, so the other jobs keep their numbers.
    job** slots;
    size_t count;
    job** begin() const { return slots; }
    job** end() const { return slots + count; }
    size_t size() const { return count; }
    job*& operator[](size_t i) const { return slots[i]; }
    // May move the array, so references into it do not survive. The new slots are null, meaning
    // free.
    void grow()
    {
        slots = static_cast<job**>(shell_realloc(slots, (count + 4) * sizeof(job*)));
        for (size_t i = 0; i < 4; i++)
            slots[count + i] = nullptr;
        count += 4;
    }
    // Frees the array only; the jobs must have been freed before.
    void clear()
    {
        free(slots);
        slots = nullptr;
        count = 0;
    }
};
job_table jobs;
// Head of the list: the current job, followed by the previous one.
job* current_job;
// Children forked without a job, counted down by wait_one when a status matches no job.
int outstanding_jobless;
// Above zero, stopped_jobs keeps quiet. It is set to 2 and halved to 1 and then 0, so the warning
// can return after two calls of halve_stopped_warning.
int stopped_warning;
// The shell's own descriptor for the terminal, -1 without job control.
int tty_fd = -1;
// The group that owned the terminal before job control; it gets the terminal back when job control
// is turned off.
pid_t initial_pgrp;

int job_number(const job* j)
{
    for (size_t i = 0; i < jobs.size(); i++)
        if (jobs[i] == j)
            return int(i) + 1;
    return 0;
}

// Does nothing to the list if the job is not on it. The table slot is left alone.
void unlink_job(job* j)
{
    for (job** p = &current_job; *p; p = &(*p)->prev) {
        if (*p == j) {
            *p = j->prev;
            break;
        }
    }
    j->prev = nullptr;
}

// Mode 2 only takes the job off the list, mode 0 puts it at the head, and mode 1 puts it behind
// the stopped jobs at the head. With stopped A before running B, placing C in mode 1 gives A, C,
// B.
void set_current_job(job* j, int mode)
{
    unlink_job(j);
    if (mode == 2)
        return;
    if (mode == 0) {
        j->prev = current_job;
        current_job = j;
        return;
    }
    job** p = &current_job;
    while (*p && (*p)->state == job_stopped)
        p = &(*p)->prev;
    j->prev = *p;
    *p = j;
}

void free_job(job* j)
{
    critical_section cs;
    // The shared empty string stands for "no text" and was not allocated for the job.
    for (process_record& p : j->procs)
        if (p.text != shell.empty_string)
            free(p.text);
    unlink_job(j);
    for (job*& slot : jobs)
        if (slot == j)
            slot = nullptr;
    delete j;
}

// Turns the last process's status into a shell exit status: exit 3 gives 3, and death by SIGINT,
// signal 2, gives 128 + 2 = 130. A stopped job uses its stopping signal the same way. Must run
// before wait_for_job looks at killed_by_sigint.
int job_status(job* j)
{
    if (j->procs.empty())
        return 0;
    int st = j->procs.back().status;
    if (j->state == job_stopped)
        st = j->stop_status;
    if (WIFEXITED(st))
        return WEXITSTATUS(st);
    if (WIFSTOPPED(st))
        return 128 + WSTOPSIG(st);
    if (WIFSIGNALED(st)) {
        if (WTERMSIG(st) == SIGINT)
            j->killed_by_sigint = true;
        return 128 + WTERMSIG(st);
    }
    return 0;
}

// With signals_only the result is empty for a normal exit, a stop, SIGINT and SIGPIPE, so that
// wait_one stays silent about them. Otherwise an exit status of 3 reads "Done(3)".
std::string format_status(int st, bool signals_only)
{
    std::string s;
    if (WIFEXITED(st)) {
        if (signals_only)
            return s;
        if (WEXITSTATUS(st) == 0)
            return "Done";
        char buf[16];
        snprintf(buf, sizeof buf, "Done(%d)", WEXITSTATUS(st));
        return buf;
    }
    int sig = WIFSTOPPED(st) ? WSTOPSIG(st) : WTERMSIG(st);
    if (signals_only && (sig == SIGINT || sig == SIGPIPE || WIFSTOPPED(st)))
        return s;
    const char* text = strsignal(sig);
    s.assign(text ? text : "", 0, 32);
    if (!WIFSTOPPED(st) && WCOREDUMP(st))
        s += " (core dumped)";
    return s;
}

void set_tty_pgrp(int fd, pid_t pgrp)
{
    if (tcsetpgrp(fd, pgrp) < 0)
        shell_error("cannot set tty process group (%s)", strerror(errno));
}

void show_job(job* j, int mode)
{
    if (mode & 1) {
        out_printf("%d\n", j->procs.empty() ? 0 : int(j->procs[0].pid));
        return;
    }
    char prefix[32];
    int n = snprintf(prefix, sizeof prefix, "[%d]   ", job_number(j));
    if (j == current_job)
        prefix[n - 2] = '+';
    else if (current_job && j == current_job->prev)
        prefix[n - 2] = '-';
    std::string line = prefix;
    if (mode & 4) {
        char buf[16];
        snprintf(buf, sizeof buf, "%d ", j->procs.empty() ? 0 : int(j->procs[0].pid));
        line += buf;
    }
    if (j->state == job_running)
        line += "Running";
    else if (!j->procs.empty())
        line += format_status(j->state == job_stopped ? j->stop_status : j->procs.back().status, false);
    // The command text starts at column 33; a longer status still leaves
    // one blank before it.
    auto pad = [](std::string& l) {
        l.append(l.size() < 32 ? 32 - l.size() : 1, ' ');
    };
    pad(line);
    if (!j->procs.empty())
        line += j->procs[0].text;
    for (size_t i = 1; i < j->procs.size(); i++) {
        if (mode & 4) {
            line += " |\n";
            std::string next(size_t(n), ' ');
            char buf[16];
            snprintf(buf, sizeof buf, "%d ", int(j->procs[i].pid));
            next += buf;
            pad(next);
            line += next;
            line += j->procs[i].text;
        } else {
            line += " | ";
            line += j->procs[i].text;
        }
    }
    line += '\n';
    out_str(line.c_str());
    j->changed = false;
    if (j->state == job_done)
        free_job(j);
}

// Collects any statuses that are ready before listing, so the states shown are fresh. Bit 8 limits
// the list to changed jobs.
void show_jobs(int mode)
{
    while (wait_one(false, nullptr) > 0)
        ;
    // The list is copied first because show_job frees finished jobs, which would break a walk
    // along prev.
    std::vector<job*> list;
    for (job* j = current_job; j; j = j->prev)
        list.push_back(j);
    for (job* j : list)
        if (!(mode & 8) || j->changed)
            show_job(j, mode);
}

// Finds the job for a "%" operand; a null spec means the current job. Failures end in shell_error,
// and the code after it relies on that call not returning.
job* get_job(const char* spec, bool require_job_control)
{
    job* found = nullptr;
    if (!spec) {
        found = current_job;
        if (!found)
            shell_error("No current job");
    } else {
        if (spec[0] != '%')
            shell_error("No such job: %s", spec);
        const char* p = spec + 1;
        if (!*p || ((*p == '%' || *p == '+') && !p[1])) {
            found = current_job;
            if (!found)
                shell_error("No current job");
        } else if (*p == '-' && !p[1]) {
            found = current_job ? current_job->prev : nullptr;
            if (!found)
                shell_error("No previous job");
        } else {
            // "%2" names slot 1 of the table. Digits that match no job are tried as the start of a
            // command.
            bool digits = true;
            for (const char* q = p; *q; q++)
                if (*q < '0' || *q > '9')
                    digits = false;
            if (digits) {
                long n = strtol(p, nullptr, 10);
                if (n >= 1 && size_t(n) <= jobs.size() && jobs[size_t(n) - 1])
                    found = jobs[size_t(n) - 1];
            }
            if (!found) {
                // "%?text" looks for text anywhere in the first process's command, "%text" only at
                // its start. A second match is an error.
                bool substring = *p == '?';
                const char* text = substring ? p + 1 : p;
                for (job* j = current_job; j; j = j->prev) {
                    if (j->procs.empty())
                        continue;
                    const char* t = j->procs[0].text;
                    bool match = substring ? strstr(t, text) != nullptr
                                           : strncmp(t, text, strlen(text)) == 0;
                    if (match) {
                        if (found)
                            shell_error("%s: ambiguous", spec);
                        found = j;
                    }
                }
                if (!found)
                    shell_error("No such job: %s", spec);
            }
        }
    }
    if (require_job_control && !found->uses_job_control)
        shell_error("job %s not created under job control", spec ? spec : "%%");
    return found;
}

// ---- Text of a command for job listings ----

void word_text(std::string& s, const char* p)
{
    bool dq = false;
    int arith = 0;
    for (; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        switch (c) {
        case marker_escape:
            if (p[1]) {
                char e = *++p;
                if (dq && strchr("\\'\"$", e))
                    s += '\\';
                s += e;
            }
            break;
        case marker_quote:
            // Quoted regions are shown in double quotes.
            dq = !dq;
            s += '"';
            break;
        case marker_variable: {
            int type = static_cast<unsigned char>(*++p);
            int form = type & vs_type;
            // A quoted parameter outside quotes and arithmetic is the word
            // list of a for command without "in": it is shown quoted.
            bool wrap = (type & vs_quote) && !dq && !arith && form == vs_normal;
            if (wrap)
                s += '"';
            s += form == vs_length ? "${#" : "${";
            p++;
            while (*p && *p != '=')
                s += *p++;
            if (type & vs_nul)
                s += ':';
            static const char* const ops[] = {"", "}", "-", "+", "?", "=", "%", "%%", "#", "##", ""};
            s += ops[form <= 10 ? form : 0];
            if (wrap)
                s += '"';
            break;
        }
        case marker_variable_end:
            s += '}';
            break;
        case marker_backquote:
        case marker_backquote_quoted:
            s += "$(...)";
            break;
        case marker_arith:
            arith++;
            s += "$((";
            if (p[1])
                p++;
            break;
        case marker_arith_end:
            if (arith)
                arith--;
            s += "))";
            break;
        default:
            if (dq && strchr("\\'\"$", c))
                s += '\\';
            s += char(c);
        }
    }
    if (dq)
        s += '"';
}

void tree_text(std::string& s, node* n)
{
    if (!n)
        return;
    switch (n->kind) {
    case n_cmd: {
        bool first = true;
        for (node* w = n->args; w; w = w->next) {
            if (!first)
                s += ' ';
            first = false;
            word_text(s, w->text);
        }
        for (node* r = n->redirect; r; r = r->next) {
            if (!first)
                s += ' ';
            first = false;
            static const char* const ops[] = {">", ">|", "<", "<>", ">>", ">&", "<&", "<<", "<<"};
            s += char('0' + r->flag);
            s += ops[r->kind - n_to];
            if (r->kind == n_tofd || r->kind == n_fromfd) {
                if (r->dupfd >= 0)
                    s += char('0' + r->dupfd);
                else if (r->dupfd == -1)
                    s += '-';
                else if (r->target)
                    word_text(s, r->target->text);
            } else if (r->kind == n_here || r->kind == n_xhere) {
                s += "...";
            } else if (r->target) {
                word_text(s, r->target->text);
            }
        }
        break;
    }
    case n_pipe:
        for (node_list* l = n->list; l; l = l->next) {
            tree_text(s, l->n);
            if (l->next)
                s += " | ";
        }
        break;
    case n_subshell:
        s += '(';
        tree_text(s, n->n1);
        s += ')';
        break;
    case n_and:
    case n_or:
    case n_semi:
        tree_text(s, n->n1);
        s += n->kind == n_and ? " && " : n->kind == n_or ? " || " : "; ";
        tree_text(s, n->n2);
        break;
    case n_if:
        s += "if ";
        tree_text(s, n->n1);
        s += "; then ";
        tree_text(s, n->n2);
        if (n->n3) {
            s += "; else ";
            tree_text(s, n->n3);
        }
        s += "; fi";
        break;
    case n_while:
    case n_until:
        s += n->kind == n_while ? "while " : "until ";
        tree_text(s, n->n1);
        s += "; do ";
        tree_text(s, n->n2);
        s += "; done";
        break;
    case n_for:
        s += "for ";
        s += n->text;
        s += " in";
        for (node* w = n->args; w; w = w->next) {
            s += ' ';
            word_text(s, w->text);
        }
        s += "; do ";
        tree_text(s, n->n2);
        s += "; done";
        break;
    case n_case:
        s += "case ";
        word_text(s, n->args->text);
        s += " in ";
        for (node* item = n->n2; item; item = item->next) {
            word_text(s, item->args->text);
            s += ") ";
            tree_text(s, item->n2);
            s += ";; ";
        }
        s += "esac";
        break;
    case n_defun:
        s += n->text;
        s += "() { ... }";
        break;
    case n_not:
        s += '!';
        tree_text(s, n->n1);
        break;
    case n_redir:
    case n_backgnd:
        tree_text(s, n->n1);
        break;
    default:
        break;
    }
}

} // namespace

// Gives -1 when the shell holds no terminal.
int job_terminal()
{
    return tty_fd;
}

std::string command_text(node* n)
{
    std::string s;
    tree_text(s, n);
    return s;
}

// Creates an empty job and makes it the current one; processes is the number that will be forked
// for it. The lowest free slot is taken.
job* make_job(node*, int processes)
{
    critical_section cs;
    size_t slot = jobs.size();
    for (size_t i = 0; i < jobs.size(); i++) {
        if (!jobs[i]) {
            slot = i;
            break;
        }
        // Without job control a finished job that was waited for gives up its slot, so a long
        // script does not grow the table without need.
        if (!job_control && jobs[i]->state == job_done && jobs[i]->waited) {
            free_job(jobs[i]);
            slot = i;
            break;
        }
    }
    if (slot == jobs.size())
        jobs.grow();
    auto* j = new job{};
    j->uses_job_control = job_control;
    j->expected = processes;
    j->procs.reserve(size_t(processes));
    jobs[slot] = j;
    j->prev = current_job;
    current_job = j;
    return j;
}

pid_t fork_shell(job* j, node* n, int mode)
{
    fflush_all();
    sync_script_input();
    pid_t pid = fork();
    if (pid < 0) {
        if (j)
            free_job(j);
        shell_error("cannot fork");
    }
    if (pid == 0) {
        bool main_child = shell.subshell_level == 0;
        shell.subshell_level++;
        exit_trap_status = -1; // the child's exit is its own, not the EXIT trap's
        loop_depth = 0;        // break and continue count the child's own loops
        // The descriptors the parent saved are the parent's to restore: the
        // child keeps the redirected ones to its end, EXIT trap included.
        clear_redirections(true);
        close_script_input();
        clear_traps_in_child();
        bool jc = job_control;
        job_control = false;
        if (mode != fork_no_job && j && j->uses_job_control && main_child) {
            pid_t pgrp = j->procs.empty() ? getpid() : j->procs[0].pid;
            setpgid(0, pgrp);
            if (mode == fork_foreground && tty_fd >= 0)
                tcsetpgrp(tty_fd, pgrp);
            signal(SIGTSTP, SIG_DFL);
            signal(SIGTTOU, SIG_DFL);
            signal(SIGTTIN, SIG_DFL);
            shell.signal_modes[SIGTSTP] = shell.signal_modes[SIGTTOU] = shell.signal_modes[SIGTTIN] =
                sig_default;
        } else if (mode == fork_background) {
            ignore_signal_permanently(SIGINT);
            ignore_signal_permanently(SIGQUIT);
            if (j && j->procs.empty()) {
                close(0);
                if (open(kx_dev_null, O_RDONLY) != 0)
                    shell_error("can't open %s", kx_dev_null);
            }
        }
        (void)jc;
        if (tty_fd >= 0) {
            close(tty_fd);
            tty_fd = -1;
        }
        forget_jobs();
        return 0;
    }
    if (!j) {
        outstanding_jobless++;
        return pid;
    }
    if (mode != fork_no_job && j->uses_job_control) {
        pid_t pgrp = j->procs.empty() ? pid : j->procs[0].pid;
        setpgid(pid, pgrp);
    }
    if (mode == fork_background) {
        last_background_pid = pid;
        set_current_job(j, 1);
    }
    record_process(j, pid, n);
    return pid;
}

// Status -1 means no status collected yet. The command text is built only under job control.
void record_process(job* j, pid_t pid, node* n)
{
    char* text = shell.empty_string;
    if (job_control && n) {
        std::string t = command_text(n);
        text = shell_strdup(t.c_str());
    }
    j->procs.push_back({pid, -1, text});
}

int wait_one(bool block, job* interest)
{
    int status;
    pid_t pid;
    for (;;) {
        // A signal taken while the last status was being collected must
        // not leave the next blocking wait to sleep through it.
        if (block)
            check_interrupt();
        pid = waitpid(-1, &status, (job_control ? WUNTRACED : 0) | (block ? 0 : WNOHANG));
        if (pid < 0 && errno == EINTR) {
            check_interrupt();
            if (!block)
                return 0;
            continue;
        }
        break;
    }
    if (pid <= 0)
        return pid;
    job* found = nullptr;
    {
        critical_section cs;
        for (job* j : jobs) {
            if (!j || j->state == job_done)
                continue;
            bool has = false;
            for (process_record& p : j->procs) {
                if (p.pid == pid) {
                    p.status = status;
                    has = true;
                }
            }
            if (!has)
                continue;
            found = j;
            uint8_t state = job_done;
            bool any_stopped = false;
            bool any_running = int(j->procs.size()) < j->expected;
            for (process_record& p : j->procs) {
                if (p.status == -1)
                    any_running = true;
                else if (WIFSTOPPED(p.status)) {
                    any_stopped = true;
                    j->stop_status = p.status;
                }
            }
            if (any_running)
                state = job_running;
            else if (any_stopped)
                state = job_stopped;
            if (state != job_running) {
                j->changed = true;
                if (state != j->state) {
                    j->state = state;
                    if (state == job_stopped)
                        set_current_job(j, 0);
                }
            }
            break;
        }
        if (!found && !WIFSTOPPED(status) && outstanding_jobless > 0)
            outstanding_jobless--;
    }
    if (found && found == interest) {
        std::string text = format_status(status, true);
        if (!text.empty())
            err_printf("%s\n", text.c_str());
    }
    return pid;
}

// Waits for a foreground job to stop or end, takes the terminal back and returns the job's status.
// A finished job is freed here, so the status and the interrupt flag are read first; a stopped one
// stays in the table.
int wait_for_job(job* j)
{
    while (j->state == job_running)
        wait_one(true, j);
    int status = job_status(j);
    bool interrupted = false;
    if (j->uses_job_control && tty_fd >= 0) {
        set_tty_pgrp(tty_fd, shell.root_pid);
        interrupted = j->killed_by_sigint;
    }
    if (j->state == job_done)
        free_job(j);
    if (interrupted) {
        // The interrupt key ended the job: the shell takes the interrupt
        // itself, at once (the rest of the line does not run, and an
        // interactive shell starts a new line), with the job's status.
        exit_status = status;
        raise(SIGINT);
        check_interrupt();
    }
    return status;
}

// Drops all records without waiting for or signalling the processes.
void forget_jobs()
{
    for (job* j : jobs)
        if (j)
            free_job(j);
    jobs.clear();
    current_job = nullptr;
    outstanding_jobless = 0;
}

// Returns 1 after printing the warning, and 0 if it was given recently or no job is stopped. Only
// the head of the list is checked, which is where wait_one puts a job that stops.
int stopped_jobs()
{
    if (stopped_warning)
        return 0;
    if (current_job && current_job->state == job_stopped) {
        err_printf("You have stopped jobs.\n");
        stopped_warning = 2;
        return 1;
    }
    return 0;
}

void halve_stopped_warning() { stopped_warning >>= 1; }

void show_changed_jobs()
{
    // Reports go to standard error before the prompt.
    while (wait_one(false, nullptr) > 0)
        ;
    std::vector<job*> list;
    for (job* j = current_job; j; j = j->prev)
        if (j->changed)
            list.push_back(j);
    if (list.empty())
        return;
    // show_job prints to standard output, so descriptor 1 points to standard error meanwhile.
    // Flushing on both sides keeps earlier output and the reports each on their own descriptor.
    fflush_all();
    int saved = dup(1);
    dup2(2, 1);
    for (job* j : list)
        show_job(j, 0);
    fflush_all();
    dup2(saved, 1);
    close(saved);
}

// Turns job control on or off; in a subshell, or with no change, it does nothing. If no usable
// terminal is found, the monitor option is cleared and job control stays off.
void set_job_control(bool on)
{
    if (on == job_control || shell.subshell_level)
        return;
    if (on) {
        int fd = open("/dev/tty", O_RDWR | O_CLOEXEC);
        if (fd < 0) {
            // Without /dev/tty, the first of descriptors 2, 1 and 0 that is a terminal is copied.
            for (int i : {2, 1, 0}) {
                if (isatty(i)) {
                    fd = fcntl(i, F_DUPFD_CLOEXEC, 10);
                    break;
                }
            }
            if (fd < 0) {
                optlist[opt_monitor] = 0;
                return;
            }
        } else if (fd < 10) {
            int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
            close(fd);
            fd = moved;
        }
        for (;;) {
            pid_t pg = tcgetpgrp(fd);
            if (pg < 0) {
                close(fd);
                optlist[opt_monitor] = 0;
                return;
            }
            if (pg == getpgrp())
                break;
            // The shell is in the background: SIGTTIN stops its whole group until it is continued,
            // and then the check runs again.
            killpg(0, SIGTTIN);
        }
        initial_pgrp = tcgetpgrp(fd);
        tty_fd = fd;
        job_control = true;
        set_signal_mode(SIGTSTP);
        set_signal_mode(SIGTTOU);
        set_signal_mode(SIGTTIN);
        // The shell moves into its own group before handing it the terminal, because tcsetpgrp
        // needs a group that exists.
        setpgid(0, shell.root_pid);
        set_tty_pgrp(fd, shell.root_pid);
    } else {
        if (tty_fd >= 0) {
            tcsetpgrp(tty_fd, initial_pgrp);
            setpgid(0, initial_pgrp);
        }
        job_control = false;
        set_signal_mode(SIGTSTP);
        set_signal_mode(SIGTTOU);
        set_signal_mode(SIGTTIN);
        if (tty_fd >= 0)
            close(tty_fd);
        tty_fd = -1;
    }
}

// Gives the first process of the job, or 0 if it has none. When *own_group is true that number is
// also the process group, so the whole job can be signalled.
int get_job_pid(const char* spec, bool* own_group)
{
    job* j = get_job(spec, false);
    *own_group = j->uses_job_control;
    return j->procs.empty() ? 0 : int(j->procs[0].pid);
}

// ---- Built-ins ----

int jobs_builtin(int, char**)
{
    int mode = 0;
    int c;
    // The last option wins: -lp prints process numbers only.
    while ((c = next_option("lp")) != 0)
        mode = c == 'l' ? 4 : 1;
    if (*argument_pointer) {
        for (char** ap = argument_pointer; *ap; ap++)
            show_job(get_job(*ap, false), mode);
    } else {
        show_jobs(mode);
    }
    return 0;
}

// Serves both fg and bg, told apart by the first letter of the command name. Without operands it
// acts on the current job, and the status is that of the last job handled.
int fg_bg_builtin(int, char** argv)
{
    bool foreground = argv[0][0] == 'f';
    next_option("");
    char** ap = argument_pointer;
    int status = 0;
    do {
        job* j = get_job(*ap, true);
        if (!foreground) {
            set_current_job(j, 1);
            out_printf("[%d] ", job_number(j));
        }
        for (size_t i = 0; i < j->procs.size(); i++)
            out_printf(i ? " | %s" : "%s", j->procs[i].text);
        out_str("\n");
        fflush_all();
        {
            critical_section cs;
            if (j->state != job_done) {
                j->state = job_running;
                pid_t pgrp = j->procs.empty() ? 0 : j->procs[0].pid;
                // The terminal is handed over before SIGCONT, or the job could stop again as soon
                // as it reads from it.
                if (foreground && tty_fd >= 0)
                    set_tty_pgrp(tty_fd, pgrp);
                killpg(pgrp, SIGCONT);
                // Stopped processes go back to "no status yet"; with the old status left in place,
                // wait_one would still find the job stopped when another process ends. Processes
                // that ended keep theirs.
                for (process_record& p : j->procs)
                    if (p.status != -1 && WIFSTOPPED(p.status))
                        p.status = -1;
            }
        }
        // With a null operand the loop must not step on, so *ap is tested before the increment.
        status = foreground ? wait_for_job(j) : 0;
    } while (*ap && *++ap);
    return status;
}

// Without operands, waits until no job is running and returns 0. Otherwise the result is the
// status of the last operand, or 127 if that number belongs to no job.
int wait_builtin(int, char**)
{
    shell.wait_interruptible = 1;
    // A signal that is already pending is acted on before the shell blocks.
    if (shell.pending_signal)
        raise_exception(exc_signal);
    next_option("");
    char** ap = argument_pointer;
    if (!*ap) {
        for (;;) {
            bool running = false;
            // The whole table is scanned again after each status, since one wait_one may change
            // any job.
            for (job* j : jobs) {
                if (!j)
                    continue;
                if (j->state != job_running)
                    j->waited = true;
                else
                    running = true;
            }
            if (!running)
                break;
            wait_one(true, nullptr);
        }
        return 0;
    }
    int status = 127;
    for (; *ap; ap++) {
        job* j = nullptr;
        if (**ap == '%') {
            j = get_job(*ap, false);
        } else {
            pid_t pid = parse_number(*ap);
            // A job is known by its last process, the same one whose status job_status reports.
            for (job* k : jobs)
                if (k && !k->procs.empty() && k->procs.back().pid == pid)
                    j = k;
            if (!j) {
                status = 127;
                continue;
            }
        }
        while (j->state == job_running)
            wait_one(true, nullptr);
        // The job is kept, so its status can be asked for again until the slot is reused or the
        // job is shown as done.
        j->waited = true;
        status = job_status(j);
    }
    return status;
}

} // namespace sh
