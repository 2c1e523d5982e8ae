// Input sources of the shell: its standard input or script at the bottom,
// sourced files and strings above it, alias text on top; reading, prompts
// and the alias table.
#include "shell/shell.h"

#include <cerrno>
#include <fcntl.h>

namespace sh {

// Hands out the shell's input one character at a time. read_char takes from the text at pos; when
// that runs dry it pops the strings pushed on the current source, then cuts the next line from the
// source's buffer, and refills that buffer through read_source. pos, left and buffer_left describe
// whatever is being read now, so push_source and push_string save them, and pop_file and
// pop_string restore them in reverse order. Aliases sit in a hash table, and one whose text is
// being read is only marked dead until pop_string lets it go.
bool prompting;
bool prompt_needed;
line_input_t* line_editor;
// Chains of entries linked by next; the size must match the modulus in alias_hash.
alias_entry* alias_table[39];

namespace {

constexpr size_t input_buffer_size = 4097;

// One text laid over the current source; the interrupted pos and left wait here until it is used
// up. For an alias the text is alias->value itself and owned is null; for other text alias is null
// and owned holds a copy.
struct pushed_string {
    pushed_string* prev;
    const char* saved_pos;
    int saved_left;
    alias_entry* alias;
    char* owned; // text to free when popped
    int saved_marker; // a marker given back before the push
};

// The saved fields are filled by push_source and count only while another source lies on top; the
// live values are in the globals below. A string source has fd -1 and no buffer.
struct input_source {
    input_source* prev;
    int saved_line;
    int fd;
    int saved_left;
    int saved_buffer_left;
    const char* saved_pos;
    char* buffer;
    pushed_string* strings;
    // Holds the first pushed string, so that one level of pushing needs no allocation.
    pushed_string first;
    bool first_in_use;
    char* text; // a string source's own copy
};

// Static, with a buffer not allocated here, so pop_file returns before it could free either.
input_source bottom_source{nullptr, 0, 0, 0, 0, nullptr, kx_common_bufsiz1, nullptr, {}, false, nullptr};
input_source* current = &bottom_source;
int left;        // bytes of the current line not yet returned; -99 at end of file
int buffer_left; // bytes read beyond the current line
const char* pos = "";
int last_marker;    // marker returned by the last read_char, for unget_char
int pushed_marker;  // marker to return again
int seekable = -1;  // standard input can be sought (-1: not yet known)
const char* prompt_text = "";

// Does not unlink the entry: the caller must have read a->next first and must mend the chain.
void free_alias_entry(alias_entry* a)
{
    free(a->name);
    free(a->value);
    free(a);
}

// Standard input left non-blocking by another program is made blocking
// again, with a word about it; false when it was not non-blocking.
bool turn_off_ndelay()
{
    int flags = fcntl(0, F_GETFL);
    if (flags < 0 || !(flags & O_NONBLOCK) || fcntl(0, F_SETFL, flags & ~O_NONBLOCK) < 0)
        return false;
    (void)full_write(2, "sh: turning off NDELAY mode\n", 28);
    return true;
}

// A line from the interactive terminal, through the line editor. The
// interrupt key drops the line and prompts again, unless SIGINT has a trap:
// then the line is a lone newline and the trap runs as for the signal.
ssize_t read_terminal_line(char* buf, size_t size)
{
    for (;;) {
        // An interrupt still pending (a foreground job ended by the
        // interrupt key) is taken now, before anything is typed, so that it
        // never discards the line read next.
        check_interrupt();
        line_editor->search_path = path_value();
        int n = read_line_input(prompt_text, buf, int(size), line_editor);
        if (n == 0) {
            if (!shell.traps[SIGINT])
                continue;
            buf[0] = '\n';
            buf[1] = '\0';
            raise(SIGINT);
            return 1;
        }
        if (n < 0 && errno == EINTR) {
            check_interrupt();
            continue;
        }
        if (n < 0 && errno == 0)
            return 0; // the end-of-file key
        if (n < 0 && errno == EAGAIN && turn_off_ndelay())
            continue;
        return n;
    }
}

ssize_t read_source(char* buf)
{
    int fd = current->fd;
    if (option(opt_interactive) && fd == 0 && current == &bottom_source)
        return read_terminal_line(buf, input_buffer_size - 1);
    bool line_at_a_time = false;
    if (fd == 0 && current == &bottom_source) {
        if (seekable < 0)
            seekable = lseek(0, 0, SEEK_CUR) >= 0;
        // A script on a pipe is read up to its newline only, so that the
        // commands it runs read their own input, not the script's.
        line_at_a_time = !seekable;
    }
    for (;;) {
        ssize_t n;
        if (line_at_a_time) {
            size_t got = 0;
            for (;;) {
                ssize_t r = read(0, buf + got, 1);
                if (r < 0 && errno == EINTR) {
                    check_interrupt();
                    continue;
                }
                if (r <= 0) {
                    n = got ? ssize_t(got) : r;
                    break;
                }
                got++;
                if (buf[got - 1] == '\n' || got == input_buffer_size - 2) {
                    n = ssize_t(got);
                    break;
                }
            }
        } else {
            n = read(fd, buf, input_buffer_size - 2);
        }
        if (n < 0 && errno == EINTR) {
            check_interrupt();
            continue;
        }
        if (n < 0 && errno == EAGAIN && fd == 0 && turn_off_ndelay())
            continue;
        return n;
    }
}

} // namespace

int current_input_fd() { return current->fd; }

// Moves the file offset back over lines read ahead but not yet used, so that a forked command
// sharing descriptor 0 starts right after the current line. With "bc\n" still buffered,
// buffer_left is 3 and the offset goes back 3 bytes. The buffer then counts as empty and the shell
// reads again from wherever the offset stands.
void sync_script_input()
{
    if (buffer_left > 0 && current == &bottom_source && bottom_source.fd == 0 && seekable > 0 &&
        !option(opt_interactive)) {
        if (lseek(0, -off_t(buffer_left), SEEK_CUR) >= 0)
            buffer_left = 0;
    }
}

// Returns the next character, or a marker: char_end_of_alias or char_eof. A marker given back by
// unget_char comes first, and last_marker is set with each marker so that it can be given back in
// turn.
int read_char()
{
    if (pushed_marker) {
        int m = pushed_marker;
        pushed_marker = 0;
        last_marker = m;
        return m;
    }
    last_marker = 0;
    for (;;) {
        if (--left >= 0)
            return static_cast<signed char>(*pos++);
        while (current->strings) {
            pushed_string* ps = current->strings;
            // The end of an alias is reported once: left is -1 on the first call past the text and
            // -2 on the next, which pops it. Text ending in a blank gives no marker, since
            // pop_string then asks for the next word to be checked as an alias too.
            if (ps->alias && left == -1 && pos[-1] != ' ' && pos[-1] != '\t') {
                last_marker = char_end_of_alias;
                return char_end_of_alias;
            }
            pop_string();
            if (--left >= 0)
                return static_cast<signed char>(*pos++);
        }
        // A string source has no buffer to refill, so its end is end of file. Setting left to -99
        // again keeps repeated calls from counting it down further.
        if (left <= -99 || !current->buffer) {
            left = -99;
            last_marker = char_eof;
            return char_eof;
        }
        // Pending output goes out before the shell may block on a read.
        fflush_all();
        if (buffer_left <= 0) {
            pos = current->buffer;
            ssize_t n = read_source(current->buffer);
            if (n <= 0) {
                left = -99;
                buffer_left = 0;
                last_marker = char_eof;
                return char_eof;
            }
            buffer_left = int(n);
        }
        // Drop NUL bytes and cut the line after its newline.
        char* start = const_cast<char*>(pos);
        char* in = start;
        char* out = start;
        char* end = start + buffer_left;
        while (in < end) {
            char c = *in++;
            if (c == '\0')
                continue;
            *out++ = c;
            if (c == '\n')
                break;
        }
        // With "a", NUL, "b\n", "xy" in the buffer, the line is the 3 bytes "ab\n" and the 2 bytes
        // "xy" move down against it. After the line is used up, pos therefore points straight at
        // the next one.
        int line = int(out - start);
        if (in < end && out != in)
            memmove(out, in, size_t(end - in));
        buffer_left = int(end - in);
        // The buffer held nothing but NUL bytes; read more rather than return an empty line.
        if (line == 0) {
            buffer_left = 0;
            left = 0;
            continue;
        }
        left = line;
        if (option(opt_verbose))
            (void)full_write(2, start, size_t(line));
    }
}

int read_char_no_alias_end()
{
    int c;
    do
        c = read_char();
    while (c == char_end_of_alias);
    return c;
}

// Takes back the last read_char, and only one step: a marker is kept for the next call, while a
// character is returned by moving pos back.
void unget_char()
{
    if (last_marker) {
        pushed_marker = last_marker;
        last_marker = 0;
        return;
    }
    left++;
    pos--;
}

// Makes text the next input. An alias is marked in use because its value is read in place and must
// not be freed meanwhile.
void push_string(const char* text, alias_entry* alias)
{
    critical_section cs;
    pushed_string* ps;
    if (!current->first_in_use && !current->strings) {
        ps = &current->first;
        current->first_in_use = true;
    } else {
        ps = static_cast<pushed_string*>(shell_malloc(sizeof(pushed_string)));
    }
    ps->prev = current->strings;
    ps->saved_pos = pos;
    ps->saved_left = left;
    ps->alias = alias;
    ps->owned = nullptr;
    // A marker given back earlier belongs after the new text, so it is put aside; pop_string
    // brings back only char_eof.
    ps->saved_marker = pushed_marker;
    pushed_marker = 0;
    last_marker = 0;
    if (alias)
        alias->flags |= alias_in_use;
    else
        ps->owned = shell_strdup(text);
    current->strings = ps;
    pos = alias ? alias->value : ps->owned;
    left = int(strlen(pos));
}

// Requires a pushed string on the current source.
void pop_string()
{
    critical_section cs;
    pushed_string* ps = current->strings;
    if (ps->alias) {
        if (pos > ps->alias->value && (pos[-1] == ' ' || pos[-1] == '\t'))
            check_next_word_alias = true;
        // The in-use flag is cleared before remove_alias, which would otherwise just mark the
        // entry dead again.
        ps->alias->flags &= ~alias_in_use;
        if (ps->alias->flags & alias_dead)
            remove_alias(ps->alias->name);
    }
    free(ps->owned);
    pos = ps->saved_pos;
    left = ps->saved_left;
    if (ps->saved_marker == char_eof)
        left = -99;
    current->strings = ps->prev;
    if (ps == &current->first)
        current->first_in_use = false;
    else
        free(ps);
}

namespace {
void push_source()
{
    current->saved_line = line_number;
    current->saved_left = left;
    current->saved_buffer_left = buffer_left;
    current->saved_pos = pos;
    auto* s = static_cast<input_source*>(shell_malloc(sizeof(input_source)));
    *s = input_source{};
    s->prev = current;
    // No descriptor yet, so popping a source that never got a file closes nothing.
    s->fd = -1;
    current = s;
    line_number = 1;
    left = 0;
    buffer_left = 0;
}
} // namespace

// Bit 1 of flags stacks the file on the current source instead of replacing its descriptor; bit 2
// returns -1 when the file can't be opened instead of raising an error.
int set_input_file(const char* path, int flags)
{
    critical_section cs;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (flags & 2)
            return -1;
        shell_error("can't open %s", path);
    }
    // Descriptors below 10 are left to the user's redirections. errno is saved since close may
    // change it.
    if (fd < 10) {
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 10);
        int err = errno;
        close(fd);
        if (moved < 0) {
            if (err == EMFILE || err == EINVAL)
                shell_error("out of file descriptors");
            shell_error("%d: %s", fd, strerror(err));
        }
        fd = moved;
    }
    if (flags & 1)
        push_source();
    current->fd = fd;
    if (!current->buffer)
        current->buffer = static_cast<char*>(shell_malloc(input_buffer_size));
    line_number = 1;
    left = 0;
    buffer_left = 0;
    pos = current->buffer;
    return fd;
}

void set_input_string(const char* text)
{
    critical_section cs;
    push_source();
    current->text = shell_strdup(text);
    pos = current->text;
    left = int(strlen(current->text));
}

// Pushed strings go first, because pop_string writes pos and left, which are then overwritten with
// the values of the source below.
void pop_file()
{
    critical_section cs;
    input_source* s = current;
    if (s == &bottom_source)
        return;
    while (s->strings)
        pop_string();
    if (s->fd >= 0)
        close(s->fd);
    free(s->text);
    free(s->buffer);
    current = s->prev;
    free(s);
    line_number = current->saved_line;
    left = current->saved_left;
    buffer_left = current->saved_buffer_left;
    pos = current->saved_pos;
}

void pop_all_files()
{
    while (current != &bottom_source)
        pop_file();
}

void reset_input()
{
    pop_all_files();
    while (current->strings)
        pop_string();
    pushed_marker = 0;
    last_marker = 0;
    // An interactive shell drops the rest of the line that failed, when it
    // reads its lines from standard input; a script file keeps the rest.
    if (option(opt_interactive) && bottom_source.fd == 0) {
        left = 0;
        buffer_left = 0;
    } else if (left < 0 && left > -99) {
        left = 0;
    }
}

// For a forked child: the script's descriptor is closed but descriptor 0 stays open for commands,
// and any later read_char reports end of file.
void close_script_input()
{
    pop_all_files();
    while (current->strings)
        pop_string();
    if (bottom_source.fd > 0) {
        close(bottom_source.fd);
        bottom_source.fd = 0;
    }
    left = -99;
    buffer_left = 0;
}

void set_prompt(int which)
{
    prompt_needed = false;
    if (which == 1)
        prompt_text = lookup_variable("PS1");
    else if (which == 2)
        prompt_text = lookup_variable("PS2");
    else
        prompt_text = "";
    if (!prompt_text)
        prompt_text = "";
}

// ---- Aliases ----

namespace {
// For "ls", 108 * 16 + 108 + 115 = 1951, which leaves 1 modulo 39.
unsigned alias_hash(const char* name)
{
    unsigned h = unsigned(static_cast<unsigned char>(*name)) << 4;
    for (const char* p = name; *p; p++)
        h += static_cast<unsigned char>(*p);
    return h % 39;
}
} // namespace

// Returns the link that points to the entry, or the null link ending its chain, so that callers
// can remove or append through it.
alias_entry** alias_slot(const char* name)
{
    alias_entry** slot = &alias_table[alias_hash(name)];
    while (*slot && strcmp((*slot)->name, name) != 0)
        slot = &(*slot)->next;
    return slot;
}

// With skip_in_use an alias is not found inside its own text; otherwise ls='ls -l' would expand
// without end.
alias_entry* lookup_alias(const char* name, bool skip_in_use)
{
    alias_entry* a = *alias_slot(name);
    if (a && skip_in_use && (a->flags & alias_in_use))
        return nullptr;
    return a;
}

namespace {
// Removes an entry unless it is being read; returns what takes its place.
alias_entry* free_alias(alias_entry* a)
{
    if (a->flags & alias_in_use) {
        a->flags |= alias_dead;
        return a;
    }
    alias_entry* next = a->next;
    free_alias_entry(a);
    return next;
}
} // namespace

// Returns 1 if there is no such alias, and 0 also when the entry is only marked dead.
int remove_alias(const char* name)
{
    alias_entry** slot = alias_slot(name);
    if (!*slot)
        return 1;
    critical_section cs;
    *slot = free_alias(*slot);
    return 0;
}

void remove_all_aliases()
{
    critical_section cs;
    for (alias_entry*& head : alias_table) {
        alias_entry** slot = &head;
        while (*slot) {
            alias_entry* a = *slot;
            alias_entry* r = free_alias(a);
            // An entry in use stays in the chain, so step past it; otherwise the link already
            // leads to the following entry.
            if (r == a)
                slot = &a->next;
            else
                *slot = r;
        }
    }
}

void print_alias(const alias_entry* a)
{
    out_printf("%s=%s\n", a->name, single_quote(a->value).c_str());
}

int alias_builtin(int, char**)
{
    char** ap = argument_pointer;
    if (!*ap) {
        for (alias_entry* head : alias_table)
            for (alias_entry* a = head; a; a = a->next)
                if (!(a->flags & alias_dead))
                    print_alias(a);
        return 0;
    }
    int status = 0;
    for (; *ap; ap++) {
        char* eq = strchr(*ap, '=');
        // An argument without "=", or starting with it, is a name to print; "ll=ls -l" defines ll
        // as "ls -l".
        if (!eq || eq == *ap) {
            alias_entry* a = lookup_alias(*ap, false);
            if (!a || (a->flags & alias_dead)) {
                err_printf("%s: %s not found\n", "alias", *ap);
                status = 1;
            } else {
                print_alias(a);
            }
            continue;
        }
        std::string name(*ap, eq);
        critical_section cs;
        alias_entry** slot = alias_slot(name.c_str());
        if (*slot) {
            alias_entry* a = *slot;
            // The old text of an alias being read stays allocated, because pos may still point
            // into it.
            if (!(a->flags & alias_in_use))
                free(a->value);
            a->value = shell_strdup(eq + 1);
            // Defining a removed alias again before its text is used up cancels the removal.
            a->flags &= ~alias_dead;
        } else {
            auto* a = static_cast<alias_entry*>(shell_malloc(sizeof(alias_entry)));
            a->next = nullptr;
            a->name = shell_strdup(name.c_str());
            a->value = shell_strdup(eq + 1);
            a->flags = 0;
            *slot = a;
        }
    }
    return status;
}

int unalias_builtin(int, char**)
{
    int c;
    // The first -a removes all entries and ends the command, so operands after it are not looked
    // at.
    while ((c = next_option("a")) != 0) {
        remove_all_aliases();
        return 0;
    }
    int status = 0;
    for (char** ap = argument_pointer; *ap; ap++) {
        if (remove_alias(*ap)) {
            err_printf("%s: %s not found\n", "unalias", *ap);
            status = 1;
        }
    }
    return status;
}

} // namespace sh
