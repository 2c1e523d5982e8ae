// The shell's frame: start-up, options, start-up files, the read-eval loop,
// unwinding of errors and interrupts, the exit path, the allocation stack,
// signal dispositions and traps.
#include "shell/shell.h"

#include "procps/signames.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <exception>
#include <fcntl.h>
#include <sys/resource.h>

namespace sh {

shell_state_t shell;
char optlist[option_count];
// Bits that ask running code to stop early. command_loop and evaluate_string stop after the
// current command once this is non-zero; the loop then clears it, while evaluate_string keeps just
// the bits its caller's mask lets through.
int evaluation_skip;
int exit_status;
const char* command_name;
int current_line;
bool traps_set;
char** argument_pointer;
char* option_argument;
bool stdout_error;
int message_fd = 2;

namespace {

// A letter and the name at the same index in option_names share one optlist slot. There are 13
// letters for 14 names, so the slot of "vi" holds the closing NUL and can be set by name only.
constexpr char option_letters[option_count + 1] = "efIimnsxvCabu";
constexpr const char* option_names[option_count] = {
    "errexit", "noglob", "ignoreeof", "interactive", "monitor", "noexec", "stdin",
    "xtrace", "verbose", "noclobber", "allexport", "notify", "nounset", "vi"};

bool want_command;     // -c was given
// Null until init_shell records a frame address; stack_too_deep reports false while it is null.
const char* stack_base;
size_t stack_limit;
// The interactive option as last applied, plus one. Zero means it has not been applied yet, so the
// first options_changed always sets the signal modes.
int remembered_interactive;
bool banner_printed;
// Standard output of the built-ins, written out when a built-in ends.
char out_buffer[4096];
size_t out_used;

} // namespace

// ---- Output ----

void out_write(int fd, const char* s, size_t n)
{
    // Descriptor 1 is buffered, and a full buffer is written out before more is copied. With 4000
    // bytes held, a write of 200 copies 96, flushes 4096, then stores the other 104. The last
    // bytes stay until some later flush.
    if (fd == 1) {
        while (n) {
            if (out_used == sizeof out_buffer)
                fflush_all();
            size_t take = std::min(n, sizeof out_buffer - out_used);
            memcpy(out_buffer + out_used, s, take);
            out_used += take;
            s += take;
            n -= take;
        }
        return;
    }
    // Pending standard output goes first, so that messages and output sharing a terminal or file
    // appear in the order they were produced.
    if (fd == 2)
        fflush_all();
    if (full_write(fd, s, n) < 0 && fd == 1)
        stdout_error = true;
}

void fflush_all()
{
    if (!out_used)
        return;
    critical_section cs;
    size_t n = out_used;
    // The buffer counts as empty before the write starts. A failed write is noted in stdout_error
    // and its bytes are dropped, not tried again by the next flush.
    out_used = 0;
    if (full_write(1, out_buffer, n) < 0)
        stdout_error = true;
}

void out_str(const char* s) { out_write(1, s, strlen(s)); }

namespace {
void vformat_to(int fd, const char* fmt, va_list ap) KX_PRINTF(2, 0);
void vformat_to(int fd, const char* fmt, va_list ap)
{
    char small[256];
    va_list copy;
    // The first vsnprintf uses up its argument list, so it works on a copy and leaves ap fresh for
    // the second pass. Text of 255 characters still fits small with its NUL; 256 takes the string.
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0)
        return;
    if (size_t(n) < sizeof small) {
        out_write(fd, small, size_t(n));
        return;
    }
    std::string big(size_t(n) + 1, '\0');
    vsnprintf(big.data(), big.size(), fmt, ap);
    out_write(fd, big.data(), size_t(n));
}
} // namespace

void out_printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vformat_to(1, fmt, ap);
    va_end(ap);
}

void err_printf(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vformat_to(2, fmt, ap);
    va_end(ap);
}

// ---- Errors and unwinding ----

void raise_exception(int kind)
{
    // The count raised here is not lowered on the way up. It keeps a second interrupt from being
    // thrown while the first exception unwinds, and the handler that ends the unwinding sets
    // critical_count back to 0.
    interrupts_off();
    shell.exception = kind;
    throw shell_exception{kind};
}

// Builds the whole message in one string, prefix, optional command name and line number, text,
// newline, and hands it over in a single write to message_fd. It only prints; shell_error and
// raise_error_of_kind throw after it.
void vprint_shell_message(const char* fmt, va_list ap)
{
    std::string line = shell.arg0 ? shell.arg0 : "sh";
    line += ": ";
    if (command_name) {
        // The command name is left out when it equals arg0, as it does while a script's own name
        // stands there, so the name is not printed twice.
        if (!shell.arg0 || strcmp(command_name, shell.arg0) != 0) {
            line += command_name;
            line += ": ";
        }
        // Lines are counted for files: a profile, a sourced file or a
        // script name theirs even in an interactive shell.
        if (!(option(opt_interactive) && current_input_fd() <= 0)) {
            char buf[32];
            snprintf(buf, sizeof buf, "line %d: ", current_line);
            line += buf;
        }
    }
    char small[512];
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n >= 0 && size_t(n) < sizeof small) {
        line.append(small, size_t(n));
    } else if (n >= 0) {
        std::string big(size_t(n) + 1, '\0');
        vsnprintf(big.data(), big.size(), fmt, ap);
        line.append(big.data(), size_t(n));
    }
    line += '\n';
    fflush_all();
    (void)full_write(message_fd, line.data(), line.size());
}

void print_shell_message(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint_shell_message(fmt, ap);
    va_end(ap);
}

void shell_error(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint_shell_message(fmt, ap);
    va_end(ap);
    raise_exception(exc_error);
}

void raise_error_of_kind(int kind, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint_shell_message(fmt, ap);
    va_end(ap);
    raise_exception(kind);
}

void syntax_error(const char* text)
{
    // The parser reports the line it is reading; a syntax error found when
    // a command runs (an arithmetic expression, a duplication's target)
    // names the command's line, as every other error of a command does.
    if (parse_depth)
        current_line = command_start_line;
    shell_error("syntax error: %s", text);
}

// Accepts decimal digits only: an empty string, a sign or a blank is an error that throws. The
// range check follows each digit, so value is at most INT_MAX before it is multiplied and cannot
// overflow. For "2147483648" the tenth digit gives 214748364 * 10 + 8, which is above INT_MAX and
// is refused.
int parse_number(const char* text)
{
    const char* p = text;
    unsigned long long value = 0;
    if (!*p)
        shell_error("Illegal number: %s", text);
    for (; *p; p++) {
        if (*p < '0' || *p > '9')
            shell_error("Illegal number: %s", text);
        value = value * 10 + unsigned(*p - '0');
        if (value > INT_MAX)
            shell_error("Illegal number: %s", text);
    }
    return int(value);
}

// The caller's text replaces the system's wording only when a file or a directory on its path is
// missing; other errors keep strerror's text, which a later strerror call may overwrite.
const char* error_text(int err, const char* text)
{
    if (err == ENOENT || err == ENOTDIR)
        return text;
    return strerror(err);
}

// Ends one level of a critical section. Levels nest, and only the outermost end delivers an
// interrupt that arrived meanwhile, so this call may throw.
void interrupts_on()
{
    if (shell.critical_count > 0)
        shell.critical_count = shell.critical_count - 1;
    if (shell.critical_count == 0 && shell.interrupt_pending)
        raise_interrupt();
}

// Drops all levels at once, whatever the nesting, and may throw just as interrupts_on does.
void force_interrupts_on()
{
    shell.critical_count = 0;
    if (shell.interrupt_pending)
        raise_interrupt();
}

void check_interrupt()
{
    if (shell.interrupt_pending && shell.critical_count == 0)
        raise_interrupt();
}

// Turns the flags left by signal_catcher into an exception, outside the handler. An untrapped
// SIGINT becomes exc_interrupt; a trapped SIGINT, or another signal that ended a wait, becomes
// exc_signal and leaves its received flag for run_pending_traps.
void raise_interrupt()
{
    shell.interrupt_pending = 0;
    sigset_t none;
    sigemptyset(&none);
    // With SIGINT blocked, the raise below would only leave the signal pending instead of ending
    // the process.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    int kind = exc_signal;
    if (shell.signal_received[SIGINT] && !shell.traps[SIGINT]) {
        kind = exc_interrupt;
        shell.signal_received[SIGINT] = 0;
        // A script or subshell dies by the signal itself, so that its parent sees a death by
        // SIGINT and not an ordinary exit status. Buffered output is written first because the
        // default action would lose it.
        if (!option(opt_interactive) || shell.subshell_level) {
            fflush_all();
            signal(SIGINT, SIG_DFL);
            raise(SIGINT);
        }
    }
    raise_exception(kind);
}

// Measures the distance from the frame recorded at start-up to the current one, on a stack that
// grows downward. With the usual 8 MiB, stack_limit is 6 MiB, so the answer turns true beyond that
// depth.
bool stack_too_deep()
{
    const char* here = static_cast<const char*>(__builtin_frame_address(0));
    return stack_base && here < stack_base && size_t(stack_base - here) > stack_limit;
}

void check_stack()
{
    if (stack_too_deep())
        shell_error("nesting too deep");
}

// ---- Built-in option scanner ----

namespace {
// The rest of the word being scanned, so that "-ab" yields a on one call and b on the next; null
// or empty means the next word must be fetched.
char* option_cluster;
}

void reset_option_scanner(char** argv)
{
    argument_pointer = argv;
    option_cluster = nullptr;
    option_argument = nullptr;
}

// Returns the next option letter, or 0 when options end. A "--" is consumed, while a lone "-" or
// an ordinary word stays at argument_pointer for the caller. Call reset_option_scanner before
// scanning a new argument list.
int next_option(const char* optstring)
{
    char* p = option_cluster;
    if (!p || !*p) {
        p = *argument_pointer;
        if (!p || *p != '-' || !p[1])
            return 0;
        argument_pointer++;
        p++;
        if (p[0] == '-' && !p[1])
            return 0;
    }
    char c = *p++;
    const char* q = optstring;
    // Skips the colon along with its letter, so a colon in optstring is not compared as an option.
    // With "p:r" and c = 'r', q goes from p over the colon straight to r.
    for (; *q && *q != c; q++)
        if (q[1] == ':')
            q++;
    if (!*q)
        shell_error("illegal option -%c", c);
    // The argument is the rest of the word or, if that is empty, the next word: "-n5" and "-n 5"
    // both give "5". The cluster then ends, so no letters are read out of the argument.
    if (q[1] == ':') {
        if (!*p) {
            p = *argument_pointer;
            if (!p)
                shell_error("no arg for -%c option", c);
            argument_pointer++;
        }
        option_argument = p;
        p = nullptr;
    }
    option_cluster = p;
    return c;
}

// ---- Allocation stack ----

struct stack_block {
    // Blocks are chained newest to oldest. The oldest is the static one in astack, which must not
    // be passed to free.
    stack_block* prev;
    size_t size;
    alignas(8) char space[8];
};

namespace {
constexpr size_t first_block_space = 504;
struct {
    stack_block* current;
    char* next_free;
    size_t left;
    alignas(8) char first[sizeof(stack_block) + first_block_space];
} astack;

void init_stack()
{
    auto* b = reinterpret_cast<stack_block*>(astack.first);
    b->prev = nullptr;
    b->size = first_block_space;
    astack.current = b;
    astack.next_free = b->space;
    astack.left = first_block_space;
}
} // namespace

// Memory from here is not freed singly; it goes back when a mark set earlier is popped. Sizes are
// rounded up to 8 to keep every result aligned: 13 becomes (13 + 7) & ~7 = 16. A size of 0 gives a
// pointer but reserves nothing.
void* stack_alloc(size_t n)
{
    size_t rounded = (n + 7) & ~size_t(7);
    // Rounding a size near SIZE_MAX wraps to a small number, which the first test catches; the
    // second leaves room for adding the block header to the size for malloc.
    if (rounded < n || rounded > SIZE_MAX / 2)
        shell_error("%s", kx_msg_memory_exhausted);
    if (rounded > astack.left) {
        // A request over 504 bytes gets a block of exactly its size, a smaller one a standard
        // block. What was left in the previous block stays unused until a mark in that block is
        // popped.
        size_t space = rounded > first_block_space ? rounded : first_block_space;
        critical_section cs;
        auto* b = static_cast<stack_block*>(malloc(offsetof(stack_block, space) + space));
        if (!b)
            shell_error("%s", kx_msg_memory_exhausted);
        b->prev = astack.current;
        b->size = space;
        astack.current = b;
        astack.next_free = b->space;
        astack.left = space;
    }
    char* p = astack.next_free;
    astack.next_free += rounded;
    astack.left -= rounded;
    return p;
}

void set_stack_mark(stack_mark* mark)
{
    mark->block = astack.current;
    mark->next_free = astack.next_free;
    mark->left = astack.left;
    mark->prev = nullptr;
}

// Frees the blocks added since the mark and restores the position inside its block, so every
// pointer allocated after the mark becomes invalid. The mark itself stays usable, which lets
// ash_main pop the same one after each error. Marks must be popped newest first. A zeroed mark
// does nothing.
void pop_stack_mark(stack_mark* mark)
{
    if (!mark->block)
        return;
    interrupts_off();
    while (astack.current != mark->block) {
        stack_block* b = astack.current;
        astack.current = b->prev;
        free(b);
    }
    astack.next_free = mark->next_free;
    astack.left = mark->left;
    // The count is lowered by hand, not through interrupts_on, so that a pending interrupt stays
    // pending and is not thrown out of a clean-up.
    shell.critical_count = shell.critical_count > 0 ? shell.critical_count - 1 : 0;
}

// Copies exactly n bytes and adds the NUL, so text needs no terminator of its own but must have n
// readable bytes.
char* stack_strndup(const char* text, size_t n)
{
    char* p = static_cast<char*>(stack_alloc(n + 1));
    memcpy(p, text, n);
    p[n] = '\0';
    return p;
}

char* stack_strdup(const char* text) { return stack_strndup(text, strlen(text)); }

void* shell_malloc(size_t n)
{
    void* p = malloc(n ? n : 1);
    if (!p)
        shell_error("%s", kx_msg_memory_exhausted);
    return p;
}

// A size of 0 is raised to 1, so a null result always means failure. On failure this throws and
// the old block is still valid and still the caller's.
void* shell_realloc(void* p, size_t n)
{
    void* q = realloc(p, n ? n : 1);
    if (!q)
        shell_error("%s", kx_msg_memory_exhausted);
    return q;
}

char* shell_strdup(const char* s)
{
    size_t n = strlen(s) + 1;
    return static_cast<char*>(memcpy(shell_malloc(n), s, n));
}

// ---- Signals and traps ----

namespace {
// Only sets flags, since little else may be done inside a signal handler. Trapped signals wait for
// run_pending_traps; interrupt_pending is added for an untrapped SIGINT, or for any caught signal
// while a wait may be interrupted.
void signal_catcher(int signo)
{
    shell.signal_received[signo] = 1;
    shell.pending_signal = signo;
    if (shell.wait_interruptible || (signo == SIGINT && !shell.traps[SIGINT]))
        shell.interrupt_pending = 1;
}
} // namespace

// Works out what a signal should do from its trap, the options and the subshell level, and calls
// sigaction only if that differs from the recorded mode. A trap with text means caught, an empty
// trap means ignored. It must be called again whenever one of those inputs changes.
void set_signal_mode(int signo)
{
    if (signo <= 0 || signo >= trap_count)
        return;
    const char* t = shell.traps[signo];
    int wanted = t ? (*t ? sig_caught : sig_ignored) : sig_default;
    // These defaults hold only for the top shell and only without a trap; a subshell gets the
    // system default instead.
    if (shell.subshell_level == 0 && !t) {
        switch (signo) {
        case SIGINT:
            if (option(opt_interactive) || shell.minusc || !option(opt_stdin))
                wanted = sig_caught;
            break;
        case SIGQUIT:
        case SIGTERM:
            if (option(opt_interactive))
                wanted = sig_ignored;
            break;
        case SIGTSTP:
        case SIGTTOU:
            if (option(opt_monitor))
                wanted = sig_ignored;
            break;
        default:
            break;
        }
    }
    uint8_t& mode = shell.signal_modes[signo];
    // On first use the inherited setting is asked for. A signal that was ignored when the shell
    // started stays ignored, even if a trap is set for it; the exception is the terminal stop
    // signals under job control, which the shell manages itself.
    if (mode == sig_unknown) {
        struct sigaction old;
        if (sigaction(signo, nullptr, &old) < 0)
            return;
        if (old.sa_handler == SIG_IGN) {
            if (option(opt_monitor) && (signo == SIGTSTP || signo == SIGTTIN || signo == SIGTTOU))
                mode = sig_ignored;
            else
                return;
        } else {
            mode = sig_reset;
        }
    }
    if (mode == sig_hard_ignored || mode == wanted)
        return;
    struct sigaction act {};
    act.sa_handler = wanted == sig_caught ? signal_catcher
                     : wanted == sig_ignored ? SIG_IGN : SIG_DFL;
    sigfillset(&act.sa_mask);
    // Without SA_RESTART a blocked read or wait returns with EINTR, which gives the shell the
    // chance to look at the flags set by the handler.
    act.sa_flags = 0;
    sigaction(signo, &act, nullptr);
    mode = uint8_t(wanted);
}

// After this set_signal_mode leaves the signal alone, so a later trap cannot bring it back.
void ignore_signal_permanently(int signo)
{
    uint8_t& mode = shell.signal_modes[signo];
    if (mode != sig_ignored && mode != sig_hard_ignored)
        signal(signo, SIG_IGN);
    mode = sig_hard_ignored;
}

// Traps with text are dropped, while empty ones stay, so signals the parent ignored remain ignored
// in the child.
void clear_traps_in_child()
{
    for (int i = 0; i < trap_count; i++) {
        char* t = shell.traps[i];
        if (t && *t) {
            free(t);
            shell.traps[i] = nullptr;
            if (i)
                set_signal_mode(i);
        }
    }
    traps_set = false;
    // These three have special defaults in the top shell, so their mode can change with the
    // subshell level even where no trap was removed.
    for (int i : {SIGINT, SIGQUIT, SIGTERM})
        if (!shell.traps[i])
            set_signal_mode(i);
}

void run_pending_traps()
{
    // Each trap must leave $? as it found it, so the status is put back after every action that
    // does not end the shell.
    int saved_status = exit_status;
    shell.pending_signal = 0;
    for (int i = 1; i < trap_count; i++) {
        if (!shell.signal_received[i])
            continue;
        // An interrupt without a trap is not a trap to run: its flag stays
        // for the interrupt path, which ends a script by the signal.
        if (i == SIGINT && !shell.traps[i] && shell.interrupt_pending)
            continue;
        // Cleared before the action runs, so that the same signal arriving during the action is
        // noted for another run and not lost.
        shell.signal_received[i] = 0;
        const char* action = shell.traps[i];
        if (!action || !*action)
            continue;
        // The action may change or remove its own trap, which frees the stored text while it is
        // still being read.
        std::string copy = action;
        // A plain exit in a signal trap is the trap's own, even while the
        // EXIT trap runs.
        int saved_trap_status = exit_trap_status;
        exit_trap_status = -1;
        int skip;
        {
            kx::scope_exit restore([&] { exit_trap_status = saved_trap_status; });
            skip = evaluate_string(copy.c_str(), skip_eval);
        }
        // errexit in the trap ends the shell with the failing status.
        if (skip)
            raise_exception(exc_exit);
        exit_status = saved_status;
    }
    if (shell.interrupt_pending)
        check_interrupt();
}

// With no operands it lists the traps. With one operand that word is a condition to reset; with
// more, the first is the action: "trap x INT" stores x, while "trap - INT" and "trap INT" both
// remove the trap. Conditions are handled in order, so those before a bad name are already changed
// when the error is thrown.
int trap_builtin(int, char**)
{
    next_option("");
    char** ap = argument_pointer;
    if (!*ap) {
        for (int i = 0; i < trap_count; i++) {
            if (shell.traps[i])
                out_printf("trap -- %s %s\n", single_quote(shell.traps[i]).c_str(), get_signame(i));
        }
        return 0;
    }
    const char* action = nullptr;
    if (ap[1])
        action = *ap++;
    for (; *ap; ap++) {
        int signo = get_signum(*ap);
        if (signo < 0 || signo >= trap_count)
            shell_error("%s: bad trap", *ap);
        // No interrupt may come between freeing the old text and storing the new. The copy is made
        // first, so running out of memory leaves the old trap in place.
        critical_section cs;
        char* copy = nullptr;
        if (action && strcmp(action, "-") != 0)
            copy = shell_strdup(action);
        free(shell.traps[signo]);
        shell.traps[signo] = copy;
        if (signo)
            set_signal_mode(signo);
    }
    // Counts only signal traps with text; the EXIT trap in slot 0 and empty, ignoring traps do not
    // set it.
    traps_set = false;
    for (int i = 1; i < trap_count; i++)
        if (shell.traps[i] && *shell.traps[i])
            traps_set = true;
    return 0;
}

// ---- Options ----

void process_options(bool from_command_line)
{
    if (from_command_line) {
        shell.minusc = nullptr;
        want_command = false;
    }
    char* p;
    while ((p = *argument_pointer) && (p[0] == '-' || p[0] == '+')) {
        argument_pointer++;
        int value = p[0] == '-';
        // A lone "-" or "--" ends the options. After start-up, "-" also turns off xtrace and
        // verbose, and "--" with nothing behind it empties the positional parameters.
        if (p[0] == '-' && (!p[1] || (p[1] == '-' && !p[2]))) {
            if (!from_command_line) {
                if (!p[1]) {
                    optlist[opt_xtrace] = 0;
                    optlist[opt_verbose] = 0;
                } else if (!*argument_pointer) {
                    static char* none[] = {nullptr};
                    set_positional(none);
                }
            }
            break;
        }
        // Long options other than --login are passed over silently, and only at start-up.
        if (from_command_line && p[0] == '-' && p[1] == '-') {
            if (strcmp(p + 2, "login") == 0)
                shell.login = true;
            continue;
        }
        for (const char* q = p + 1; *q; q++) {
            char c = *q;
            if (c == 'c' && from_command_line) {
                want_command = true;
            } else if (c == 'o') {
                if (*argument_pointer) {
                    const char* name = *argument_pointer++;
                    int i = 0;
                    for (; i < option_count; i++)
                        if (strcmp(option_names[i], name) == 0)
                            break;
                    if (i == option_count)
                        shell_error("illegal option -o %s", name);
                    optlist[i] = char(value);
                } else {
                    out_str("Current option settings\n");
                    for (int i = 0; i < option_count; i++)
                        out_printf("%-16s%s\n", option_names[i], optlist[i] ? "on" : "off");
                }
            } else if (c == 'l' && from_command_line) {
                shell.login = true;
            } else {
                const char* at = strchr(option_letters, c);
                if (!at || !c)
                    shell_error("illegal option -%c", c);
                optlist[at - option_letters] = char(value);
            }
        }
    }
}

void options_changed()
{
    // The signal modes depend on the interactive option, so they are worked out again only when it
    // has changed. The banner appears once, however often the option is switched.
    if (optlist[opt_interactive] + 1 != remembered_interactive) {
        remembered_interactive = optlist[opt_interactive] + 1;
        set_signal_mode(SIGINT);
        set_signal_mode(SIGQUIT);
        set_signal_mode(SIGTERM);
        if (remembered_interactive > 1 && !banner_printed) {
            banner_printed = true;
            out_printf("\n\n%s built-in shell (ash)\nEnter 'help' for a list of built-in commands.\n\n",
                       kx_banner);
            fflush_all();
        }
    }
    set_job_control(option(opt_monitor));
    optlist[opt_vi] = 0;
}

// Letters come out from the highest slot down: with errexit and xtrace on, the result is "xe".
std::string option_letters_on()
{
    std::string s;
    for (int i = option_count - 1; i >= 0; i--)
        if (optlist[i] && option_letters[i])
            s += option_letters[i];
    return s;
}

// ---- Mail ----

bool mail_changed;
namespace {
// The modification time last seen for each of the first ten entries, matched by position in the
// list and not by path.
time_t mail_times[10];

void check_mail()
{
    const char* list = lookup_variable("MAILPATH");
    if (!list)
        list = lookup_variable("MAIL");
    if (!list) {
        mail_changed = false;
        return;
    }
    const char* p = list;
    for (int i = 0; i < 10 && p; i++) {
        const char* end = strchr(p, ':');
        std::string entry = end ? std::string(p, end) : std::string(p);
        p = end ? end + 1 : nullptr;
        std::string message = "you have mail";
        // An entry may carry its own message after a percent sign: "/tmp/box%New post" watches
        // /tmp/box and prints "New post".
        size_t pct = entry.find('%');
        if (pct != std::string::npos) {
            message = entry.substr(pct + 1);
            entry.resize(pct);
        }
        if (entry.empty())
            continue;
        struct stat st;
        if (stat(entry.c_str(), &st) < 0) {
            // A missing file counts as time 0, so it is announced once it appears.
            mail_times[i] = 0;
            continue;
        }
        // While mail_changed is set, this pass only records the times, so files newly put in the
        // list are not announced at once.
        if (!mail_changed && st.st_mtime != mail_times[i])
            err_printf("%s\n", message.c_str());
        mail_times[i] = st.st_mtime;
    }
    mail_changed = false;
}
} // namespace

// ---- The loop ----

namespace {
// The end-of-file key at the terminal ends one read, not the terminal: a
// loop that goes on after it reads the next line typed instead of seeing
// the same end of input again at once.
void forget_end_of_input()
{
    if (option(opt_interactive))
        reset_input();
}
} // namespace

// Reads and runs commands until input ends or a skip is requested. A non-zero top marks the main
// loop, which alone prompts and may refuse to end at end of input. Returns non-zero only if the
// skip_eval bit was set, which tells read_profile to exit.
int command_loop(int top)
{
    int end_of_input_count = 0;
    for (;;) {
        stack_scope scope;
        if (job_control)
            show_changed_jobs();
        bool with_prompts = option(opt_interactive) && top;
        if (with_prompts)
            check_mail();
        node* n = parse_next_command(with_prompts);
        if (n == end_of_input) {
            // The cap keeps an input that stays at its end from looping forever on stopped jobs or
            // ignoreeof; any command that runs starts the count again.
            if (!top || end_of_input_count >= 50)
                return 0;
            if (stopped_jobs()) {
                end_of_input_count++;
                forget_end_of_input();
                continue;
            }
            if (!option(opt_ignoreeof))
                return 0;
            err_printf("\nUse \"exit\" to leave shell.\n");
            end_of_input_count++;
            forget_end_of_input();
            continue;
        }
        if (n && !option(opt_noexec)) {
            halve_stopped_warning();
            end_of_input_count = 0;
            evaluate_tree(n, 0);
        }
        if (evaluation_skip) {
            int skip = evaluation_skip;
            evaluation_skip = 0;
            return skip & skip_eval;
        }
    }
}

// Runs text as commands and returns the skip bits that mask lets through. Trap callers pass
// skip_eval to learn that the shell must end; the -c path passes 0, so no skip is left set. The
// input is popped even when a command throws.
int evaluate_string(const char* text, int mask)
{
    set_input_string(text);
    kx::scope_exit pop([] { pop_file(); });
    for (;;) {
        stack_scope scope;
        node* n = parse_next_command(false);
        if (n == end_of_input)
            break;
        if (n && !option(opt_noexec))
            evaluate_tree(n, 0);
        if (evaluation_skip)
            break;
    }
    evaluation_skip &= mask;
    return evaluation_skip;
}

// A file that cannot be opened is passed over without ending start-up. The input is popped before
// any exit, so the exit path does not run inside the profile.
void read_profile(const char* path)
{
    if (set_input_file(path, 3) < 0)
        return;
    int skip;
    {
        kx::scope_exit pop([] { pop_file(); });
        skip = command_loop(0);
    }
    if (skip)
        exit_shell();
}

// The status the shell was ending with while the EXIT trap runs, and -1 otherwise.
int exit_trap_status = -1;

namespace {
void top_level_reset(int kind);
}

void exit_shell()
{
    int status = exit_status;
    pid_t self = getpid();
    try {
        if (shell.traps[0]) {
            char* action = shell.traps[0];
            // Removed before it runs, so an exit or error inside the trap that leads back here
            // cannot start it again.
            shell.traps[0] = nullptr;
            exit_trap_status = status;
            // errexit in the trap ends the shell with the failing status.
            if (evaluate_string(action, skip_eval))
                status = exit_status;
            evaluation_skip = 0;
            free(action);
        }
    } catch (const shell_exception& e) {
        if (getpid() != self) {
            // A child forked by the EXIT trap ends as any child does: its
            // own status and its own EXIT trap.
            top_level_reset(e.kind);
            shell.critical_count = 0;
            exit_shell();
        }
        // An exit inside the trap replaces the status; any other error or interrupt there keeps
        // the one the shell was ending with.
        if (e.kind == exc_exit)
            status = exit_status;
    }
    // An interrupt thrown by this last work must not escape, or the process would never reach
    // _exit. The flush is needed here because _exit does not write out_buffer.
    try {
        fflush_all();
        set_job_control(false);
    } catch (const shell_exception&) {
    }
    // Only the low eight bits are passed on: a status of 300 becomes 300 & 0xff = 44.
    _exit(status & 0xff);
}

namespace {
[[noreturn]] void die_through_shell()
{
    // A fatal path of the support library (memory exhausted and the like)
    // becomes the shell's own error.
    raise_exception(exc_error);
}

void top_level_reset(int kind)
{
    evaluation_skip = 0;
    loop_depth = 0;
    function_depth = 0;
    reset_input();
    reset_parser();
    clear_redirections(false);
    if (kind == exc_error)
        exit_status = 2;
}
} // namespace

void init_shell()
{
    // Must come first, since it wipes everything the later steps store in shell, including the two
    // directory pointers that point into the object itself.
    shell = shell_state_t{};
    shell.logical_dir = shell.empty_string;
    shell.physical_dir = shell.empty_string;
    init_stack();
    init_variables();
    line_editor = new_line_input_t(LI_HISTORY | LI_TAB_COMPLETION | LI_SEARCH_PATH);
    kx::die_hook = die_through_shell;
    // A read cut short by a signal is given up only when the interrupt could be thrown right now;
    // inside a critical section the read goes on.
    kx::eintr_hook = [] { return shell.interrupt_pending && shell.critical_count == 0; };
    shell.root_pid = getpid();
    // If SIGCHLD were inherited as ignored, finished children would be reaped by the system and
    // their statuses lost to wait.
    signal(SIGCHLD, SIG_DFL);
    {
        // Runaway recursion ends in an error while a quarter of the
        // machine stack is still free.
        struct rlimit r;
        size_t size = 8u << 20;
        if (getrlimit(RLIMIT_STACK, &r) == 0 && r.rlim_cur != RLIM_INFINITY && r.rlim_cur < size)
            size = size_t(r.rlim_cur);
        stack_base = static_cast<const char*>(__builtin_frame_address(0));
        stack_limit = size - size / 4;
    }
}

// Ends a child after an exception: the loops, input and redirections copied from the parent are
// reset first, then the normal exit path runs.
void end_child(int kind)
{
    top_level_reset(kind);
    shell.critical_count = 0;
    exit_shell();
}

// Unlike end_child it returns, so it also drops a pending interrupt that would otherwise strike
// the next command. It frees nothing on the allocation stack.
void recover_from_error(int kind)
{
    top_level_reset(kind);
    shell.critical_count = 0;
    shell.interrupt_pending = 0;
}

} // namespace sh

using namespace sh;

int ash_main(int argc, char** argv)
{
    init_shell();
    // The start-up step to resume at. Each step stores its successor before running files or
    // commands, so an error in /etc/profile goes on with .profile instead of repeating the same
    // file.
    int state = 0;
    stack_mark startup_mark{};
    for (;;) {
        try {
            switch (state) {
            case 0: {
                char ppid[13];
                snprintf(ppid, sizeof ppid, "%u", unsigned(getppid()));
                set_variable("PPID", ppid, 0);
                const char* pwd = getenv("PWD");
                struct stat a, b;
                // PWD is kept only if it is absolute and names the current directory by device and
                // inode, which preserves a path through symbolic links; otherwise null is passed.
                if (!(pwd && pwd[0] == '/' && stat(pwd, &a) == 0 && stat(".", &b) == 0 &&
                      a.st_dev == b.st_dev && a.st_ino == b.st_ino))
                    pwd = nullptr;
                set_working_dir(pwd, false);
                set_stack_mark(&startup_mark);
                shell.arg0 = argv[0];
                // The value 2 marks an option not given on the command line, as opposed to one
                // turned on or off. The defaults below replace it, and what remains becomes 0.
                memset(optlist, 2, sizeof optlist);
                argument_pointer = argc > 0 ? argv + 1 : argv;
                process_options(true);
                if (want_command && !*argument_pointer)
                    shell_error("%s requires an argument", "-c"); // kx_msg_requires_arg
                if (!*argument_pointer && !want_command)
                    optlist[opt_stdin] = 1;
                // Without an explicit -i or +i the shell is interactive when it reads commands
                // from standard input and descriptors 0 and 1 are both terminals. Monitor then
                // follows it, so this order matters.
                if (optlist[opt_interactive] == 2)
                    optlist[opt_interactive] =
                        optlist[opt_stdin] == 1 && isatty(0) && isatty(1);
                if (optlist[opt_monitor] == 2)
                    optlist[opt_monitor] = optlist[opt_interactive];
                for (char& o : optlist)
                    if (o == 2)
                        o = 0;
                if (want_command) {
                    shell.minusc = *argument_pointer++;
                    if (*argument_pointer) {
                        shell.arg0 = *argument_pointer++;
                        command_name = shell.arg0;
                    }
                } else if (!option(opt_stdin)) {
                    const char* script = *argument_pointer++;
                    set_input_file(script, 0);
                    shell.arg0 = script;
                    command_name = script;
                }
                set_positional(argument_pointer);
                options_changed();
                if (argv[0] && argv[0][0] == '-')
                    shell.login = true;
                state = 1;
                if (shell.login)
                    read_profile("/etc/profile");
            }
                [[fallthrough]];
            case 1:
                state = 2;
                if (shell.login)
                    read_profile(".profile");
                [[fallthrough]];
            case 2:
                state = 3;
                if (option(opt_interactive)) {
                    const char* env = lookup_variable("ENV");
                    if (env && *env)
                        read_profile(env);
                }
                [[fallthrough]];
            case 3:
                state = 4;
                if (shell.minusc)
                    evaluate_string(shell.minusc, 0);
                // A script also comes through here, since its file was made the input in step 0.
                // With -c the loop runs only if -s was given as well.
                if (option(opt_stdin) || !shell.minusc)
                    command_loop(1);
                exit_shell();
            case 4:
                command_loop(1);
                exit_shell();
            }
        } catch (const shell_exception& e) {
            top_level_reset(e.kind);
            // Only an interactive top shell survives an error, and only once step 0 is complete.
            // Everything else, including a requested exit, leaves through exit_shell.
            if (e.kind == exc_exit || state == 0 || !option(opt_interactive) ||
                shell.subshell_level != 0)
                exit_shell();
            if (e.kind == exc_interrupt)
                (void)full_write(2, "\n", 1);
            // Releases everything allocated since start-up, such as what the abandoned command
            // took, before the next step runs.
            pop_stack_mark(&startup_mark);
            shell.critical_count = 0;
        }
    }
}
