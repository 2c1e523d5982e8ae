// Evaluation of parse trees: compound commands, pipelines, subshells,
// simple commands, the command search and its hash table, exec, functions
// and redirections with saving and restoring of descriptors.
#include "shell/shell.h"

#include <cerrno>
#include <fcntl.h>
#include <fnmatch.h>
#include <spawn.h>

namespace sh {

// Number of loops now running. evaluate_loop and evaluate_for raise it before their first pass and
// lower it after the last one.
int loop_depth;
// Loop levels that a pending break or continue still has to go through. loop_skip_leaves lowers it
// once for each loop that it unwinds.
int skip_count;
// Nesting of shell functions, changed together with the parameters in call_function.
// evaluate_command compares it with 0 so that commands inside functions leave $_ alone.
int function_depth;
// Null-terminated assignments written before the built-in that is running. The array belongs to
// evaluate_command's local list, so the pointer holds just for that call. The previous value is
// put back afterwards because built-ins can nest.
char** command_environment;
// Zero-based position of the "%builtin" entry in PATH, or -1 without one; for "/bin:%builtin" it
// is 1. A value below 1 lets find_command take a built-in before it looks at any directory.
int builtin_location = -1;
// The errno left by the last path search that found nothing. A successful search doesn't reset it,
// so it means something only right after find_command gives cmd_unknown.
int last_search_error;

namespace {

// Where trace_command writes. When a simple command redirects descriptor 2, apply_redirections
// points this at the saved copy of the old one, so the trace doesn't land in the command's own
// error file.
int trace_fd = 2;
// Buckets of singly linked entries. The size has to agree with the modulus in command_hash.
command_entry* command_table[31];

// ---- Redirection levels ----

constexpr int slot_untouched = -2;
// The descriptor was not open before the redirection, so undoing it means closing it. Both markers
// are negative because a saved copy is a real descriptor, numbered 10 or more.
constexpr int slot_close = -3;

// What one set of redirections replaced, indexed by descriptor 0 to 9. Each slot holds a marker or
// the number of the saved copy. A descriptor is saved on its first change only, so several
// redirections of the same one still return to the original.
struct redirection_level {
    int saved[10];
    int empty_before;
    redirection_level* next;
};
redirection_level* redirection_stack;
// Pushes with an empty redirection list are only counted, which spares an allocation for commands
// without redirections. Pushing empty, empty, real, empty gives 2, then 0 with 2 kept in
// empty_before, then 1. Pops run the same way back: 1 to 0, the real level, then 2 again.
int empty_levels;

// redir_push records the old descriptors for a later pop_redirections; without it the changes are
// permanent for this process. redir_keep_trace has effect only together with redir_push, since it
// needs the saved copy of descriptor 2.
enum : int { redir_push = 1, redir_keep_trace = 2 };

// Opens the target of > under noclobber. An existing regular file is refused with EEXIST, while
// devices, pipes and the like may be written. Returns a descriptor, or -1 with errno set for the
// caller's message.
int noclobber_open(const char* name)
{
    struct stat st;
    if (stat(name, &st) == 0 && S_ISREG(st.st_mode)) {
        errno = EEXIST;
        return -1;
    }
    // Nothing is there, so the file must be made by this very call: O_EXCL makes the open fail if
    // another process creates the name in between.
    if (stat(name, &st) < 0)
        return open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    // The name exists and is not a regular file. It is opened without O_TRUNC, so that a regular
    // file put in its place meanwhile isn't emptied before the check below rejects it.
    int fd = open(name, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0)
        return -1;
    // The open and the earlier stat are separate steps. The descriptor is accepted only if it is
    // still not a regular file and has the same device and inode as the object that was examined.
    struct stat st2;
    if (fstat(fd, &st2) == 0 && !S_ISREG(st2.st_mode) && st2.st_dev == st.st_dev &&
        st2.st_ino == st.st_ino)
        return fd;
    close(fd);
    errno = EEXIST;
    return -1;
}

// Returns the read end of a pipe that delivers the body. n_here text is used as it stands and
// other bodies are expanded first. An absent body gives an empty input.
int open_here_document(node* r)
{
    node* body = r->target;
    const char* text = body ? body->text : "";
    std::string expanded;
    size_t length;
    if (r->kind == n_here || !body) {
        length = strlen(text);
    } else {
        // Expanded by the shell itself, before the pipe exists, so that a
        // failing expansion fails the command and the shell sees what the
        // body assigns; the writer only writes.
        expanded = expand_here_document(body);
        text = expanded.data();
        length = expanded.size();
    }
    int fds[2];
    if (pipe(fds) < 0)
        shell_error("pipe call failed");
    // A body of up to 4096 bytes fits into the empty pipe, so the shell can write it before any
    // reader exists. A longer one could block the shell forever, so a child process writes it.
    if (length <= 4096) {
        (void)full_write(fds[1], text, length);
        close(fds[1]);
        return fds[0];
    }
    fflush_all();
    pid_t pid = fork_shell(nullptr, nullptr, fork_no_job);
    if (pid == 0) {
        // The writer must not hold the read end, or it would not get SIGPIPE when the command
        // stops reading.
        close(fds[0]);
        signal(SIGINT, SIG_IGN);
        signal(SIGQUIT, SIG_IGN);
        signal(SIGHUP, SIG_IGN);
        signal(SIGTSTP, SIG_IGN);
        // A command may end without reading the whole body. The default action then ends the
        // writer quietly at its next write.
        signal(SIGPIPE, SIG_DFL);
        (void)full_write(fds[1], text, length);
        // Leaves without flushing stdio buffers inherited from the shell, which would print their
        // content a second time.
        _exit(0);
    }
    // The reader sees end of file only after each copy of the write end is closed, including the
    // shell's own.
    close(fds[1]);
    return fds[0];
}

// Opens what a redirection names and returns the new descriptor, or -1 for the duplicating kinds,
// which open nothing. expand_redirections must have run before, because the file name is read from
// r->expanded. A failure is raised as a shell error.
int open_redirection(node* r)
{
    const char* name = r->expanded;
    int fd;
    switch (r->kind) {
    case n_from:
        fd = open(name, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            shell_error("cannot open %s: %s", name, error_text(errno, "no such file"));
        return fd;
    case n_fromto:
        // Opened to read and update: the content stays.
        fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
        break;
    case n_to:
        if (option(opt_noclobber)) {
            fd = noclobber_open(name);
            break;
        }
        // Without noclobber, > behaves exactly like >| and truncates the file.
        [[fallthrough]];
    case n_clobber:
        fd = open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        break;
    case n_append:
        fd = open(name, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        break;
    case n_here:
    case n_xhere:
        return open_here_document(r);
    default:
        return -1;
    }
    if (fd < 0)
        shell_error("cannot create %s: %s", name, error_text(errno, "nonexistent directory"));
    return fd;
}

// Works out file names and descriptor numbers for the whole list before any descriptor changes. A
// failing expansion therefore leaves the descriptors alone. Here-documents are passed over, as
// open_here_document expands them itself.
void expand_redirections(node* list)
{
    for (node* r = list; r; r = r->next) {
        if (r->kind == n_tofd || r->kind == n_fromfd) {
            if (r->target) {
                string_list l;
                expand_argument(r->target, &l, expand_full | expand_tilde);
                if (l.empty())
                    shell_error("redir error");
                // The word after >& or <& had an expansion in it, so the descriptor it stands for
                // is known only now.
                fix_redirection_fd(r, l[0], true);
            }
        } else if (r->kind != n_here && r->kind != n_xhere && r->target) {
            string_list l;
            expand_argument(r->target, &l, expand_tilde | expand_redirection);
            // A name that expands to no word is treated as an empty name, and the open then
            // decides.
            r->expanded = l.empty() ? shell.empty_string : l[0];
        }
    }
}

// Carries out an expanded list from left to right, so that >f 2>&1 sends both to f. For each entry
// it opens the file, saves the old descriptor if a level was pushed, and then puts the new one in
// place. An error leaves the pushed level on the stack with what was done so far, and the caller
// has to pop it.
void apply_redirections(node* list, int flags)
{
    if (!list) {
        // Counted even though nothing changes, so that each push is matched by one pop.
        if (flags & redir_push)
            empty_levels++;
        return;
    }
    critical_section cs;
    redirection_level* level = nullptr;
    if (flags & redir_push) {
        level = static_cast<redirection_level*>(shell_malloc(sizeof(redirection_level)));
        // Each slot must have a marker before the first open: after an error midway,
        // pop_redirections walks through the whole array.
        for (int& s : level->saved)
            s = slot_untouched;
        level->empty_before = empty_levels;
        empty_levels = 0;
        level->next = redirection_stack;
        // Linked in before any descriptor changes, so that an error in the loop below can still be
        // undone.
        redirection_stack = level;
    }
    for (node* r = list; r; r = r->next) {
        int fd = r->flag;
        bool dup = r->kind == n_tofd || r->kind == n_fromfd;
        // Something like 2>&2 changes nothing and needs no saving.
        if (dup && r->dupfd == fd)
            continue;
        int newfd = open_redirection(r);
        // The open returned the very descriptor wanted, which means it was closed before. There is
        // nothing to copy, and undoing it means closing it.
        if (newfd == fd) {
            if (level && level->saved[fd] == slot_untouched)
                level->saved[fd] = slot_close;
            continue;
        }
        if (level && level->saved[fd] == slot_untouched) {
            // The copy goes to 10 or above, out of the range that redirections name, and is closed
            // on exec so that programs don't inherit it.
            int copy = fcntl(fd, F_DUPFD_CLOEXEC, 10);
            if (copy < 0) {
                // EBADF says the descriptor wasn't open, which is a normal case. Other errors stop
                // the command, since the old state could not be brought back.
                if (errno == EBADF) {
                    level->saved[fd] = slot_close;
                } else {
                    // errno is kept because close may change it before the message is made.
                    int err = errno;
                    if (newfd >= 0)
                        close(newfd);
                    shell_error("%d: %s", fd, strerror(err));
                }
            } else {
                level->saved[fd] = copy;
            }
        }
        // For a duplication, a negative dupfd is the close form, as in 2>&-.
        if (dup) {
            if (r->dupfd >= 0) {
                if (dup2(r->dupfd, fd) < 0)
                    shell_error("%d: %s", r->dupfd, strerror(errno));
            } else {
                close(fd);
            }
        } else {
            if (dup2(newfd, fd) < 0) {
                int err = errno;
                close(newfd);
                shell_error("%d: %s", fd, strerror(err));
            }
            // After dup2 the target refers to the open file and does not carry the close-on-exec
            // flag, so the program inherits it. The first descriptor is no longer needed.
            close(newfd);
        }
        // Needs a real saved copy: if descriptor 2 was closed before, there is no old place to
        // send the trace to.
        if ((flags & redir_keep_trace) && fd == 2 && level && level->saved[2] >= 0)
            trace_fd = level->saved[2];
    }
}

// 0, or 2 after a redirection error (the message is out).
int apply_redirections_safely(node* list, int flags)
{
    // An error can unwind from inside a critical section, so the nesting count is noted here and
    // put back before the failure becomes a status. Exceptions of another kind, such as an
    // interrupt, go on to the caller.
    int saved_critical = shell.critical_count;
    try {
        apply_redirections(list, flags);
        return 0;
    } catch (const shell_exception& e) {
        if (e.kind != exc_error)
            throw;
        shell.critical_count = saved_critical;
        return 2;
    }
}

// Pops one level when a block is left, by return or by exception. active has to be set only after
// a push has taken place, or the pop would undo the level of an enclosing command. drop makes the
// redirections permanent, as exec needs.
struct redirection_scope {
    bool active = false;
    bool drop = false;
    ~redirection_scope()
    {
        if (active)
            pop_redirections(drop);
    }
};

// ---- Commands ----

void evaluate_loop(node* n, int flags);
void evaluate_for(node* n, int flags);
void evaluate_case(node* n, int flags);
void evaluate_subshell(node* n, int flags);
void evaluate_pipeline(node* n, int flags);
void evaluate_command(node* n, int flags);
void define_function(node* n);

// The skip rule of loops: true when the loop is to be left.
bool loop_skip_leaves()
{
    // With break 2 the inner loop lowers the count from 2 to 1 and leaves with the skip still set;
    // the outer loop lowers it to 0, clears the skip and leaves. With continue 2 the inner loop
    // leaves the same way, but the outer one clears the skip and returns false to start its next
    // pass.
    if (evaluation_skip == skip_continue && --skip_count <= 0) {
        evaluation_skip = 0;
        return false;
    }
    if (evaluation_skip == skip_break && --skip_count <= 0) {
        evaluation_skip = 0;
        return true;
    }
    // The skip is meant for an outer loop, or is a return or a similar one. It stays set, so the
    // callers go on unwinding.
    return true;
}

// Runs while and until loops. The status is that of the last body run, or 0 if the body never ran,
// and so has to be kept apart from exit_status, which the condition overwrites on each pass.
void evaluate_loop(node* n, int flags)
{
    loop_depth++;
    int status = 0;
    for (;;) {
        // The condition runs as tested, so its failure doesn't set off errexit.
        evaluate_tree(n->n1, eval_tested);
        if (evaluation_skip) {
            // return (or the end of a sourced file) in the condition: the
            // loop ends with the status it gave.
            if (evaluation_skip & ~(skip_break | skip_continue)) {
                status = exit_status;
                break;
            }
            if (loop_skip_leaves())
                break;
            continue;
        }
        bool true_condition = exit_status == 0;
        if (n->kind == n_while ? !true_condition : true_condition)
            break;
        // Only eval_tested is handed down. With eval_exit the shell would end after the first
        // pass.
        evaluate_tree(n->n2, flags & eval_tested);
        status = exit_status;
        if (evaluation_skip && loop_skip_leaves())
            break;
    }
    loop_depth--;
    exit_status = status;
}

// Expands all words before the first pass, so assignments in the body don't change the list.
// Without any words the body doesn't run and the status is 0.
void evaluate_for(node* n, int flags)
{
    stack_scope scope;
    string_list list;
    for (node* w = n->args; w; w = w->next) {
        expand_argument(w, &list, expand_full | expand_tilde);
        // An expansion may itself set off a skip; the loop then doesn't start, and loop_depth has
        // not been raised yet.
        if (evaluation_skip)
            return;
    }
    exit_status = 0;
    loop_depth++;
    for (char* s : list) {
        set_variable(n->text, s, 0);
        evaluate_tree(n->n2, flags & eval_tested);
        if (evaluation_skip && loop_skip_leaves())
            break;
    }
    loop_depth--;
}

// A word with nothing to expand: only text, quotes and escapes.
bool is_literal_word(const node* w)
{
    // A leading ~ needs tilde expansion, and a word with substitutions needs the commands run.
    if (w->subst || w->text[0] == '~')
        return false;
    for (const char* p = w->text; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        // The character after an escape is plain text even if its value equals a marker, so both
        // are stepped over.
        if (c == marker_escape && p[1])
            p++;
        else if (is_marker(c) && c != marker_quote)
            return false;
    }
    return true;
}

// Compares the subject with each pattern in order and runs the body of the first match only.
// Patterns are expanded one at a time, so those after the match are never expanded and their side
// effects don't happen.
void evaluate_case(node* n, int flags)
{
    stack_scope scope;
    string_list subject;
    expand_argument(n->args, &subject, expand_tilde);
    const char* s = subject.empty() ? "" : subject[0];
    // The body sees the status from before the case; a case that runs no
    // command ends with 0.
    for (node* item = n->n2; item && !evaluation_skip; item = item->next) {
        for (node* pat = item->args; pat; pat = pat->next) {
            stack_scope pattern_scope;
            const char* pattern;
            // Literal patterns, the common case, go without the full expansion.
            if (is_literal_word(pat)) {
                pattern = remove_escapes(pat->text, true, false);
            } else {
                string_list l;
                expand_argument(pat, &l, expand_tilde | expand_case);
                pattern = remove_escapes(l.empty() ? "" : l[0], true, false);
            }
            int m = fnmatch(pattern, s, 0) == 0;
            if (m) {
                if (!item->n2)
                    exit_status = 0;
                else if (!evaluation_skip)
                    evaluate_tree(item->n2, flags);
                return;
            }
        }
    }
    if (!evaluation_skip)
        exit_status = 0;
}

// Runs ( ... ) and lists ended by &. The redirections are expanded in the parent, before the fork,
// and applied in the child. The parent then waits for a foreground job, or sets status 0 at once
// for a background one.
void evaluate_subshell(node* n, int flags)
{
    bool background = n->kind == n_backgnd;
    expand_redirections(n->redirect);
    // This process ends after the command anyway and has no exit trap to run, so it can act as the
    // subshell itself without a fork. No level is pushed, because nothing will need the old
    // descriptors.
    if (!background && (flags & eval_exit) && !shell.traps[0]) {
        apply_redirections(n->redirect, 0);
        evaluate_tree(n->n1, flags | eval_exit);
        return;
    }
    job* j;
    pid_t pid;
    {
        critical_section cs;
        j = make_job(n, 1);
        pid = fork_shell(j, n, background ? fork_background : fork_foreground);
    }
    if (pid == 0) {
        // The fork happened inside a critical section, whose raised count the child has copied.
        shell.critical_count = 0;
        flags |= eval_exit;
        // Nobody tests the status of a background list, so errexit applies inside it even when the
        // surrounding code is tested.
        if (background)
            flags &= ~eval_tested;
        run_child([&] {
            apply_redirections(n->redirect, 0);
            evaluate_tree(n->n1, flags);
        });
    }
    exit_status = background ? 0 : wait_for_job(j);
}

// Descriptor set-up of a spawned program, done in order in the child
// before its exec: dup2(from, fd), or close(fd) when from is -1.
struct spawn_fd_action {
    // Descriptor that the action sets or closes in the new process.
    int fd;
    int from;
};

pid_t spawn_program(char** argv, const char* path, int index, const string_list& assigns,
                    bool own_group, const std::vector<spawn_fd_action>* fd_actions = nullptr);

// A word whose expansion can neither fail nor change the shell: no
// arithmetic, no assigning or failing parameter forms, no unset check, and
// command substitutions (which run in children of their own) only when
// asked for.
bool expands_plainly(const node* w, bool substitutions)
{
    // An absent word counts as not plain, so a redirection without a target also leads to the
    // ordinary fork.
    if (!w || (w->subst && !substitutions))
        return false;
    for (const char* p = w->text; *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        // An escaped character is skipped with its escape, so that it can't be taken for a marker.
        if (c == marker_escape) {
            if (p[1])
                p++;
        } else if (c == marker_arith ||
                   ((c == marker_backquote || c == marker_backquote_quoted) && !substitutions)) {
            return false;
        } else if (c == marker_variable) {
            // The byte after the variable marker holds the form of the expansion. It is tested
            // under vs_type and then stepped over, because it is no text. The assigning form would
            // change the shell, while the error form and nounset could make it fail.
            int form = static_cast<unsigned char>(p[1]) & vs_type;
            if (option(opt_nounset) || form == vs_assign || form == vs_question)
                return false;
            if (p[1])
                p++;
        }
    }
    return true;
}

// A child that only ends with the status (a command that failed before
// its program could start, the message already out).
pid_t status_only_child(job* j, node* n, int status, int mode)
{
    // The pipeline expects a process for each of its members, so a failure found in the shell
    // still has to become a child with that status.
    pid_t pid = fork_shell(j, n, mode);
    if (pid == 0)
        _exit(status);
    return pid;
}

} // namespace

// Starts a simple command that is a plain program without a copy of the
// shell: its words expand the same in the shell as in a child, the pipe
// ends and its redirections become the spawn's descriptor actions, in the
// order a child would apply them. Returns -1 when the command is anything
// else (it is then forked as usual).
pid_t spawn_plain_command(job* j, node* cmd, int in, int out, int next_read, int mode,
                          bool substitutions)
{
    // Assignments need the fuller handling of evaluate_command, and a trace line has to come from
    // the path that prints it, so both are left to the fork.
    if (cmd->kind != n_cmd || cmd->assign || !cmd->args || option(opt_xtrace))
        return -1;
    const char* path = path_value();
    // Entries with a % option can make find_command read a function file, which here would define
    // the function in this shell and not in a child.
    if (strchr(path, '%'))
        return -1;
    for (node* w = cmd->args; w; w = w->next)
        if (!expands_plainly(w, substitutions))
            return -1;
    // Which command it is must be known before anything is expanded: a
    // command that is forked after all expands its words again in the
    // child, and the substitutions among them must run only once.
    if (!is_literal_word(cmd->args))
        return -1;
    for (node* r = cmd->redirect; r; r = r->next) {
        switch (r->kind) {
        case n_to:
        case n_clobber:
        case n_append:
        case n_from:
        case n_fromto:
            if (!expands_plainly(r->target, false))
                return -1;
            break;
        case n_tofd:
        case n_fromfd:
            // Duplicating from a descriptor above 2 is left to the fork. The numbers known here
            // are the standard ones, which the pipe actions below set up first.
            if (r->target || r->dupfd > 2)
                return -1;
            break;
        default:
            return -1;
        }
    }
    // From here on words are expanded in the shell itself, with the storage released when the
    // scope ends.
    stack_scope scope;
    // Messages name the command's line, as the child's would; the shell's
    // own line stays.
    int saved_line = current_line;
    kx::scope_exit restore_line([&] { current_line = saved_line; });
    current_line = cmd->line;
    int saved_critical = shell.critical_count;
    string_list args;
    std::vector<int> opened;
    auto close_opened = [&] {
        for (int fd : opened)
            close(fd);
    };
    // Order matters: the pipe ends are put in place first and the command's own redirections
    // afterwards, so cmd >f inside a pipeline writes to f.
    std::vector<spawn_fd_action> actions;
    // The read end of the next pipe belongs to the following command. If this process kept it
    // open, it would not get SIGPIPE once that reader has gone.
    if (next_read >= 0)
        actions.push_back({next_read, -1});
    // A read end numbered 0 is already in place, which can happen when the shell's own input was
    // closed.
    if (in > 0) {
        actions.push_back({0, in});
        actions.push_back({in, -1});
    }
    if (out > 1) {
        actions.push_back({1, out});
        actions.push_back({out, -1});
    } else if (out == 1) {
        actions.push_back({1, 1}); // clears close-on-exec
    }
    try {
        // The name is the literal word without its quotes.
        const char* name = remove_escapes(cmd->args->text, false, false);
        // A name with pattern characters could still turn into something else in pathname
        // expansion, so its command can't be known yet.
        if (!*name || strpbrk(name, "*?["))
            return -1;
        command_result entry{};
        // 0x40 keeps the result out of the command table, which a forked child would not have
        // changed either.
        find_command(name, &entry, 0x40, path);
        // Built-ins, functions and unknown names are left to the fork.
        if (entry.kind != cmd_normal)
            return -1;
        for (node* w = cmd->args; w; w = w->next)
            expand_argument(w, &args, expand_full | expand_tilde);
        if (args.empty())
            return -1;
        expand_redirections(cmd->redirect);
        for (node* r = cmd->redirect; r; r = r->next) {
            if (r->kind == n_tofd || r->kind == n_fromfd) {
                // Duplicating a descriptor onto itself needs no action. A dupfd of -1 becomes the
                // close action.
                if (r->dupfd != r->flag)
                    actions.push_back({r->flag, r->dupfd});
                continue;
            }
            // The file is opened in the shell, and the new process only moves the descriptor into
            // place. A failure throws and ends in the handler below.
            int fd = open_redirection(r);
            // Above the descriptors that redirections name, so that no
            // earlier action lands on it.
            if (fd < 10) {
                int high = fcntl(fd, F_DUPFD_CLOEXEC, 10);
                close(fd);
                if (high < 0)
                    shell_error("%d: %s", r->flag, strerror(errno));
                fd = high;
            }
            opened.push_back(fd);
            actions.push_back({r->flag, fd});
        }
        args.push_back(nullptr);
        pid_t pid = spawn_program(args.data(), path, entry.param.index, string_list(), false,
                                  &actions);
        close_opened();
        // If no file could be run, spawn_program has printed the message and set exit_status to
        // 126, 127 or 2. A child that only exits with that status then takes the place in the job.
        if (pid > 0)
            record_process(j, pid, cmd);
        else
            pid = status_only_child(j, cmd, exit_status, mode);
        return pid;
    } catch (const shell_exception& e) {
        close_opened();
        if (e.kind != exc_error)
            throw;
        shell.critical_count = saved_critical;
        // A failed expansion or redirection fails this member with status 2, while the rest of the
        // pipeline still runs.
        return status_only_child(j, cmd, 2, mode);
    }
}

namespace {

// Starts the members from left to right, with prev holding the read end that the next one takes as
// its input. Each is spawned directly if possible and forked otherwise, and all belong to one job.
// The status comes from wait_for_job, or is 0 for a background pipeline.
void evaluate_pipeline(node* n, int flags)
{
    int count = 0;
    for (node_list* l = n->list; l; l = l->next)
        count++;
    // A forked member has nothing to do after its command, so it may exec in place or exit at
    // once.
    flags |= eval_exit;
    job* j;
    {
        critical_section cs;
        j = make_job(n, count);
        int prev = -1;
        for (node_list* l = n->list; l; l = l->next) {
            int fds[2] = {-1, -1};
            // The last member gets no pipe; its fds stay at -1 and its output is the shell's.
            if (l->next && pipe(fds) < 0) {
                if (prev >= 0)
                    close(prev);
                shell_error("pipe call failed");
            }
            pid_t pid = -1;
            // Spawning is tried only in the foreground and without job control, as
            // spawn_plain_command starts the program without a process group of its own.
            if (!n->flag && !job_control)
                pid = spawn_plain_command(j, l->n, prev, fds[1], l->next ? fds[0] : -1,
                                          fork_foreground, false);
            if (pid < 0)
                pid = fork_shell(j, l->n, n->flag ? fork_background : fork_foreground);
            if (pid == 0) {
                shell.critical_count = 0;
                // The read end is for the next member. Holding it here would keep this process
                // from noticing that its reader is gone.
                if (fds[1] >= 0)
                    close(fds[0]);
                // Descriptor 0 means that the pipe already sits where the input belongs; a dup2
                // followed by a close would then lose it. The same holds for 1 on the output side.
                if (prev > 0) {
                    dup2(prev, 0);
                    close(prev);
                }
                if (fds[1] > 1) {
                    dup2(fds[1], 1);
                    close(fds[1]);
                }
                run_child([&] { evaluate_tree(l->n, flags); });
            }
            // The shell must give up both ends, or a reader would wait forever for an end of file.
            if (prev >= 0)
                close(prev);
            prev = fds[0];
            if (fds[1] >= 0)
                close(fds[1]);
        }
    }
    exit_status = n->flag ? 0 : wait_for_job(j);
}

// Runs one built-in and turns an exception into a result: raised_kind_set tells whether there was
// one and kind, written only in that case, which. The caller decides what to raise again. Command
// name, option scanner and output error state are set up here for each call.
int call_builtin(const builtin_entry* b, int argc, char** argv, bool* raised_kind_set, int* kind)
{
    const char* saved_name = command_name;
    // Saved and restored because a built-in can run further commands that set it again.
    command_name = argv[0];
    reset_option_scanner(argv + 1);
    stdout_error = false;
    int status = 0;
    bool raised = false;
    try {
        status = b->function(argc, argv);
        fflush_all();
    } catch (const shell_exception& e) {
        raised = true;
        *kind = e.kind;
        // Output made before the exception still has to appear. A second failure while flushing is
        // dropped, so that the first one is what the caller learns of.
        try {
            fflush_all();
        } catch (...) {
        }
    }
    // Output that could not be written makes an otherwise successful built-in fail.
    if (stdout_error)
        status |= 1;
    stdout_error = false;
    command_name = saved_name;
    if (shell.wait_interruptible) {
        // A signal that came while `wait` ran but did not end it is left to
        // its trap, which runs after this command.
        shell.wait_interruptible = 0;
        if (!(shell.signal_received[SIGINT] && !shell.traps[SIGINT]))
            shell.interrupt_pending = 0;
    }
    *raised_kind_set = raised;
    return status;
}

// Gives the function its own positional parameters and an empty list of locals, runs the body and
// puts the old state back on normal return and on exceptions alike. argv[0] is the name, so $1 is
// argv[1] and the count is argc - 1.
int call_function(function_block* f, int argc, char** argv, int flags)
{
    positional_parameters saved = params;
    local_record* saved_locals = local_list;
    {
        critical_section cs;
        local_list = nullptr;
        // The strings belong to the caller's argument list, so free_parameters must not release
        // them. If the body sets parameters of its own, that is a matter for the flag it leaves
        // behind.
        params.owned = false;
        params.p = argv + 1;
        params.count = argc - 1;
        params.optind = 1;
        params.optoff = -1;
        // Holds the body for the length of the call. A function may redefine or unset itself, and
        // the table then drops its own reference while the body is still running.
        f->refcount++;
        function_depth++;
    }
    auto restore = [&] {
        critical_section cs;
        function_depth--;
        release_function(f);
        // Works on the function's own list, so it has to come before local_list goes back to the
        // caller's.
        pop_locals();
        free_parameters(&params);
        params = saved;
        local_list = saved_locals;
    };
    try {
        // eval_exit is not handed on, since the state has to be restored after the body.
        evaluate_tree(f->body, flags & eval_tested);
    } catch (...) {
        restore();
        // A return ends here at the function that it leaves. Other skips, such as errexit, keep
        // unwinding.
        evaluation_skip &= ~skip_function;
        throw;
    }
    restore();
    evaluation_skip &= ~skip_function;
    return exit_status;
}

void trace_command(const string_list& assigns, const string_list& args)
{
    std::string line;
    const char* ps4 = lookup_variable("PS4");
    if (ps4)
        line += ps4;
    bool first = true;
    for (const string_list* l : {&assigns, &args}) {
        for (char* s : *l) {
            // The argument list ends in the null pointer that exec needs.
            if (!s)
                break;
            if (!first)
                line += ' ';
            first = false;
            line += s;
        }
    }
    line += '\n';
    // Pending output goes first, because the trace line bypasses the buffers and would otherwise
    // overtake it.
    fflush_all();
    (void)full_write(trace_fd, line.data(), line.size());
}


// glibc's posix_spawn can hand the terminal to the new process group in the
// child (with every signal blocked, so SIGTTOU cannot stop it) before the
// exec; without it a program under job control is started by fork_shell.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 35))
#define SPAWN_TAKES_TERMINAL 1
constexpr bool spawn_takes_terminal = true;
#else
constexpr bool spawn_takes_terminal = false;
#endif

// Starts a program without a copy of the shell: redirections are in place
// and the environment and the list of files to try are made here, so that
// posix_spawn (a vfork and an exec) has nothing else to do. Under job control
// (own_group) the child makes a process group of its own and takes the
// terminal before its exec, as a forked foreground child would; the parent
// resumes only after the exec, so there is no window in which the program
// runs outside its group. Returns the pid, or 0 when no file could be run
// (reported, with exit_status set as a child that failed to exec would
// have set it).
// Marks the signals that glibc keeps for itself (from __SIGRTMIN up to
// SIGRTMIN): its posix_spawn sets them to ignored in the new process unless
// they are in the set given to default, and sigaddset refuses them.
void add_reserved_signals(sigset_t* set)
{
#if defined(__GLIBC__) && defined(__SIGRTMIN)
    constexpr int bits = 8 * sizeof set->__val[0];
    // Signal numbers start at 1 and bits at 0, hence the sig - 1. With 64-bit words, signal 32 is
    // bit 31 of the first word.
    for (int sig = __SIGRTMIN; sig < SIGRTMIN; sig++)
        set->__val[(sig - 1) / bits] |= 1UL << ((sig - 1) % bits);
#else
    (void)set;
#endif
}

pid_t spawn_program(char** argv, const char* path, int index, const string_list& assigns,
                    bool own_group, const std::vector<spawn_fd_action>* fd_actions)
{
    // Text still in the shell's buffers has to come out before the program writes its own.
    fflush_all();
    sync_script_input();
    std::vector<char*> env;
    // The exported variables go in, except those that the command's assignments replace; the
    // assignments follow. The shell's own variables stay unchanged.
    for (char** e = list_variables(var_export, var_unset); *e; e++) {
        bool replaced = false;
        for (char* a : assigns)
            if (a && same_name(a, *e))
                replaced = true;
        if (!replaced)
            env.push_back(*e);
    }
    for (char* a : assigns)
        if (a)
            env.push_back(a);
    env.push_back(nullptr);

    // The child gets the dispositions a forked child would have before its
    // exec: caught signals and those the shell ignores for itself go back to
    // the default; signals ignored by trap '' or from the start stay so.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t to_default, none;
    sigemptyset(&to_default);
    sigemptyset(&none);
    for (int i = 1; i < trap_count && i < NSIG; i++) {
        uint8_t mode = shell.signal_modes[i];
        bool trapped_empty = shell.traps[i] && !*shell.traps[i];
        if (mode == sig_caught || (mode == sig_ignored && !trapped_empty))
            sigaddset(&to_default, i);
    }
    add_reserved_signals(&to_default);
    // The mask set is empty, so the program starts with no signal blocked, whatever the shell
    // blocks at the moment.
    short spawn_flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_t* actions_used = nullptr;
    if (fd_actions && !fd_actions->empty()) {
        posix_spawn_file_actions_init(&actions);
        actions_used = &actions;
        for (const spawn_fd_action& a : *fd_actions) {
            if (a.from < 0)
                posix_spawn_file_actions_addclose(&actions, a.fd);
            else
                posix_spawn_file_actions_adddup2(&actions, a.from, a.fd);
        }
    }
    if (own_group) {
        // A job's processes take the stop signals' defaults whatever the
        // shell does with them.
        for (int i : {SIGTSTP, SIGTTOU, SIGTTIN})
            sigaddset(&to_default, i);
        spawn_flags |= POSIX_SPAWN_SETPGROUP;
        // Group 0 means a new group whose number is the pid of the new process.
        posix_spawnattr_setpgroup(&attr, 0);
#ifdef SPAWN_TAKES_TERMINAL
        if (job_terminal() >= 0) {
            if (!actions_used)
                posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addtcsetpgrp_np(&actions, job_terminal());
            actions_used = &actions;
        }
#endif
    }
    posix_spawnattr_setsigdefault(&attr, &to_default);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, spawn_flags);
    kx::scope_exit destroy([&] {
        posix_spawnattr_destroy(&attr);
        if (actions_used)
            posix_spawn_file_actions_destroy(actions_used);
    });

    pid_t pid = 0;
    // Tries one file. A file that the kernel can't run as a program (ENOEXEC) is started as a
    // script: the arguments become the shell, the file and then argv[1] onwards.
    auto attempt = [&](const char* file) {
        int rc = posix_spawn(&pid, file, actions_used, &attr, argv, env.data());
        if (rc == ENOEXEC) {
            std::vector<char*> args;
            args.push_back(const_cast<char*>(kx_default_login_shell + 1));
            args.push_back(const_cast<char*>(file));
            for (char** a = argv + 1; *a; a++)
                args.push_back(*a);
            args.push_back(nullptr);
            rc = posix_spawn(&pid, args[0], actions_used, &attr, args.data(), env.data());
            // If the shell itself can't be started, the error still speaks of the script's format
            // and not of a missing shell.
            if (rc)
                rc = ENOEXEC;
        }
        return rc;
    };
    int err;
    if (strchr(argv[0], '/')) {
        err = attempt(argv[0]);
    } else {
        err = ENOENT;
        const char* cursor = path;
        const char* option_text;
        int i = -1;
        stack_scope scope;
        while (const char* full = next_path_entry(&cursor, argv[0], &option_text)) {
            // Entries before the one found by the search are skipped but still counted, as index
            // counts each PATH entry. Those with a % option hold no programs. Later entries are
            // tried too if the first can't be run.
            if (++i < index || option_text)
                continue;
            int rc = attempt(full);
            if (rc == 0) {
                err = 0;
                break;
            }
            // A missing file says nothing new, so an error such as EACCES from an earlier
            // directory is kept and reported.
            if (rc != ENOENT && rc != ENOTDIR)
                err = rc;
        }
    }
    if (err == 0)
        return pid;
    // The usual shell convention: 126 for a file that may not be run, 127 for one that isn't
    // found.
    exit_status = err == EACCES ? 126 : err == ENOENT ? 127 : 2;
    print_shell_message("%s: %s", argv[0], error_text(err, "not found"));
    return 0;
}

namespace {
// Runs the assignments with var_do_not_set, so refusals come up, message included, without a value
// being stored. Returns false for an ordinary error and lets other exceptions through.
bool assignments_settable(const string_list& assigns)
{
    int saved_critical = shell.critical_count;
    try {
        for (char* a : assigns)
            if (a)
                set_variable_entry(a, var_do_not_set);
    } catch (const shell_exception& e) {
        if (e.kind != exc_error)
            throw;
        shell.critical_count = saved_critical;
        return false;
    }
    return true;
}
} // namespace

// Runs a simple command in a fixed order: expand words, expand and apply redirections, expand
// assignments, trace, search, then run. The redirections belong to this call, and redirs takes
// them back on each way out.
void evaluate_command(node* cmd, int flags)
{
    stack_scope scope;
    // Cleared first, so that a line of bare assignments ends with the status of a substitution run
    // by this command, or 0.
    back_quote_status = 0;
    current_line = cmd->line;
    string_list args;
    bool assignment_builtin = false;
    if (cmd->args) {
        // The lookup uses the word as written, before expansion. For a built-in with this
        // attribute, arguments of the form name=value are expanded as assignments and so aren't
        // split into fields.
        const builtin_entry* b = find_builtin(cmd->args->text);
        assignment_builtin = b && (b->attributes & builtin_assignment);
    }
    for (node* w = cmd->args; w; w = w->next) {
        if (assignment_builtin && w != cmd->args && is_assignment(w->text))
            expand_argument(w, &args, expand_assignment);
        else
            expand_argument(w, &args, expand_full | expand_tilde);
    }
    int argc = int(args.size());
    // The null is there for exec. argc was taken before and doesn't count it.
    args.push_back(nullptr);
    char** argv = args.data();
    // An interactive shell keeps the last argument of each command in $_
    // (commands run by functions leave it alone).
    const char* last_argument =
        argc > 0 && option(opt_interactive) && function_depth == 0 ? argv[argc - 1] : nullptr;
    auto set_last_argument = [&] {
        if (last_argument)
            set_variable("_", last_argument, 0);
    };

    trace_fd = 2;
    redirection_scope redirs;
    int redir_status;
    {
        int saved_critical = shell.critical_count;
        try {
            expand_redirections(cmd->redirect);
            redir_status = 0;
        } catch (const shell_exception& e) {
            if (e.kind != exc_error)
                throw;
            // A failed expansion pushed no level, so redirs stays inactive and nothing is popped.
            shell.critical_count = saved_critical;
            redir_status = 2;
        }
    }
    if (!redir_status) {
        redir_status = apply_redirections_safely(cmd->redirect, redir_push | redir_keep_trace);
        // Also set after a failure: the level was pushed before the error and holds what was
        // already changed.
        redirs.active = true;
        if (redir_status)
            redirs.active = true;
    }

    string_list assigns;
    // Without a command word each assignment is made before the next one is
    // expanded, so that in a=1 b=$a the second sees the first.
    bool assign_now = argc == 0 && !redir_status;
    // A special built-in keeps its assignments in the shell as well: they
    // are made in the same order, each before the next is expanded.
    bool assign_early = assign_now;
    if (argc > 0 && !redir_status && cmd->assign && cmd->assign->next) {
        const builtin_entry* b = find_builtin(argv[0]);
        assign_early = b && (b->attributes & builtin_special);
    }
    for (node* a = cmd->assign; a; a = a->next) {
        expand_argument(a, &assigns, expand_assignment);
        if (assign_early)
            set_variable_entry(assigns.back(), 0);
    }
    const char* path = path_value();
    // The name is searched with the PATH that the command is given, so PATH=/x cmd looks in /x. If
    // there are several, the last one counts.
    for (char* s : assigns)
        if (strncmp(s, "PATH=", 5) == 0)
            path = s + 5;

    if (option(opt_xtrace))
        trace_command(assigns, args);

    // Without a command word the null built-in stands in, so the built-in case below also handles
    // lines of bare assignments or redirections.
    command_result entry{cmd_builtin, {}};
    entry.param.builtin = &null_builtin;
    bool special = false;
    bool is_exec = false;
    bool ignore_functions = false;
    if (argc > 0) {
        // Repeats only for the command built-in, which strips itself and its options off argv and
        // has the rest looked up again.
        for (;;) {
            find_command(argv[0], &entry, 1 | (ignore_functions ? 4 : 0), path);
            if (entry.kind == cmd_unknown) {
                // Found only as something that cannot run (a directory).
                exit_status = last_search_error == EACCES ? 126 : 127;
                fflush_all();
                set_last_argument();
                return;
            }
            if (entry.kind != cmd_builtin)
                break;
            const builtin_entry* b = entry.param.builtin;
            // Decided by the first word alone. A special built-in reached through command is
            // treated as an ordinary one, so its errors don't end the shell.
            if (!special && !ignore_functions)
                special = b->attributes & builtin_special;
            if (b->function == exec_builtin)
                is_exec = true;
            if (b->function != command_builtin || argc < 2)
                break;
            // command [-p] name ...: run name without functions.
            int i = 1;
            bool runs_itself = false;
            for (; i < argc; i++) {
                const char* a = argv[i];
                if (a[0] != '-' || !a[1])
                    break;
                if (a[1] == '-' && !a[2]) {
                    i++;
                    break;
                }
                for (const char* q = a + 1; *q; q++) {
                    if (*q == 'p')
                        path = "/bin:/usr/bin";
                    else
                        runs_itself = true;
                }
                if (runs_itself)
                    break;
            }
            if (runs_itself || i >= argc)
                break;
            argv += i;
            argc -= i;
            ignore_functions = true;
        }
    }

    if (redir_status) {
        // For a special built-in a redirection error is raised as a shell error; for other
        // commands it is just status 2.
        if (special)
            raise_exception(exc_error);
        exit_status = 2;
        set_last_argument();
        return;
    }

    switch (entry.kind) {
    case cmd_normal: {
        // Spawns unless this process is to end with the command and has no exit trap. In that case
        // it skips this and the fork and replaces itself in shell_exec below.
        if (!((flags & eval_exit) && !shell.traps[0]) &&
            (!job_control || spawn_takes_terminal || job_terminal() < 0)) {
            // A forked child would fail on setting a read-only variable
            // before its exec: the same message and status, and no program.
            if (!assignments_settable(assigns)) {
                exit_status = 2;
                break;
            }
            pid_t pid = spawn_program(argv, path, entry.param.index, assigns, job_control);
            if (pid > 0) {
                job* j;
                {
                    critical_section cs;
                    j = make_job(cmd, 1);
                    record_process(j, pid, cmd);
                }
                exit_status = wait_for_job(j);
            }
            // If nothing was started, spawn_program has already set exit_status.
            break;
        }
        if (!((flags & eval_exit) && !shell.traps[0])) {
            job* j;
            pid_t pid;
            {
                critical_section cs;
                j = make_job(cmd, 1);
                pid = fork_shell(j, cmd, fork_foreground);
            }
            if (pid != 0) {
                exit_status = wait_for_job(j);
                break;
            }
        }
        // Reached in the forked child, or in a shell that ends with this command. shell_exec ends
        // in a replaced process or an exception, so control never goes on into the next case.
        shell.critical_count = 0;
        for (char* s : assigns)
            set_variable_entry(s, var_export | var_on_stack);
        shell_exec(argv, path, entry.param.index);
    }
    case cmd_builtin: {
        const builtin_entry* b = entry.param.builtin;
        assigns.push_back(nullptr);
        char** saved_env = command_environment;
        command_environment = assigns.data();
        kx::scope_exit restore_env([&] { command_environment = saved_env; });
        // Assignments of a special built-in stay in the shell, and are exported for an exec that
        // has a program to run. For other built-ins they are only checked here and reach the
        // built-in through command_environment.
        if (assigns.size() > 1 && !assign_now) {
            string_list just(assigns.begin(), assigns.end() - 1);
            if (special || argc == 0)
                apply_assignments(just, is_exec && argc > 1 ? var_export : 0);
            else
                apply_assignments(just, var_do_not_set);
        }
        if (argc == 0) {
            exit_status = back_quote_status;
            break;
        }
        bool raised;
        int kind = 0;
        sync_script_input();
        int status = call_builtin(b, argc, argv, &raised, &kind);
        if (raised) {
            if (kind == exc_exit)
                raise_exception(exc_exit);
            // 130 is 128 plus SIGINT's number, 2. A pending signal is reported in the same way, so
            // SIGTERM, 15, gives 143.
            if (kind == exc_interrupt)
                status = 130;
            else if (kind == exc_signal)
                status = shell.pending_signal ? 128 + shell.pending_signal : 2;
            else if (kind == exc_exec_failed)
                status = exit_status; // exec's 126 or 127
            else
                status = 2;
            exit_status = status;
            // Interrupts always go on to the caller, and so do errors of special built-ins. For
            // other built-ins the error ends here as a status and the shell carries on.
            if (kind == exc_interrupt || special)
                raise_exception(kind);
            shell.critical_count = 0;
        } else {
            exit_status = status;
        }
        break;
    }
    case cmd_function: {
        for (char* s : assigns)
            set_variable_entry(s, 0);
        call_function(entry.param.function, argc, argv, flags);
        break;
    }
    }
    // exec's redirections are to stay in force, so the level is dropped without restoring the
    // descriptors.
    if (is_exec)
        redirs.drop = true;
    set_last_argument();
}

// The first character weighs extra, and the sum picks one of 31 buckets. For "ls" it is 108 * 16 +
// 108 + 115 = 1951, which leaves 29.
unsigned command_hash(const char* name)
{
    unsigned h = unsigned(static_cast<unsigned char>(*name)) << 4;
    for (const char* p = name; *p; p++)
        h += static_cast<unsigned char>(*p);
    return (h & 0x7fff) % 31;
}

} // namespace

// ---- Trees ----

void evaluate_tree(node* n, int flags)
{
    // Deeply nested trees recurse through here, so the stack is checked at each level.
    check_stack();
    if (shell.interrupt_pending)
        check_interrupt();
    bool errexit_applies = false;
    if (n) {
        switch (n->kind) {
        case n_not:
            evaluate_tree(n->n1, eval_tested);
            // A status is turned round only if the command really finished; during a skip it is
            // the one that a return or exit is carrying.
            if (!evaluation_skip)
                exit_status = !exit_status;
            break;
        case n_redir: {
            current_line = n->line;
            expand_redirections(n->redirect);
            int status = apply_redirections_safely(n->redirect, redir_push);
            redirection_scope scope;
            scope.active = true;
            // eval_exit is held back so that the scope can undo the redirections first. The exit
            // itself follows at the end of this function.
            if (!status)
                evaluate_tree(n->n1, flags & eval_tested);
            else
                exit_status = status;
            break;
        }
        case n_cmd:
            evaluate_command(n, flags);
            errexit_applies = true;
            break;
        case n_pipe:
            evaluate_pipeline(n, flags);
            errexit_applies = true;
            break;
        case n_subshell:
        case n_backgnd:
            evaluate_subshell(n, flags);
            break;
        case n_and:
        case n_or: {
            // Long chains nest to the left: walk them without recursing.
            std::vector<node*> spine;
            node* p = n;
            // For a && b || c the spine holds the || node and then the && node, with p at a.
            // Walking it backwards gives source order. If a fails, b is passed over because &&
            // needs success, and c runs because || needs failure.
            for (; p->kind == n_and || p->kind == n_or; p = p->n1)
                spine.push_back(p);
            evaluate_tree(p, eval_tested);
            for (size_t i = spine.size(); i-- > 0;) {
                if (evaluation_skip)
                    break;
                node* q = spine[i];
                if ((exit_status == 0) != (q->kind == n_and))
                    continue;
                // Only the outermost right side may set off errexit or end the shell; the status
                // of each other command is tested by the operator after it.
                evaluate_tree(q->n2, i == 0 ? flags : eval_tested);
            }
            break;
        }
        case n_semi: {
            std::vector<node*> spine;
            node* p = n;
            for (; p->kind == n_semi; p = p->n1)
                spine.push_back(p);
            evaluate_tree(p, flags & eval_tested);
            for (size_t i = spine.size(); i-- > 0;) {
                if (evaluation_skip)
                    break;
                evaluate_tree(spine[i]->n2, i == 0 ? flags : flags & eval_tested);
            }
            break;
        }
        case n_if:
            evaluate_tree(n->n1, eval_tested);
            if (evaluation_skip)
                break;
            if (exit_status == 0)
                evaluate_tree(n->n2, flags);
            else if (n->n3)
                evaluate_tree(n->n3, flags);
            else
                exit_status = 0;
            break;
        case n_while:
        case n_until:
            evaluate_loop(n, flags);
            break;
        case n_for:
            evaluate_for(n, flags);
            break;
        case n_case:
            evaluate_case(n, flags);
            break;
        case n_defun:
            define_function(n);
            exit_status = 0;
            break;
        default:
            break;
        }
    }
    // errexit_applies is set for simple commands and pipelines alone. Compound commands don't need
    // it, as the commands inside them have already been judged.
    if (errexit_applies && option(opt_errexit) && !(flags & eval_tested) && exit_status != 0)
        evaluation_skip |= skip_eval;
    else if (shell.pending_signal)
        run_pending_traps();
    // The exit comes after the errexit test and the pending traps, so both still take effect.
    if (flags & eval_exit)
        raise_exception(exc_exit);
}

namespace {
void define_function(node* n)
{
    // No interrupt may come between releasing the old body and entering the new one.
    critical_section cs;
    auto* f = new function_block{0, nullptr, {}};
    // The parse tree doesn't outlive its command, so the body is copied, and f->owner lists the
    // pieces that release_function frees.
    f->body = copy_tree(n->n2, f->owner);
    command_entry* e = lookup_command_entry(n->text, true);
    if (e->kind == cmd_function)
        release_function(e->param.function);
    e->kind = cmd_function;
    e->param.function = f;
    e->rehash = false;
}
} // namespace

void release_function(function_block* f)
{
    // The count is the number of running calls and does not include the table's own reference,
    // hence the test for below zero. If a function is redefined during its one call, the count
    // goes from 1 to 0 in define_function and to -1 when the call ends, and the block is freed
    // there.
    if (--f->refcount < 0) {
        for (void* p : f->owner)
            free(p);
        delete f;
    }
}

// ---- Command table ----

command_entry* lookup_command_entry(const char* name, bool create)
{
    // Walks pointers to links, so that a new entry can be stored at the end of the chain without a
    // special case for the first one.
    command_entry** slot = &command_table[command_hash(name)];
    for (; *slot; slot = &(*slot)->next)
        if (strcmp((*slot)->name, name) == 0)
            return *slot;
    if (!create)
        return nullptr;
    size_t n = strlen(name);
    // The name is stored behind the fixed part of the entry, in the same allocation.
    auto* e = static_cast<command_entry*>(shell_malloc(sizeof(command_entry) + n));
    e->next = nullptr;
    // Marks an entry not filled in yet. find_command ignores it and clear_command_entries removes
    // it.
    e->kind = -1;
    e->rehash = false;
    e->param.index = 0;
    memcpy(e->name, name, n + 1);
    *slot = e;
    return e;
}

void delete_command_entry(const char* name)
{
    command_entry** slot = &command_table[command_hash(name)];
    for (; *slot; slot = &(*slot)->next) {
        if (strcmp((*slot)->name, name) == 0) {
            command_entry* e = *slot;
            *slot = e->next;
            if (e->kind == cmd_function)
                release_function(e->param.function);
            free(e);
            return;
        }
    }
}

void unset_function(const char* name)
{
    command_entry* e = lookup_command_entry(name, false);
    // The table also holds remembered programs under the same names, and unsetting a function must
    // leave those alone.
    if (e && e->kind == cmd_function)
        delete_command_entry(name);
}

// Forgets what was found at or behind the PATH position first_changed; earlier finds remain right.
// Functions don't depend on PATH and are kept.
void clear_command_entries(int first_changed)
{
    critical_section cs;
    for (command_entry*& head : command_table) {
        command_entry** slot = &head;
        while (*slot) {
            command_entry* e = *slot;
            if ((e->kind == cmd_normal && e->param.index >= first_changed) ||
                (e->kind == cmd_builtin && builtin_location >= first_changed) || e->kind == -1) {
                *slot = e->next;
                free(e);
            } else {
                slot = &e->next;
            }
        }
    }
}

// Keeps the entries but makes find_command search again for them. Built-ins are marked only if a
// directory comes before them in PATH and could hide them.
void mark_commands_for_rehash()
{
    for (command_entry* head : command_table)
        for (command_entry* e = head; e; e = e->next)
            if (e->kind == cmd_normal ||
                (e->kind == cmd_builtin && !(e->param.builtin->attributes & builtin_regular) &&
                 builtin_location > 0))
                e->rehash = true;
}

const char* path_value()
{
    const char* p = lookup_variable("PATH");
    return p ? p : "";
}

// Has to be called while PATH still has its old value, because it compares the two to find the
// first entry that differs. "/bin:/usr/bin" changed to "/bin:/usr/local/bin" gives 1, so what was
// found in /bin stays known. Equal values give 9999, which no index reaches.
void path_changed(const char* value)
{
    const char* old = path_value();
    const char* a = old;
    const char* b = value;
    int index = 0;
    int first_changed = 9999;
    for (;; a++, b++) {
        if (*a != *b) {
            first_changed = index;
            // One value merely goes on where the other ends: from "/bin" to "/bin:/opt" entry 0 is
            // the same, and the change starts at 1.
            if ((*a == '\0' && *b == ':') || (*a == ':' && *b == '\0'))
                first_changed++;
            break;
        }
        if (!*a)
            break;
        if (*a == ':')
            index++;
    }
    int new_location = -1;
    index = 0;
    for (const char* p = value; *p;) {
        if (*p == '%' && strncmp(p, "%builtin", 8) == 0) {
            new_location = index;
            break;
        }
        const char* colon = strchr(p, ':');
        if (!colon)
            break;
        index++;
        p = colon + 1;
    }
    // A newly added %builtin is set before the clearing, which tests its position. If it has gone,
    // the built-ins' place in the order is no longer known and the entries from position 0 are
    // dropped.
    if (builtin_location < 0 && new_location >= 0)
        builtin_location = new_location;
    else if (builtin_location >= 0 && new_location < 0)
        first_changed = 0;
    clear_command_entries(first_changed);
    builtin_location = new_location;
}

// Returns the next candidate file for name and moves the cursor, which becomes null after the last
// entry. For "/bin:/usr/bin" and "ls" it gives "/bin/ls", "/usr/bin/ls" and then null. An empty
// entry gives the bare name, meaning the current directory. The result lies in stack storage, so
// callers shouldn't keep it.
const char* next_path_entry(const char** cursor, const char* name, const char** option_text)
{
    const char* start = *cursor;
    if (!start)
        return nullptr;
    const char* p = start;
    while (*p && *p != ':' && *p != '%')
        p++;
    size_t dirlen = size_t(p - start);
    size_t namelen = strlen(name);
    // The two extra bytes are for the slash and the final null.
    char* out = static_cast<char*>(stack_alloc(dirlen + namelen + 2));
    if (dirlen) {
        memcpy(out, start, dirlen);
        out[dirlen] = '/';
        memcpy(out + dirlen + 1, name, namelen + 1);
    } else {
        memcpy(out, name, namelen + 1);
    }
    *option_text = nullptr;
    if (*p == '%') {
        *option_text = p + 1;
        while (*p && *p != ':')
            p++;
    }
    *cursor = *p == ':' ? p + 1 : nullptr;
    return out;
}

// Finds what a name stands for: the table first, then built-ins, then the directories of path. In
// flags, 1 prints a message on failure, 2 checks that a name with a slash exists, 4 ignores
// functions and 0x40 leaves the table alone. 8 and 0x20 are set here for a path that differs from
// PATH and for one with %builtin in it.
void find_command(const char* name, command_result* result, int flags, const char* path)
{
    if (strchr(name, '/')) {
        result->kind = cmd_normal;
        // A name with a slash is used as it is and has no place in PATH.
        result->param.index = -1;
        if (flags & 2) {
            struct stat st;
            if (stat(name, &st) < 0)
                result->kind = cmd_unknown;
        }
        return;
    }
    const char* current_path = path_value();
    if (path != current_path && strcmp(path, current_path) != 0) {
        flags |= 8;
        if (strstr(path, "%builtin"))
            flags |= 0x20;
    }
    command_entry* e = lookup_command_entry(name, false);
    if (e) {
        // An index found through PATH means nothing for another path, so such entries are passed
        // over when flag 8 is set.
        bool excluded = (e->kind == cmd_normal && (flags & 8)) ||
                        (e->kind == cmd_function && (flags & 4)) ||
                        (e->kind == cmd_builtin && (flags & 0x20)) || e->kind < 0;
        if (!excluded && !e->rehash) {
            result->kind = e->kind;
            result->param.index = 0;
            if (e->kind == cmd_function)
                result->param.function = e->param.function;
            else if (e->kind == cmd_builtin)
                result->param.builtin = e->param.builtin;
            else
                result->param.index = e->param.index;
            return;
        }
    }
    const builtin_entry* b = find_builtin(name);
    // A regular built-in wins over any directory. The others win here only if %builtin is absent
    // from the path in use, or stands first in PATH itself; otherwise they wait for their turn in
    // the loop.
    if (b && ((b->attributes & builtin_regular) || ((flags & 8) && !(flags & 0x20)) ||
              (!(flags & 8) && builtin_location < 1))) {
        result->kind = cmd_builtin;
        result->param.builtin = b;
        return;
    }
    int err = ENOENT;
    int index = -1;
    const char* cursor = path;
    const char* option_text;
    stack_scope scope;
    while (const char* full = next_path_entry(&cursor, name, &option_text)) {
        index++;
        if (option_text) {
            if (strncmp(option_text, "builtin", 7) == 0) {
                if (b) {
                    result->kind = cmd_builtin;
                    result->param.builtin = b;
                    return;
                }
                continue;
            }
            if (strncmp(option_text, "func", 4) != 0 || (flags & 4))
                continue;
        }
        struct stat st;
        if (stat(full, &st) < 0) {
            if (errno != ENOENT && errno != ENOTDIR)
                err = errno;
            continue;
        }
        // Execute permission isn't tested here. The attempt to run the file finds that out, and
        // goes on to later entries if it is refused.
        if (!S_ISREG(st.st_mode)) {
            err = EACCES;
            continue;
        }
        if (option_text) {
            // A file of a "func" directory defines the function.
            std::string file = full;
            set_input_file(file.c_str(), 1);
            {
                // The input is popped even if the file raises an error, so that the shell goes on
                // reading where it was.
                kx::scope_exit pop([] { pop_file(); });
                command_loop(0);
            }
            command_entry* f = lookup_command_entry(name, false);
            if (!f || f->kind != cmd_function)
                shell_error("%s not defined in %s", name, file.c_str());
            result->kind = cmd_function;
            result->param.function = f->param.function;
            return;
        }
        result->kind = cmd_normal;
        result->param.index = index;
        if (!(flags & (8 | 0x40))) {
            command_entry* ne = lookup_command_entry(name, true);
            ne->kind = cmd_normal;
            ne->param.index = index;
            ne->rehash = false;
        }
        return;
    }
    // A remembered program that can no longer be found must not stay in the table.
    if (e && !(flags & (8 | 0x40)) && e->kind == cmd_normal)
        delete_command_entry(name);
    if (flags & 1)
        print_shell_message("%s: %s", name, error_text(err, "not found"));
    last_search_error = err;
    result->kind = cmd_unknown;
}

void print_command_table()
{
    for (command_entry* head : command_table) {
        for (command_entry* e = head; e; e = e->next) {
            if (e->kind != cmd_normal)
                continue;
            const char* cursor = path_value();
            const char* option_text;
            const char* full = nullptr;
            // The table keeps positions, not file names, so the name is rebuilt by walking PATH:
            // index 1 takes two calls.
            for (int i = 0; i <= e->param.index; i++)
                full = next_path_entry(&cursor, e->name, &option_text);
            if (full)
                out_printf("%s%s\n", full, e->rehash ? "*" : "");
        }
    }
}

// ---- Exec ----

namespace {
// Returns only on failure, with the reason in errno. A file of unknown format is handed to the
// shell as a script, as in spawn_program.
void try_exec(const char* file, char** argv, char** envp)
{
    execve(file, argv, envp);
    if (errno == ENOEXEC) {
        int n = 0;
        while (argv[n])
            n++;
        std::vector<char*> args;
        args.push_back(const_cast<char*>(kx_default_login_shell + 1));
        args.push_back(const_cast<char*>(file));
        for (int i = 1; i < n; i++)
            args.push_back(argv[i]);
        args.push_back(nullptr);
        execve(args[0], args.data(), envp);
        // Had the shell failed to start, its own errno would mislead the caller about the script.
        errno = ENOEXEC;
    }
}
} // namespace

// Replaces this process, or raises exc_exec_failed with exit_status set to 126, 127 or 2. It never
// returns. Saved descriptors are dropped first, since nothing will restore them.
void shell_exec(char** argv, const char* path, int index)
{
    clear_redirections(true);
    char** envp = list_variables(var_export, var_unset);
    int err;
    if (strchr(argv[0], '/')) {
        try_exec(argv[0], argv, envp);
        err = errno;
    } else {
        err = ENOENT;
        const char* cursor = path;
        const char* option_text;
        int i = -1;
        while (const char* full = next_path_entry(&cursor, argv[0], &option_text)) {
            if (++i < index || option_text)
                continue;
            try_exec(full, argv, envp);
            if (errno != ENOENT && errno != ENOTDIR)
                err = errno;
        }
    }
    exit_status = err == EACCES ? 126 : err == ENOENT ? 127 : 2;
    raise_error_of_kind(exc_exec_failed, "%s: %s", argv[0], error_text(err, "not found"));
}

int hash_command(const char* name, bool report)
{
    command_result r;
    find_command(name, &r, report ? 1 : 0, path_value());
    return r.kind == cmd_unknown;
}

int null_command_builtin(int, char**) { return back_quote_status; }

// Undoes the most recent push. With drop the redirected descriptors stay as they are and only the
// saved copies are closed.
void pop_redirections(bool drop)
{
    if (empty_levels) {
        empty_levels--;
        return;
    }
    redirection_level* level = redirection_stack;
    if (!level)
        return;
    critical_section cs;
    for (int fd = 0; fd < 10; fd++) {
        int s = level->saved[fd];
        if (s == slot_close) {
            if (!drop)
                close(fd);
        } else if (s >= 0) {
            if (!drop)
                dup2(s, fd);
            close(s);
        }
    }
    // The trace may still point at a copy that was just closed; another file could get that
    // number, so it goes back to 2.
    if (trace_fd != 2) {
        bool saved_here = false;
        for (int s : level->saved)
            if (s == trace_fd)
                saved_here = true;
        if (saved_here)
            trace_fd = 2;
    }
    // Brings back the count of empty pushes made before this level, so that the pops still to come
    // match their pushes.
    empty_levels = level->empty_before;
    redirection_stack = level->next;
    free(level);
}

void clear_redirections(bool drop)
{
    while (redirection_stack || empty_levels)
        pop_redirections(drop);
    empty_levels = 0;
}

} // namespace sh
