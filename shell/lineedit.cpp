// The interactive line editor and its history. One call reads one line; the
// only state kept between calls is the caller's line_input_t.
//
// The screen model: cursor_x and cursor_y are the cursor's column and row
// offset from the start of the prompt's last line. Every byte written to the
// terminal is accounted for, so a change redraws only what it touched. The
// line is counted in characters, one column each: a well-formed UTF-8
// sequence is one character, and every byte that is not printable text (a
// control byte, a stray or broken UTF-8 byte) is shown as '?', so that no
// byte in a line, whether typed, recalled or completed from a file name, can
// move the terminal's cursor behind the model's back.
#include "shell/lineedit.h"

#include "core/libkx.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>

namespace {

constexpr int line_cap = 1024;   // the caller's size is capped at this
constexpr int width_max = 29999; // as get_terminal_width_height allows

enum class completion_kind : uint8_t { command, directory, file };

struct edit_state {
    line_input_t* settings;
    const kx::line_io* io;
    int term_width;
    int cursor_x;
    int cursor_y;
    const char* prompt; // the prompt's last line: what a redraw rewrites
    int prompt_len;
    int cursor;   // byte position in the line; may pass line_len while blanks are written
    int line_len;
    int limit;    // most characters the line may hold
    char* line;   // the caller's buffer
    int pending;  // a key (or get_key's end or interrupt) read ahead and not yet handled
    bool has_pending;
    bool tab_mark;
    char** matches;
    int match_count;
    int match_capacity;
    size_t out_len;
    char out[512];
    // Completion analysis: each character before the cursor with its quoted
    // mark (0x100), and its position in the line.
    uint16_t work_char[line_cap + 1];
    uint16_t work_pos[line_cap + 1];
};

// The settings used when the caller passes none: no history, no completion.
constinit line_input_t no_settings{};

// ---- UTF-8 segmentation ----

bool is_continuation(unsigned char b)
{
    return (b & 0xC0) == 0x80;
}

// Bytes a sequence starting with b needs; 1 for a byte that starts none.
int sequence_length(unsigned char b)
{
    if (b >= 0xC2 && b <= 0xDF)
        return 2;
    if (b >= 0xE0 && b <= 0xEF)
        return 3;
    if (b >= 0xF0 && b <= 0xF4)
        return 4;
    return 1;
}

// Whether b may follow lead as its first continuation (no overlong forms, no
// surrogates, nothing past U+10FFFF).
bool second_byte_fits(unsigned char lead, unsigned char b)
{
    if (!is_continuation(b))
        return false;
    switch (lead) {
    case 0xE0: return b >= 0xA0;
    case 0xED: return b <= 0x9F;
    case 0xF0: return b >= 0x90;
    case 0xF4: return b <= 0x8F;
    default: return true;
    }
}

// End of the character that starts at pos in s[0..len).
int char_end(const char* s, int len, int pos)
{
    auto lead = static_cast<unsigned char>(s[pos]);
    int n = sequence_length(lead);
    if (n == 1 || pos + n > len || !second_byte_fits(lead, static_cast<unsigned char>(s[pos + 1])))
        return pos + 1;
    for (int i = 2; i < n; i++)
        if (!is_continuation(static_cast<unsigned char>(s[pos + i])))
            return pos + 1;
    return pos + n;
}

// Start of the character that ends at the boundary pos.
int char_start_before(const char* s, int len, int pos)
{
    for (int j = pos - 2; j >= 0 && j >= pos - 4; j--)
        if (sequence_length(static_cast<unsigned char>(s[j])) > 1 && char_end(s, len, j) == pos)
            return j;
    return pos - 1;
}

// Whether pos lies between two characters (not inside a sequence).
bool is_boundary(const char* s, int len, int pos)
{
    if (pos <= 0 || pos >= len)
        return true;
    for (int j = pos - 1; j >= 0 && j >= pos - 3; j--)
        if (sequence_length(static_cast<unsigned char>(s[j])) > 1 && char_end(s, len, j) > pos)
            return false;
    return true;
}

// Columns the text s[0..len) takes on the screen.
int text_columns(const char* s, int len)
{
    int n = 0;
    for (int p = 0; p < len; p = char_end(s, len, p))
        n++;
    return n;
}

// ---- Output ----

void flush_out(edit_state& st)
{
    if (st.out_len)
        st.io->write(st.io->context, st.out, st.out_len);
    st.out_len = 0;
}

void out_bytes(edit_state& st, const char* data, size_t count)
{
    while (count) {
        if (st.out_len == sizeof st.out)
            flush_out(st);
        size_t n = std::min(count, sizeof st.out - st.out_len);
        memcpy(st.out + st.out_len, data, n);
        st.out_len += n;
        data += n;
        count -= n;
    }
}

void out_char(edit_state& st, char c)
{
    out_bytes(st, &c, 1);
}

void out_str(edit_state& st, const char* s)
{
    out_bytes(st, s, strlen(s));
}

// An escape sequence with one number: "\033[" n final.
void out_csi(edit_state& st, int n, char final)
{
    char buf[16] = "\033[";
    char* end = uint_to_text(buf + 2, unsigned(n), 11);
    *end++ = final;
    out_bytes(st, buf, size_t(end - buf));
}

void beep(edit_state& st)
{
    out_char(st, 7);
}

// Writes one character of text as the screen shows it: text as it is,
// anything else as one '?'.
void out_text_char(edit_state& st, const char* s, int len, int pos)
{
    int end = char_end(s, len, pos);
    auto b = static_cast<unsigned char>(s[pos]);
    if (end - pos > 1)
        out_bytes(st, s + pos, size_t(end - pos));
    else if (b >= 0x20 && b < 0x7F)
        out_char(st, char(b));
    else
        out_char(st, '?');
}

void out_text(edit_state& st, const char* s)
{
    int len = int(strlen(s));
    for (int p = 0; p < len; p = char_end(s, len, p))
        out_text_char(st, s, len, p);
}

// ---- Cursor and screen ----

// The position after the character at pos; a blank past the end is one.
int next_position(const edit_state& st, int pos)
{
    return pos < st.line_len ? char_end(st.line, st.line_len, pos) : pos + 1;
}

void out_char_at(edit_state& st, int pos)
{
    if (pos < st.line_len)
        out_text_char(st, st.line, st.line_len, pos);
    else
        out_char(st, ' ');
}

// After a character was written in the last column the terminal waits to
// wrap; writing the next one and stepping back makes it really move, so the
// model and the terminal agree.
void advance_column(edit_state& st)
{
    if (++st.cursor_x >= st.term_width) {
        st.cursor_x = 0;
        st.cursor_y++;
        out_char_at(st, st.cursor);
        out_char(st, '\b');
    }
}

// Writes the character under the cursor and moves past it.
void put_cursor_char(edit_state& st)
{
    out_char_at(st, st.cursor);
    st.cursor = next_position(st, st.cursor);
    advance_column(st);
}

void put_till_end(edit_state& st)
{
    while (st.cursor < st.line_len)
        put_cursor_char(st);
}

void goto_new_line(edit_state& st)
{
    put_till_end(st);
    if (st.cursor_x != 0)
        out_char(st, '\n');
}

// Moves the cursor back to pos (a character boundary before it).
void move_back_to(edit_state& st, int pos)
{
    if (pos < 0)
        pos = 0;
    if (pos >= st.cursor)
        return;
    int n = 0;
    for (int p = pos; p < st.cursor; p = next_position(st, p))
        n++;
    st.cursor = pos;
    if (n <= st.cursor_x) {
        st.cursor_x -= n;
        if (n <= 4)
            out_bytes(st, "\b\b\b\b", size_t(n));
        else
            out_csi(st, n, 'D');
        return;
    }
    int target = st.cursor_y * st.term_width + st.cursor_x - n;
    if (target < 0)
        target = 0;
    int rows = st.cursor_y - target / st.term_width;
    st.cursor_y -= rows;
    st.cursor_x = target % st.term_width;
    out_char(st, '\r');
    out_csi(st, rows, 'A');
    // ESC [ 0 C would still move one column.
    if (st.cursor_x > 0)
        out_csi(st, st.cursor_x, 'C');
}

void write_prompt(edit_state& st)
{
    out_bytes(st, st.prompt, size_t(st.prompt_len));
    st.cursor_y = st.prompt_len / st.term_width;
    st.cursor_x = st.prompt_len % st.term_width;
    if (st.cursor_x == 0 && st.prompt_len > 0) {
        out_char_at(st, 0);
        out_char(st, '\b');
    }
}

// Rewrites prompt and line from the prompt's row (rows_up above the
// cursor's) and puts the cursor at pos.
void redraw(edit_state& st, int rows_up, int pos)
{
    if (rows_up > 0)
        out_csi(st, rows_up, 'A');
    out_char(st, '\r');
    st.cursor = 0;
    write_prompt(st);
    put_till_end(st);
    out_str(st, "\033[J");
    move_back_to(st, pos);
}

// A boundary at or after pos.
int boundary_from(const edit_state& st, int pos)
{
    while (pos < st.line_len && !is_boundary(st.line, st.line_len, pos))
        pos++;
    return pos;
}

// ---- Editing ----

void insert_text(edit_state& st, const char* text, int count)
{
    if (st.line_len + count > st.limit)
        return; // a full line takes nothing more
    int at = st.cursor;
    memmove(st.line + at + count, st.line + at, size_t(st.line_len - at + 1));
    memcpy(st.line + at, text, size_t(count));
    st.line_len += count;
    int after = at + count;
    if (!is_boundary(st.line, st.line_len, at) || !is_boundary(st.line, st.line_len, after)) {
        // The new bytes joined a neighbour into one character.
        redraw(st, st.cursor_y, boundary_from(st, after));
        return;
    }
    if (after == st.line_len) {
        put_till_end(st);
        return;
    }
    put_till_end(st);
    move_back_to(st, after);
}

// Removes the characters from the cursor to end.
void delete_to(edit_state& st, int end)
{
    int at = st.cursor;
    if (end <= at || at >= st.line_len)
        return;
    int columns = 0;
    for (int p = at; p < end; p = next_position(st, p))
        columns++;
    memmove(st.line + at, st.line + end, size_t(st.line_len - end + 1));
    st.line_len -= end - at;
    if (!is_boundary(st.line, st.line_len, at)) {
        redraw(st, st.cursor_y, boundary_from(st, at));
        return;
    }
    put_till_end(st);
    for (int i = 0; i < columns; i++)
        put_cursor_char(st); // blanks over what the line no longer covers
    move_back_to(st, at);
}

void delete_char(edit_state& st)
{
    if (st.cursor < st.line_len)
        delete_to(st, char_end(st.line, st.line_len, st.cursor));
}

void backspace(edit_state& st)
{
    if (st.cursor > 0) {
        int end = st.cursor;
        move_back_to(st, char_start_before(st.line, st.line_len, st.cursor));
        delete_to(st, end);
    }
}

bool is_white(char c)
{
    return c == ' ' || c == '\t';
}

// One backspace per character, as the key would give, so that the terminal
// sees the same bytes as for that many backspaces.
void delete_word_before(edit_state& st)
{
    while (st.cursor > 0 && is_white(st.line[st.cursor - 1]))
        backspace(st);
    while (st.cursor > 0 && !is_white(st.line[st.cursor - 1]))
        backspace(st);
}

void cursor_right(edit_state& st)
{
    if (st.cursor < st.line_len)
        put_cursor_char(st);
}

void cursor_left(edit_state& st)
{
    if (st.cursor > 0)
        move_back_to(st, char_start_before(st.line, st.line_len, st.cursor));
}

// Replaces the line by text (cut to the limit) and shows it with the cursor
// at its end.
void set_line(edit_state& st, const char* text)
{
    int rows = st.cursor_y;
    int n = text ? int(strnlen(text, size_t(st.limit))) : 0;
    memcpy(st.line, text ? text : "", size_t(n));
    st.line[n] = '\0';
    st.line_len = n;
    redraw(st, rows, boundary_from(st, n));
}

// ---- History ----

void save_edited_line(edit_state& st)
{
    line_input_t* s = st.settings;
    char*& slot = s->history_lines[s->history_pos];
    if (st.line_len == 0 && slot)
        return;
    free(slot);
    slot = xstrdup(st.line);
}

void history_previous(edit_state& st)
{
    line_input_t* s = st.settings;
    if (!(s->flags & LI_HISTORY) || s->history_pos <= 0) {
        beep(st);
        return;
    }
    save_edited_line(st);
    s->history_pos--;
    set_line(st, s->history_lines[s->history_pos]);
}

void history_next(edit_state& st)
{
    line_input_t* s = st.settings;
    if (!(s->flags & LI_HISTORY) || s->history_pos >= s->history_count) {
        beep(st);
        return;
    }
    save_edited_line(st);
    s->history_pos++;
    set_line(st, s->history_lines[s->history_pos]);
}

void remember_line(line_input_t* s, const char* line)
{
    free(s->history_lines[MAX_HISTORY]);
    s->history_lines[MAX_HISTORY] = nullptr;
    if (s->history_count < MAX_HISTORY) {
        // The edited copy of an earlier browse lives in this slot.
        free(s->history_lines[s->history_count]);
        s->history_lines[s->history_count] = nullptr;
    } else {
        free(s->history_lines[0]);
        memmove(s->history_lines, s->history_lines + 1, (MAX_HISTORY - 1) * sizeof(char*));
        s->history_count = MAX_HISTORY - 1;
    }
    s->history_lines[s->history_count] = xstrdup(line);
    s->history_count++;
    s->history_pos = s->history_count;
}

// ---- Completion ----

constexpr uint16_t quoted_mark = 0x100;

struct word_analysis {
    int start;   // line position where the word's covered text begins
    int first;   // index of the word's first character in the work arrays
    int count;   // characters in the work arrays
    completion_kind kind;
};

void remove_work(edit_state& st, int& n, int from, int to)
{
    memmove(st.work_char + from, st.work_char + to, size_t(n - to) * sizeof(uint16_t));
    memmove(st.work_pos + from, st.work_pos + to, size_t(n - to) * sizeof(uint16_t));
    n -= to - from;
}

bool unquoted(uint16_t c, char what)
{
    return c == static_cast<unsigned char>(what);
}

bool unquoted_in(uint16_t c, const char* set)
{
    return c < quoted_mark && c != 0 && strchr(set, c) != nullptr;
}

word_analysis analyse_word(edit_state& st)
{
    uint16_t* wc = st.work_char;
    int n = 0;
    // A backslash marks the character after it quoted and goes. The
    // character keeps the backslash's position, so that a completion that
    // replaces a word beginning with it replaces the backslash too.
    for (int i = 0; i < st.cursor; i++) {
        auto c = static_cast<unsigned char>(st.line[i]);
        st.work_pos[n] = uint16_t(i);
        if (c == '\\') {
            if (++i >= st.cursor)
                break;
            wc[n++] = uint16_t(static_cast<unsigned char>(st.line[i]) | quoted_mark);
        } else {
            wc[n++] = c;
        }
    }
    // Inside quotes everything but $ is quoted; the quotes stay unmarked.
    uint16_t quote = 0;
    for (int i = 0; i < n; i++) {
        if (wc[i] & quoted_mark)
            continue;
        if (!quote) {
            if (wc[i] == '\'' || wc[i] == '"')
                quote = wc[i];
        } else if (wc[i] == quote) {
            quote = 0;
        } else if (wc[i] != '$') {
            wc[i] |= quoted_mark;
        }
    }
    // Command separators; >& <& >| are redirections.
    for (int i = 0; i < n; i++) {
        if (!unquoted_in(wc[i], ";&|"))
            continue;
        if (i > 0 && ((wc[i] == '&' && unquoted_in(wc[i - 1], "<>")) ||
                      (wc[i] == '|' && unquoted(wc[i - 1], '>'))))
            continue;
        remove_work(st, n, 0, i + 1);
        i = -1;
    }
    // Back quotes: a closed section goes; an open one cuts what is before.
    for (;;) {
        int open = 0;
        while (open < n && !unquoted(wc[open], '`'))
            open++;
        if (open == n)
            break;
        int close = open + 1;
        while (close < n && !unquoted(wc[close], '`'))
            close++;
        if (close < n)
            remove_work(st, n, open, close + 1);
        else
            remove_work(st, n, 0, open + 1);
    }
    // Groups and substitutions: the word is inside the innermost one.
    int depth = 0;
    for (int i = 0; i < n; i++) {
        if (unquoted_in(wc[i], "({")) {
            remove_work(st, n, 0, i + 1);
            depth++;
            i = -1;
        }
    }
    for (int i = 0; depth > 0 && i < n; i++) {
        if (unquoted_in(wc[i], ")}")) {
            remove_work(st, n, 0, i + 1);
            depth--;
            i = -1;
        }
    }
    int lead = 0;
    while (lead < n && unquoted(wc[lead], ' '))
        lead++;
    remove_work(st, n, 0, lead);

    word_analysis w{};
    w.kind = completion_kind::command;
    for (int i = 0; i < n; i++) {
        if (!unquoted_in(wc[i], " <>"))
            continue;
        if (w.kind == completion_kind::command && wc[i] == ' ' && i >= 2 && wc[0] == 'c' &&
            wc[1] == 'd') {
            w.kind = completion_kind::directory;
            continue;
        }
        w.kind = completion_kind::file;
        break;
    }
    int first = n;
    while (first > 0 && !unquoted_in(wc[first - 1], " <>|&"))
        first--;
    w.start = first < n ? st.work_pos[first] : st.cursor;
    while (first < n && (unquoted(wc[first], '\'') || unquoted(wc[first], '"')))
        first++;
    while (first + 1 < n && unquoted(wc[first], '/') &&
           (unquoted(wc[first + 1], '/') || unquoted(wc[first + 1], '~')))
        first++;
    w.first = first;
    w.count = n;
    return w;
}

void free_matches(edit_state& st)
{
    for (int i = 0; i < st.match_count; i++)
        free(st.matches[i]);
    free(st.matches);
    st.matches = nullptr;
    st.match_count = st.match_capacity = 0;
}

void add_match(edit_state& st, char* match)
{
    if (st.match_count == st.match_capacity) {
        st.match_capacity = st.match_capacity ? st.match_capacity * 2 : 64;
        st.matches = static_cast<char**>(xrealloc(st.matches, size_t(st.match_capacity) * sizeof(char*)));
    }
    st.matches[st.match_count++] = match;
}

// Adds the entries of dir that begin with rest, each as prefix + name.
void collect_from(edit_state& st, const char* dir, const char* prefix, const char* rest,
                  completion_kind kind)
{
    kx::unique_dir d{opendir(dir)};
    if (!d)
        return;
    size_t rest_len = strlen(rest);
    bool root = strcmp(dir, "/") == 0;
    while (struct dirent* e = readdir(d.get())) {
        const char* name = e->d_name;
        if (strncmp(name, rest, rest_len) != 0)
            continue;
        if (rest_len == 0 && name[0] == '.') {
            if (!(root && strcmp(name, ".") == 0))
                continue;
            name = ""; // "/" itself
        }
        char* path = concat_path_file(dir, name);
        struct stat sb;
        bool found = stat(path, &sb) == 0;
        free(path);
        if (!found)
            continue;
        bool is_dir = S_ISDIR(sb.st_mode);
        if (kind == completion_kind::directory && !is_dir)
            continue;
        size_t prefix_len = strlen(prefix), name_len = strlen(name);
        char* match = static_cast<char*>(xmalloc(prefix_len + name_len + 2));
        memcpy(match, prefix, prefix_len);
        memcpy(match + prefix_len, name, name_len);
        size_t len = prefix_len + name_len;
        if (is_dir && (len == 0 || match[len - 1] != '/'))
            match[len++] = '/';
        match[len] = '\0';
        add_match(st, match);
    }
}

void collect_commands(edit_state& st, const char* word)
{
    const line_input_t* s = st.settings;
    const char* path = (s->flags & LI_SEARCH_PATH) ? s->search_path : getenv("PATH");
    if (!path || !path[0] || strcmp(path, ":") == 0) {
        collect_from(st, ".", "", word, completion_kind::command);
        return;
    }
    for (const char* p = path;;) {
        const char* colon = strchr(p, ':');
        size_t len = colon ? size_t(colon - p) : strlen(p);
        if (len == 0 && p != path)
            break; // an empty element after a ':' ends the list
        char* dir = len ? static_cast<char*>(xmalloc(len + 1)) : xstrdup(".");
        if (len) {
            memcpy(dir, p, len);
            dir[len] = '\0';
        }
        collect_from(st, dir, "", word, completion_kind::command);
        free(dir);
        if (!colon)
            break;
        p = colon + 1;
    }
}

int compare_matches(const void* a, const void* b)
{
    return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

void collect_matches(edit_state& st, const char* word, completion_kind kind)
{
    free_matches(st);
    if (const char* slash = strrchr(word, '/')) {
        size_t dir_len = size_t(slash - word) + 1;
        char* dir = static_cast<char*>(xmalloc(dir_len + 1));
        memcpy(dir, word, dir_len);
        dir[dir_len] = '\0';
        collect_from(st, dir, dir, slash + 1, kind);
        free(dir);
    } else if (kind == completion_kind::command) {
        collect_commands(st, word);
    } else {
        collect_from(st, ".", "", word, kind);
    }
    if (st.match_count > 1) {
        qsort(st.matches, size_t(st.match_count), sizeof(char*), compare_matches);
        int kept = 1;
        for (int i = 1; i < st.match_count; i++) {
            if (strcmp(st.matches[i], st.matches[kept - 1]) == 0)
                free(st.matches[i]);
            else
                st.matches[kept++] = st.matches[i];
        }
        st.match_count = kept;
    }
}

constexpr char shell_specials[] = " `\"#$%^&*()=+{}[]:;'|\\<>";

// text[0..len) with a backslash before each character the shell would take
// as syntax, and suffix after it; malloc'd. A control character in a file
// name goes in single quotes: a newline or a tab left bare would end the
// command or split the word, and a backslash does not keep a newline.
char* escape_for_shell(const char* text, size_t len, const char* suffix)
{
    char* out = static_cast<char*>(xmalloc(3 * len + strlen(suffix) + 1));
    char* p = out;
    for (size_t i = 0; i < len; i++) {
        auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7F) {
            *p++ = '\'';
            *p++ = char(c);
            *p++ = '\'';
            continue;
        }
        if (strchr(shell_specials, c))
            *p++ = '\\';
        *p++ = char(c);
    }
    strcpy(p, suffix);
    return out;
}

void list_matches(edit_state& st)
{
    int widest = 0;
    for (int i = 0; i < st.match_count; i++)
        widest = std::max(widest, text_columns(st.matches[i], int(strlen(st.matches[i]))));
    int column = widest + 2;
    int columns = std::max(1, st.term_width / column);
    int rows = st.match_count / columns + (st.match_count % columns ? 1 : 0);
    for (int r = 0; r < rows; r++) {
        for (int c = 0; c < columns; c++) {
            int i = r + c * rows;
            if (i >= st.match_count)
                break;
            out_text(st, st.matches[i]);
            if (c == columns - 1 || i + rows >= st.match_count) {
                out_char(st, '\n');
                break;
            }
            for (int pad = text_columns(st.matches[i], int(strlen(st.matches[i]))); pad < column;
                 pad++)
                out_char(st, ' ');
        }
    }
}

void complete(edit_state& st)
{
    if (!(st.settings->flags & LI_TAB_COMPLETION))
        return;
    if (st.tab_mark) {
        if (st.match_count == 0)
            return;
        int keep = st.cursor;
        goto_new_line(st);
        list_matches(st);
        st.cursor_x = st.cursor_y = 0;
        redraw(st, 0, keep);
        return;
    }
    st.tab_mark = true;
    word_analysis w = analyse_word(st);
    char word[line_cap + 1];
    int word_len = 0;
    // Quotes inside the word are syntax, not part of the name (an earlier
    // completion may have quoted a control character there).
    for (int i = w.first; i < w.count; i++)
        if (!unquoted(st.work_char[i], '\'') && !unquoted(st.work_char[i], '"'))
            word[word_len++] = char(st.work_char[i] & 0xFF);
    word[word_len] = '\0';
    collect_matches(st, word, w.kind);

    char* insertion;
    if (st.match_count == 0) {
        beep(st);
        return;
    }
    if (st.match_count == 1) {
        const char* m = st.matches[0];
        size_t len = strlen(m);
        insertion = escape_for_shell(m, len, len && m[len - 1] == '/' ? "" : " ");
        st.tab_mark = false;
    } else {
        beep(st);
        const char* first = st.matches[0];
        const char* last = st.matches[st.match_count - 1]; // sorted: its prefix with the first is everyone's
        int common = 0;
        while (first[common] && first[common] == last[common])
            common++;
        // Never split a character.
        int first_len = int(strlen(first));
        while (common > 0 && !is_boundary(first, first_len, common))
            common--;
        if (common == 0)
            return;
        insertion = escape_for_shell(first, size_t(common), "");
    }
    int covered = word_len ? st.cursor - w.start : 0;
    int start = st.cursor - covered;
    int ins_len = int(strlen(insertion));
    if (st.line_len - covered + ins_len <= st.limit) {
        int rows = st.cursor_y;
        memmove(st.line + start + ins_len, st.line + st.cursor, size_t(st.line_len - st.cursor + 1));
        memcpy(st.line + start, insertion, size_t(ins_len));
        st.line_len += ins_len - covered;
        redraw(st, rows, boundary_from(st, start + ins_len));
    }
    free(insertion);
}

// ---- Input ----

// What get_key gives besides bytes; key_none: a key that was fully handled.
enum : int { key_end = -1, key_interrupt = -2, key_none = -3 };

int get_key(edit_state& st)
{
    if (st.has_pending) {
        st.has_pending = false;
        return st.pending;
    }
    for (;;) {
        flush_out(st);
        unsigned char c;
        int r = st.io->read_byte(st.io->context, &c);
        if (r == 1)
            return c;
        if (r == kx::line_io_resized) {
            int text_cols = 0;
            for (int p = 0; p < st.cursor; p = next_position(st, p))
                text_cols++;
            st.term_width = std::clamp(int(st.io->width(st.io->context)), 2, width_max);
            int rows = std::max(st.cursor_y, (text_cols + st.prompt_len) / st.term_width);
            redraw(st, rows, st.cursor);
            continue;
        }
        if (r == kx::line_io_interrupted)
            return key_interrupt;
        if (r == 0)
            errno = 0;
        return key_end;
    }
}

void push_back(edit_state& st, int key)
{
    st.pending = key;
    st.has_pending = true;
}

bool is_control(int c)
{
    return c < 0x20 || c == 0x7F;
}

// A typed character: a lead byte takes the continuation bytes that follow
// it; a byte that does not fit is handled as the next key.
void insert_typed(edit_state& st, int c)
{
    char text[4] = {char(c)};
    int n = 1;
    int need = sequence_length(static_cast<unsigned char>(c));
    while (n < need) {
        int next = get_key(st);
        if (next < 0 || (n == 1 ? !second_byte_fits(static_cast<unsigned char>(c),
                                                     static_cast<unsigned char>(next))
                                : !is_continuation(static_cast<unsigned char>(next)))) {
            push_back(st, next);
            break;
        }
        text[n++] = char(next);
    }
    insert_text(st, text, n);
}

// After ESC. Returns the key to act on: a final byte, the digit of
// "digit ~", '\t' for ESC Tab, 0 for an unknown sequence, or a negative
// get_key result.
int read_escape(edit_state& st)
{
    int c = get_key(st);
    if (c < 0 || c == '\t')
        return c;
    if (int need = sequence_length(static_cast<unsigned char>(c)); need > 1) {
        // Alt with a non-ASCII key: the whole character goes with the ESC.
        for (int n = 1; n < need; n++) {
            int next = get_key(st);
            if (next < 0 || !is_continuation(static_cast<unsigned char>(next))) {
                push_back(st, next);
                break;
            }
        }
        return 0;
    }
    bool csi = c == '[';
    if (c == '[' || c == 'O') {
        c = get_key(st);
        if (c < 0)
            return c;
    }
    if (is_control(c)) {
        push_back(st, c); // a key typed after a broken sequence is not lost
        return 0;
    }
    if (c >= '1' && c <= '9') {
        int digit = c;
        c = get_key(st);
        if (c < 0)
            return c;
        if (c == '~')
            return digit;
    } else if (!(csi && c >= 0x20 && c <= 0x3F)) {
        return c;
    }
    // The rest of an unknown control sequence: parameters, then one final.
    while (csi && c >= 0x20 && c <= 0x3F) {
        c = get_key(st);
        if (c < 0)
            return c;
    }
    if (is_control(c))
        push_back(st, c);
    return 0;
}

// Handles one escape sequence; key_end or key_interrupt when input ended or
// was interrupted, else key_none.
int handle_escape(edit_state& st, bool& tab)
{
    int c = read_escape(st);
    switch (c) {
    case key_end:
    case key_interrupt: return c;
    case '\t':
        tab = true;
        complete(st);
        break;
    case '1':
    case '7':
    case 'H': move_back_to(st, 0); break;
    case '3': delete_char(st); break;
    case '4':
    case '8':
    case 'F': put_till_end(st); break;
    case 'A': history_previous(st); break;
    case 'B': history_next(st); break;
    case 'C': cursor_right(st); break;
    case 'D': cursor_left(st); break;
    default: beep(st); break;
    }
    return key_none;
}

} // namespace

line_input_t* new_line_input_t(int flags)
{
    auto* s = static_cast<line_input_t*>(xzalloc(sizeof(line_input_t)));
    s->flags = flags;
    return s;
}

int kx::edit_line(const char* prompt, char* buffer, int size, line_input_t* state, const line_io& io)
{
    if (size < 2) {
        if (size == 1)
            buffer[0] = '\0';
        errno = EINVAL;
        return -1;
    }
    auto* st = static_cast<edit_state*>(xzalloc(sizeof(edit_state)));
    kx::scope_exit release([st] {
        free_matches(*st);
        free(st);
    });
    st->settings = state ? state : &no_settings;
    st->io = &io;
    st->limit = std::min(size, line_cap) - 2;
    st->line = buffer;
    buffer[0] = '\0';
    line_input_t* s = st->settings;
    if (s->flags & LI_HISTORY) {
        // Browsing starts afresh at the newest line.
        free(s->history_lines[s->history_count]);
        s->history_lines[s->history_count] = nullptr;
        s->history_pos = s->history_count;
    }
    if (!prompt)
        prompt = "";
    const char* last_line = strrchr(prompt, '\n');
    st->prompt = last_line ? last_line + 1 : prompt;
    st->prompt_len = int(strlen(st->prompt));
    if (last_line)
        out_bytes(*st, prompt, size_t(st->prompt - prompt));
    st->term_width = std::clamp(int(io.width(io.context)), 2, width_max);
    write_prompt(*st);

    int result = 0;
    bool entered = false;
    bool interrupted = false;
    bool done = false;
    while (!done) {
        int c = get_key(*st);
        bool tab = false;
        if (c == 27)
            c = handle_escape(*st, tab);
        switch (c) {
        case key_end: // also end of input inside an escape sequence
            result = -1;
            done = true;
            break;
        case key_interrupt:
        case 3: // Ctrl-C: the line is dropped
            goto_new_line(*st);
            st->line_len = 0;
            buffer[0] = '\0';
            result = c == 3 ? 0 : -1;
            interrupted = c != 3;
            done = true;
            break;
        case 10:
        case 13:
            goto_new_line(*st);
            result = st->line_len;
            entered = done = true;
            break;
        case 4: // Ctrl-D
            if (st->line_len == 0) {
                errno = 0;
                result = -1;
                done = true;
            } else {
                delete_char(*st);
            }
            break;
        case 8:
        case 127: backspace(*st); break;
        case 14: history_next(*st); break;
        case 16: history_previous(*st); break;
        case 23: delete_word_before(*st); break;
        case 9:
            tab = true;
            complete(*st);
            break;
        default:
            if (c >= 32 && c != 155)
                insert_typed(*st, c);
            break;
        }
        if (!tab)
            st->tab_mark = false;
    }
    int saved_errno = interrupted ? EINTR : errno;
    if (result != 0 && !interrupted && (s->flags & LI_HISTORY))
        remember_line(s, buffer);
    if (entered) {
        buffer[result++] = '\n';
        buffer[result] = '\0';
    }
    flush_out(*st);
    errno = saved_errno;
    return result;
}

// ---- The terminal ----

namespace {

termios saved_termios;
volatile sig_atomic_t terminal_changed;
volatile sig_atomic_t window_changed;

void on_window_change(int)
{
    window_changed = 1;
}

// A signal that would end the process while the terminal is in raw mode:
// put the terminal back first, then let the signal do what it would have.
void on_fatal_signal(int sig)
{
    if (terminal_changed)
        tcsetattr(0, TCSANOW, &saved_termios);
    signal(sig, SIG_DFL);
    raise(sig);
}

constexpr int fatal_signals[] = {SIGHUP, SIGTERM, SIGQUIT, SIGALRM, SIGUSR1, SIGUSR2};

struct terminal_io {
    sigset_t wait_mask; // the caller's mask with SIGWINCH let through
    bool nonblocking;   // descriptor 0 was left in non-blocking mode
};

int terminal_read(void* context, unsigned char* byte)
{
    auto* t = static_cast<terminal_io*>(context);
    for (;;) {
        if (window_changed) {
            window_changed = 0;
            return kx::line_io_resized;
        }
        // A signal the caller acts on that came while the editor was busy
        // (echoing the last key, say) found no wait to end: see to it now,
        // or the wait below would sleep through it.
        if (kx::eintr_hook && kx::eintr_hook())
            return kx::line_io_interrupted;
        // A terminal left non-blocking by another program fails the read
        // with EAGAIN, for the caller to see to, rather than waiting.
        if (t->nonblocking) {
            ssize_t n = read(0, byte, 1);
            if (n == 1)
                return 1;
            if (n == 0)
                return 0;
            if (errno != EINTR)
                return kx::line_io_failed;
        }
        // SIGWINCH is blocked except while waiting here, so a change of the
        // window size is never missed between the check and the wait.
        struct pollfd p = {0, POLLIN, 0};
        int r = ppoll(&p, 1, nullptr, &t->wait_mask);
        if (r < 0 && errno == EINTR) {
            if (window_changed)
                continue;
            if (kx::eintr_hook && kx::eintr_hook())
                return kx::line_io_interrupted;
            continue;
        }
        ssize_t n = read(0, byte, 1);
        if (n == 1)
            return 1;
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        return kx::line_io_failed;
    }
}

void terminal_write(void*, const char* data, size_t count)
{
    // A terminal that takes no more output is gone; the next read ends the call.
    (void)full_write(1, data, count);
}

unsigned terminal_width(void*)
{
    unsigned width;
    get_terminal_width_height(0, &width, nullptr);
    return width;
}

// Reads a line when standard input is no terminal: one byte at a time, so
// that nothing past the line is taken from a pipe that a command the shell
// runs next reads on.
int read_plain_line(const char* prompt, char* buffer, int size)
{
    fflush(stdout);
    (void)full_write(1, prompt, strlen(prompt));
    int n = 0;
    while (n < size - 1) {
        char c;
        ssize_t r = safe_read(0, &c, 1);
        if (r != 1) {
            if (r == 0)
                errno = 0;
            else if (errno == EINTR)
                n = 0; // the shell drops the line it acts on a signal for
            break;
        }
        buffer[n++] = c;
        if (c == '\n')
            break;
    }
    if (size > 0)
        buffer[n] = '\0';
    return n ? n : -1;
}

} // namespace

int read_line_input(const char* prompt, char* buffer, int size, line_input_t* state)
{
    termios initial;
    if (tcgetattr(0, &initial) < 0 || !(initial.c_lflag & ECHO))
        return read_plain_line(prompt, buffer, size);

    termios raw = initial;
    raw.c_lflag &= ~(ICANON | ECHO | ECHONL | ISIG);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    raw.c_cc[VINTR] = _POSIX_VDISABLE;

    terminal_io t;
    int fd_flags = fcntl(0, F_GETFL);
    t.nonblocking = fd_flags >= 0 && (fd_flags & O_NONBLOCK);
    sigset_t blocked, caller_mask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGWINCH);
    sigprocmask(SIG_BLOCK, &blocked, &caller_mask);
    t.wait_mask = caller_mask;
    sigdelset(&t.wait_mask, SIGWINCH);

    struct sigaction action {}, old_winch, old_fatal[std::size(fatal_signals)];
    action.sa_handler = on_window_change;
    sigemptyset(&action.sa_mask);
    window_changed = 0;
    sigaction(SIGWINCH, &action, &old_winch);
    // Only signals that would end the process get the handler that puts the
    // terminal back; ignored or caught ones stay as the caller set them.
    bool fatal_set[std::size(fatal_signals)] = {};
    for (size_t i = 0; i < std::size(fatal_signals); i++) {
        sigaction(fatal_signals[i], nullptr, &old_fatal[i]);
        if (old_fatal[i].sa_handler == SIG_DFL && !(old_fatal[i].sa_flags & SA_SIGINFO)) {
            struct sigaction fatal {};
            fatal.sa_handler = on_fatal_signal;
            sigfillset(&fatal.sa_mask);
            sigaction(fatal_signals[i], &fatal, nullptr);
            fatal_set[i] = true;
        }
    }
    saved_termios = initial;
    terminal_changed = 1;
    fflush(stdout);
    tcsetattr(0, TCSANOW, &raw);

    // Restored on every way out, the shell's unwinding from an allocation
    // failure included.
    kx::scope_exit restore([&] {
        int saved_errno = errno;
        tcsetattr(0, TCSANOW, &initial);
        terminal_changed = 0;
        for (size_t i = 0; i < std::size(fatal_signals); i++)
            if (fatal_set[i])
                sigaction(fatal_signals[i], &old_fatal[i], nullptr);
        sigaction(SIGWINCH, &old_winch, nullptr);
        sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
        errno = saved_errno;
    });
    kx::line_io io{terminal_read, terminal_write, terminal_width, &t};
    return kx::edit_line(prompt, buffer, size, state, io);
}
