// The built-in command table and the built-ins that belong to no other
// module: the working directory, eval, exec, exit, return, loops, `.`,
// kill, type, command, hash, help, times, ulimit and umask.
#include "shell/shell.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/times.h>

namespace sh {

namespace {

constexpr int S = builtin_special;
constexpr int R = builtin_regular;
constexpr int A = builtin_assignment;

// The entries must stay in byte order of their names, because find_builtin searches by halves.
// Some functions serve two names, and break_builtin tells them apart by argv[0]. A new entry also
// means changing the count asserted below.
constexpr builtin_entry builtin_table[] = {
    {".", dot_builtin, S | R},
    {":", true_builtin, S | R},
    {"alias", alias_builtin, R | A},
    {"bg", fg_bg_builtin, R},
    {"break", break_builtin, S | R},
    {"cd", cd_builtin, R},
    {"chdir", cd_builtin, 0},
    {"command", command_builtin, R},
    {"continue", break_builtin, S | R},
    {"eval", eval_builtin, S | R},
    {"exec", exec_builtin, S | R},
    {"exit", exit_builtin, S | R},
    {"export", export_builtin, S | R | A},
    {"false", false_builtin, R},
    {"fg", fg_bg_builtin, R},
    {"getopts", getopts_builtin, R},
    {"hash", hash_builtin, 0},
    {"help", help_builtin, 0},
    {"jobs", jobs_builtin, R},
    {"kill", kill_builtin, R},
    {"let", let_builtin, 0},
    {"local", local_builtin, A},
    {"pwd", pwd_builtin, 0},
    {"read", read_builtin, R},
    {"readonly", export_builtin, S | R | A},
    {"return", return_builtin, S | R},
    {"set", set_builtin, S | R},
    {"shift", shift_builtin, S | R},
    {"source", dot_builtin, S | R},
    {"times", times_builtin, S | R},
    {"trap", trap_builtin, S | R},
    {"true", true_builtin, R},
    {"type", type_builtin, 0},
    {"ulimit", ulimit_builtin, 0},
    {"umask", umask_builtin, R},
    {"unalias", unalias_builtin, R},
    {"unset", unset_builtin, S | R},
    {"wait", wait_builtin, R},
};
constexpr size_t builtin_count = sizeof builtin_table / sizeof builtin_table[0];
static_assert(builtin_count == 38);

// Compares neighbours at compile time; string_view is used because its comparison works in a
// constant expression and orders bytes as strcmp does. The test with >= also refuses a name listed
// twice.
constexpr bool table_sorted()
{
    for (size_t i = 1; i < builtin_count; i++)
        if (std::string_view(builtin_table[i - 1].name) >= std::string_view(builtin_table[i].name))
            return false;
    return true;
}
static_assert(table_sorted());

} // namespace

// This entry is kept out of the table, so looking up an empty name gives nullptr and not this one.
const builtin_entry null_builtin = {"", null_command_builtin, 0};

// Binary search over the half-open range from lo to hi; nullptr means that the name is no
// built-in. Looking for "cd" among the 38 entries tries indexes 19, 9, 4, 7, 6 and then 5, where
// it is found.
const builtin_entry* find_builtin(const char* name)
{
    size_t lo = 0, hi = builtin_count;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        int cmp = strcmp(name, builtin_table[mid].name);
        if (cmp == 0)
            return &builtin_table[mid];
        if (cmp < 0)
            hi = mid;
        else
            lo = mid + 1;
    }
    return nullptr;
}

int true_builtin(int, char**) { return 0; }
int false_builtin(int, char**) { return 1; }

int help_builtin(int, char**)
{
    out_str("\nBuilt-in commands:\n-------------------\n");
    int col = 0;
    for (const builtin_entry& b : builtin_table) {
        out_printf("%c%s", col == 0 ? '\t' : ' ', b.name);
        col += 1 + int(strlen(b.name));
        // The column counts one separator and the name for each entry, so a line ends after the
        // name that carries it past 60.
        if (col > 60) {
            out_str("\n");
            col = 0;
        }
    }
    out_str("\n\n");
    return 0;
}

// A nonzero answer from stopped_jobs cancels the exit and the shell goes on. Otherwise an argument
// sets the status, and without one the current status stands unless an EXIT trap is running.
int exit_builtin(int, char**)
{
    if (stopped_jobs())
        return 0;
    if (*argument_pointer)
        exit_status = parse_number(*argument_pointer);
    else if (exit_trap_status >= 0)
        exit_status = exit_trap_status; // exit in the EXIT trap keeps the status it had
    raise_exception(exc_exit);
}

// Nothing is unwound here: the skip flag tells the evaluator to pass over the remaining commands.
// Outside a function it is skip_file, which dot_builtin clears once the file has ended. Without an
// argument the last status is returned.
int return_builtin(int, char**)
{
    evaluation_skip = function_depth ? skip_function : skip_file;
    return *argument_pointer ? parse_number(*argument_pointer) : exit_status;
}

// Serves both break and continue, and leaves a skip kind and a number of loops for the evaluator
// to act on.
int break_builtin(int, char** argv)
{
    int n = 1;
    if (*argument_pointer) {
        n = parse_number(*argument_pointer);
        if (n < 1)
            shell_error("Illegal number: %s", *argument_pointer);
    }
    // More levels than there are open loops means all of them: break 5 inside two loops counts as
    // 2. Outside a loop n becomes 0 and the command does nothing.
    if (n > loop_depth)
        n = loop_depth;
    if (n > 0) {
        evaluation_skip = argv[0][0] == 'c' ? skip_continue : skip_break;
        skip_count = n;
    }
    return 0;
}

int eval_builtin(int, char**)
{
    char** ap = argument_pointer;
    if (!*ap)
        return 0;
    // The arguments are joined with single spaces into one text before parsing, so a construct may
    // be spread over several of them.
    std::string text = *ap;
    for (ap++; *ap; ap++) {
        text += ' ';
        text += *ap;
    }
    exit_status = 0;
    evaluate_string(text.c_str(), skip_break | skip_continue | skip_function | skip_file);
    return exit_status;
}

int dot_builtin(int, char**)
{
    if (command_environment) {
        for (char** p = command_environment; *p; p++)
            set_variable_entry(*p, var_fixed_entry); // a copy: the list goes with the command
    }
    char** ap = argument_pointer;
    if (!*ap)
        return 0;
    std::string file;
    if (strchr(*ap, '/')) {
        file = *ap;
    } else {
        const char* cursor = path_value();
        const char* option_text;
        stack_scope scope;
        bool found = false;
        while (const char* full = next_path_entry(&cursor, *ap, &option_text)) {
            if (option_text)
                continue;
            struct stat st;
            // The first file that can be read: an unreadable one earlier
            // on PATH does not hide it.
            if (stat(full, &st) == 0 && S_ISREG(st.st_mode) &&
                faccessat(AT_FDCWD, full, R_OK, AT_EACCESS) == 0) {
                file = full;
                found = true;
                break;
            }
        }
        if (!found)
            shell_error("%s: not found", *ap);
    }
    positional_parameters saved = params;
    bool replaced = false;
    if (ap[1]) {
        params.owned = false;
        params.p = ap + 1;
        params.count = 0;
        while (params.p[params.count])
            params.count++;
        params.optind = 1;
        params.optoff = -1;
        replaced = true;
    }
    auto restore = [&] {
        if (replaced) {
            free_parameters(&params);
            params = saved;
        }
    };
    set_input_file(file.c_str(), 1);
    const char* saved_name = command_name;
    command_name = nullptr;
    std::string name_copy = file;
    command_name = name_copy.c_str();
    exit_status = 0;
    try {
        command_loop(0);
    } catch (...) {
        pop_file();
        command_name = saved_name;
        restore();
        throw;
    }
    pop_file();
    command_name = saved_name;
    restore();
    if (evaluation_skip & skip_file)
        evaluation_skip &= ~skip_file;
    return exit_status;
}

// Replaces the shell with the command. Without a command there is nothing to run and the status is
// 0.
int exec_builtin(int, char**)
{
    char** ap = argument_pointer;
    if (!*ap)
        return 0;
    optlist[opt_interactive] = 0;
    optlist[opt_monitor] = 0;
    options_changed();
    // Text still in the buffers would be lost when the new program takes the place of the shell,
    // so it is written first.
    fflush_all();
    shell_exec(ap, path_value(), 0);
}

int kill_builtin(int argc, char** argv)
{
    std::vector<std::string> texts;
    std::vector<char*> args(argv, argv + argc);
    args.push_back(nullptr);
    if (argc > 1 && strcmp(argv[1], "-l") != 0) {
        texts.reserve(size_t(argc));
        // The signal of "-s NAME" is no job.
        int first = strcmp(argv[1], "-s") == 0 ? 3 : 1;
        for (int i = first; i < argc; i++) {
            if (argv[i][0] == '%') {
                // A job under job control is its process group; any other
                // job is its first process (it has no group of its own).
                bool own_group;
                unsigned pid = unsigned(get_job_pid(argv[i], &own_group));
                char buf[16];
                snprintf(buf, sizeof buf, own_group ? " -%u" : "%u", pid);
                texts.emplace_back(buf);
                args[size_t(i)] = texts.back().data();
            }
        }
    }
    fflush_all();
    // kill runs in the shell process: the settings of its messages are made
    // fresh, and a fatal path inside it comes back as the shell's own error.
    // Nothing else is reset: the shared buffer holds the shell's input.
    const char* saved_name = applet_name;
    kx::reset_message_state("kill");
    kx::scope_exit restore([&] {
        // kill writes through stdio: its output is out before the next
        // redirection, and a write that failed fails the built-in as it
        // fails every other one.
        if (fflush(stdout) != 0 || ferror(stdout))
            stdout_error = true;
        clearerr(stdout);
        applet_name = saved_name;
    });
    return kill_main(argc, args.data());
}

// Shared by type and command. It tries keywords, then aliases, then functions, built-ins and
// files, and returns 0, or 127 if nothing has that name or the name is null.
int describe_command(const char* name, int verbose)
{
    if (!name)
        return 127;
    if (find_keyword(name) >= 0) {
        if (verbose)
            out_printf("%s is a shell keyword\n", name);
        else
            out_printf("%s\n", name);
        return 0;
    }
    if (alias_entry* a = lookup_alias(name, false)) {
        if (!verbose) {
            out_str("alias ");
            print_alias(a);
            return 0;
        }
        out_printf("%s is an alias for %s\n", name, a->value);
        return 0;
    }
    command_result r;
    bool tracked = false;
    command_entry* e = lookup_command_entry(name, false);
    // An entry of the command table is used when it is complete and not marked for a new search;
    // otherwise find_command does the lookup. Just a file taken from the table is reported as
    // tracked.
    if (e && e->kind >= 0 && !e->rehash) {
        r.kind = e->kind;
        if (e->kind == cmd_normal)
            r.param.index = e->param.index;
        else if (e->kind == cmd_function)
            r.param.function = e->param.function;
        else
            r.param.builtin = e->param.builtin;
        tracked = e->kind == cmd_normal;
    } else {
        find_command(name, &r, 2, path_value());
    }
    stack_scope scope;
    switch (r.kind) {
    case cmd_normal: {
        const char* full = name;
        // The index is a position in the path, so the loop steps index + 1 times to rebuild the
        // file name: index 2 takes the third entry. With a negative index the name itself is
        // printed.
        if (r.param.index >= 0) {
            const char* cursor = path_value();
            const char* option_text;
            for (int i = 0; i <= r.param.index; i++)
                full = next_path_entry(&cursor, name, &option_text);
        }
        if (verbose)
            out_printf("%s is%s %s\n", name, tracked ? " a tracked alias for" : "", full);
        else
            out_printf("%s\n", full);
        return 0;
    }
    case cmd_function:
        if (verbose)
            out_printf("%s is a shell function\n", name);
        else
            out_printf("%s\n", name);
        return 0;
    case cmd_builtin:
        if (verbose)
            out_printf("%s is a %sshell builtin\n", name,
                       (r.param.builtin->attributes & builtin_special) ? "special " : "");
        else
            out_printf("%s\n", name);
        return 0;
    default:
        if (verbose)
            out_printf("%s: not found\n", name);
        return 127;
    }
}

// A first argument starting with a dash, whatever follows it, selects the short output. Each
// lookup gives 0 or 127, so after the bitwise or one unknown name makes the whole status 127.
int type_builtin(int, char**)
{
    char** ap = argument_pointer;
    int verbose = 1;
    if (*ap && **ap == '-') {
        ap++;
        verbose = 0;
    }
    int status = 0;
    for (; *ap; ap++)
        status |= describe_command(*ap, verbose);
    return status;
}

int command_builtin(int, char**)
{
    // The value -1 means that neither -v nor -V was given. Since -v does not lower a 1, -V wins in
    // either order.
    int verbose = -1;
    int c;
    while ((c = next_option("pvV")) != 0) {
        if (c == 'v' && verbose < 1)
            verbose = 0;
        else if (c == 'V')
            verbose = 1;
    }
    // Just the first name is described; if there is none, the null pointer gives 127.
    if (verbose >= 0)
        return describe_command(*argument_pointer, verbose);
    return 0;
}

int hash_builtin(int, char**)
{
    int c;
    while ((c = next_option("r")) != 0) {
        // The option clears the table and ends the command, so names given with it are not looked
        // at.
        clear_command_entries(0);
        return 0;
    }
    char** ap = argument_pointer;
    if (!*ap) {
        print_command_table();
        return 0;
    }
    int status = 0;
    for (; *ap; ap++) {
        command_entry* e = lookup_command_entry(*ap, false);
        // A remembered file is dropped first, so that hash_command searches again. Built-ins are
        // dropped too when builtin_location gives them a place in the path, while functions are
        // kept. A name that fails sets the status, but the others are still done.
        if (e && (e->kind == cmd_normal || (e->kind == cmd_builtin && builtin_location >= 0)))
            delete_command_entry(*ap);
        if (hash_command(*ap, true))
            status = 1;
    }
    return status;
}

// ---- Working directory ----

void set_working_dir(const char* dir, bool record_old)
{
    // This must come before logical_dir changes, as OLDPWD takes the directory being left.
    if (record_old)
        set_variable("OLDPWD", shell.logical_dir, var_export);
    critical_section cs;
    // Both pointers may refer to the same block or to the shared empty string. Neither case is
    // freed here; a shared block is left to the code that replaces logical_dir.
    if (shell.physical_dir != shell.logical_dir && shell.physical_dir != shell.empty_string)
        free(shell.physical_dir);
    shell.physical_dir = shell.empty_string;
    if (dir && strcmp(dir, shell.logical_dir) != 0) {
        char* copy = shell_strdup(dir);
        if (shell.logical_dir != shell.empty_string)
            free(shell.logical_dir);
        shell.logical_dir = copy;
    } else {
        // The system call allocates the result, and physical_dir takes it over. If it fails,
        // physical_dir stays empty.
        char* cwd = getcwd(nullptr, 0);
        if (cwd) {
            shell.physical_dir = cwd;
        }
        if (!dir) {
            if (shell.logical_dir != shell.empty_string)
                free(shell.logical_dir);
            // The logical path gets a copy of its own, so each of the two can later be freed
            // separately.
            shell.logical_dir = cwd ? shell_strdup(cwd) : shell.empty_string;
        }
    }
    set_variable("PWD", shell.logical_dir, var_export);
}

namespace {
// The last of -L and -P decides, and the default is logical.
bool physical_option()
{
    bool physical = false;
    int c;
    while ((c = next_option("LP")) != 0)
        physical = c == 'P';
    return physical;
}

// Works on the text alone, without looking at the file system, so ".." after a symbolic link leads
// back to the directory that holds the link. From "/usr/lib", the target "../bin" gives
// "/usr/bin".
std::string logical_path(const char* base, const char* target)
{
    std::string path;
    if (target[0] != '/') {
        path = base;
        if (path.empty() || path.back() != '/')
            path += '/';
    }
    path += target;
    // Resolve components.
    bool double_slash = path.size() >= 2 && path[0] == '/' && path[1] == '/' &&
                        (path.size() == 2 || path[2] != '/');
    std::vector<std::string> parts;
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && path[i] == '/')
            i++;
        size_t j = i;
        while (j < path.size() && path[j] != '/')
            j++;
        std::string comp = path.substr(i, j - i);
        i = j;
        if (comp.empty() || comp == ".")
            continue;
        if (comp == "..") {
            // At the root there is nothing to remove, so ".." stays at the root.
            if (!parts.empty())
                parts.pop_back();
            continue;
        }
        parts.push_back(comp);
    }
    std::string out = double_slash ? "//" : "/";
    for (size_t k = 0; k < parts.size(); k++) {
        if (k)
            out += '/';
        out += parts[k];
    }
    return out;
}
} // namespace

// Picks the target, tries CDPATH, changes directory and then records the result. The logical path
// is built from the text of logical_dir; with -P the system is asked for the name after the move.
int cd_builtin(int, char**)
{
    bool physical = physical_option();
    const char* target = *argument_pointer;
    bool print = false;
    if (!target)
        target = lookup_variable_env("HOME");
    if (target && strcmp(target, "-") == 0) {
        target = lookup_variable("OLDPWD");
        print = true;
    }
    // With HOME or OLDPWD unset the target is empty, and further down an empty target becomes ".".
    if (!target)
        target = "";
    std::string dir = target;
    auto starts = [&](const char* p) { return strncmp(target, p, strlen(p)) == 0; };
    // Absolute paths and those that start from "." or ".." do not go through CDPATH.
    if (!(target[0] == '/' || strcmp(target, ".") == 0 || strcmp(target, "..") == 0 ||
          starts("./") || starts("../"))) {
        if (!*target)
            dir = ".";
        const char* cdpath = lookup_variable("CDPATH");
        if (cdpath) {
            const char* cursor = cdpath;
            const char* option_text;
            stack_scope scope;
            bool found = false;
            while (const char* full = next_path_entry(&cursor, dir.c_str(), &option_text)) {
                struct stat st;
                if (stat(full, &st) == 0 && S_ISDIR(st.st_mode)) {
                    // The new directory is shown when CDPATH led somewhere other than the name
                    // given, since the user cannot tell from what was typed.
                    if (strcmp(full, dir.c_str()) != 0)
                        print = true;
                    dir = full;
                    found = true;
                    break;
                }
            }
            // Once CDPATH is set, a name that none of its entries leads to is an error; the
            // current directory is not tried in addition.
            if (!found)
                shell_error("can't cd to %s", target);
        }
    }
    critical_section cs;
    std::string logical;
    // A relative target needs a known logical directory to build on. If that is empty, the target
    // goes to the system as it is and the new name is read back.
    bool use_physical = physical || (dir[0] != '/' && !*shell.logical_dir);
    if (!use_physical)
        logical = logical_path(shell.logical_dir, dir.c_str());
    if (chdir(use_physical ? dir.c_str() : logical.c_str()) < 0)
        shell_error("can't cd to %s", target);
    // This follows a successful chdir, so a failed cd leaves PWD and OLDPWD as they were.
    set_working_dir(use_physical ? nullptr : logical.c_str(), true);
    // Commands found through relative path entries may be different files from here on, so
    // remembered places must be checked again.
    mark_commands_for_rehash();
    if (print)
        out_printf("%s\n", shell.logical_dir);
    return 0;
}

int pwd_builtin(int, char**)
{
    bool physical = physical_option();
    if (physical) {
        // The physical path is looked up on first use. Passing the unchanged logical_dir takes the
        // branch of set_working_dir that calls getcwd, and false leaves OLDPWD alone.
        if (!*shell.physical_dir)
            set_working_dir(shell.logical_dir, false);
        out_printf("%s\n", shell.physical_dir);
    } else {
        out_printf("%s\n", shell.logical_dir);
    }
    return 0;
}

int times_builtin(int, char**)
{
    long rate = sysconf(_SC_CLK_TCK);
    if (rate <= 0)
        rate = 100;
    struct tms t;
    times(&t);
    auto show = [&](clock_t ticks, char sep) {
        // Splits ticks into minutes, seconds and thousandths. At 100 ticks a second, 12345 ticks
        // are 123 seconds and 45 ticks, shown as 2m3.450s.
        long v = long(ticks);
        out_printf("%ldm%ld.%.3lds%c", v / rate / 60, (v / rate) % 60, (v % rate) * 1000 / rate, sep);
    };
    // The first line is for the shell itself, the second for its children that have been waited
    // for; user time comes before system time.
    show(t.tms_utime, ' ');
    show(t.tms_stime, '\n');
    show(t.tms_cutime, ' ');
    show(t.tms_cstime, '\n');
    return 0;
}

namespace {
// The shift converts between the unit shown and the one the system uses: 9 for blocks of 512
// bytes, 10 for kilobytes, 0 for plain counts and seconds.
struct limit_entry {
    char letter;
    int resource;
    int shift;
    const char* name;
};
constexpr limit_entry limits[] = {
    {'t', RLIMIT_CPU, 0, "time(seconds)"},      {'f', RLIMIT_FSIZE, 9, "file(blocks)"},
    {'d', RLIMIT_DATA, 10, "data(kb)"},         {'s', RLIMIT_STACK, 10, "stack(kb)"},
    {'c', RLIMIT_CORE, 9, "coredump(blocks)"},  {'m', RLIMIT_RSS, 10, "memory(kb)"},
    {'l', RLIMIT_MEMLOCK, 10, "locked memory(kb)"}, {'p', RLIMIT_NPROC, 0, "process"},
    {'n', RLIMIT_NOFILE, 0, "nofiles"},         {'v', RLIMIT_AS, 10, "vmemory(kb)"},
    {'w', RLIMIT_LOCKS, 0, "locks"},
};

void print_limit(const limit_entry& l, bool hard)
{
    struct rlimit r;
    getrlimit(l.resource, &r);
    rlim_t v = hard ? r.rlim_max : r.rlim_cur;
    // Infinity is tested before the shift, which would turn it into an ordinary large number. A
    // stack limit of 8388608 bytes prints as 8192.
    if (v == RLIM_INFINITY)
        out_str("unlimited\n");
    else
        out_printf("%lld\n", static_cast<long long>(v >> l.shift));
}
} // namespace

int ulimit_builtin(int, char**)
{
    // The two bits can be set together: without -H or -S a new value goes to both limits. When
    // printing, the soft limit is shown unless -H was given.
    int how = 3; // 1 soft, 2 hard
    bool all = false;
    // Without a resource letter the command deals with the file size.
    const limit_entry* which = &limits[1];
    int c;
    while ((c = next_option("HSatfdscmlpnvw")) != 0) {
        if (c == 'H')
            how = 2;
        else if (c == 'S')
            how = 1;
        else if (c == 'a')
            all = true;
        else
            for (const limit_entry& l : limits)
                if (l.letter == c)
                    which = &l;
    }
    const char* value = *argument_pointer;
    if (value && (all || argument_pointer[1]))
        shell_error("too many arguments");
    if (value) {
        rlim_t v;
        if (strncmp(value, "unlimited", 9) == 0) {
            v = RLIM_INFINITY;
        } else {
            // The gateway's limits are 32-bit: a value whose size in bytes
            // does not fit is refused instead of wrapping.
            uint64_t n = 0;
            if (!*value)
                shell_error("bad number");
            for (const char* p = value; *p; p++) {
                if (*p < '0' || *p > '9')
                    shell_error("bad number");
                n = n * 10 + uint64_t(*p - '0');
                // Testing after each digit keeps n within 32 bits, so neither the next
                // multiplication nor the shift below can overflow 64 bits.
                if (n > kx::ulong_max)
                    shell_error("bad number");
            }
            // For a limit in kilobytes, 4194303 becomes 4294966272 and is accepted, while 4194304
            // would need 2 to the power of 32 and is refused.
            if ((n << which->shift) >= kx::ulong_max)
                shell_error("bad number");
            v = rlim_t(n << which->shift);
        }
        struct rlimit r;
        // The current limits are read first so that the one not being changed keeps its value in
        // the call to setrlimit.
        getrlimit(which->resource, &r);
        if (how & 2)
            r.rlim_max = v;
        if (how & 1)
            r.rlim_cur = v;
        if (setrlimit(which->resource, &r) < 0)
            shell_error("error setting limit (%s)", strerror(errno));
        return 0;
    }
    if (all) {
        for (const limit_entry& l : limits) {
            out_printf("%-20s ", l.name);
            print_limit(l, how == 2);
        }
        return 0;
    }
    print_limit(*which, how == 2);
    return 0;
}

int umask_builtin(int, char**)
{
    bool symbolic = false;
    while (next_option("S"))
        symbolic = true;
    const char* arg = *argument_pointer;
    mode_t mask = umask(0);
    umask(mask);
    if (!arg) {
        if (symbolic) {
            std::string s;
            const char* classes = "ugo";
            for (int i = 0; i < 3; i++) {
                if (i)
                    s += ',';
                s += classes[i];
                s += '=';
                mode_t allowed = ~mask >> (6 - 3 * i);
                if (allowed & 4)
                    s += 'r';
                if (allowed & 2)
                    s += 'w';
                if (allowed & 1)
                    s += 'x';
            }
            s += '\n';
            out_str(s.c_str());
        } else {
            out_printf("%.4o\n", unsigned(mask));
        }
        return 0;
    }
    if (arg[0] >= '0' && arg[0] <= '9') {
        mode_t m = 0;
        for (const char* p = arg; *p; p++) {
            if (*p < '0' || *p > '7')
                shell_error("Illegal number: %s", arg);
            m = (m << 3) | mode_t(*p - '0');
        }
        umask(m & 0777);
        return 0;
    }
    mode_t perms = ~mask & 0777;
    if (!kx_parse_mode(arg, &perms))
        shell_error("illegal mode: %s", arg);
    umask(~perms & 0777);
    return 0;
}

} // namespace sh
