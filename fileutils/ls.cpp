// The ls applet: lists files and directory contents in columns, one per
// line, or in the long form. It is the gateway's reduced listing: entries
// come in the reverse of the order they were given or read (no sorting),
// the long form has no date and numeric ids only, and the screen is 80
// columns wide. The management software and scripts read this output, so
// it stays exactly so.
#include "fileutils/fileutils.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/sysmacros.h>

namespace {

enum : uint32_t {
    LIST_INO = 0x1,
    LIST_BLOCKS = 0x2,
    LIST_MODEBITS = 0x4,
    LIST_NLINKS = 0x8,
    LIST_ID_NAME = 0x10,
    LIST_ID_NUMERIC = 0x20,
    LIST_SIZE = 0x80,
    LIST_FILENAME = 0x800,
    LIST_SYMLINK = 0x1000,
    DISP_DIRNAME = 0x8000,
    DISP_HIDDEN = 0x10000,
    DISP_DOT = 0x20000,
    DISP_NOLIST = 0x40000,
    DISP_ROWS = 0x100000,
    STYLE_COLUMNS = 0x200000,
    STYLE_LONG = 0x400000,
    STYLE_SINGLE = 0x600000,
    STYLE_MASK = 0x600000,
    FOLLOW_LINKS = 0x2000000,
    DISP_BITS = 0x1F8000, // DISP_DIRNAME to DISP_ROWS: what -x clears
};

inline constexpr unsigned screen_width = 80;

// The value of each letter of "Cadil1gnsxAkL", in that order; the letters
// act in this order whatever the order on the command line.
constexpr uint32_t option_values[] = {
    STYLE_COLUMNS | LIST_FILENAME,                                    // C
    DISP_HIDDEN | DISP_DOT,                                           // a
    DISP_NOLIST,                                                      // d
    LIST_INO,                                                         // i
    STYLE_LONG | LIST_MODEBITS | LIST_NLINKS | LIST_ID_NAME | LIST_SIZE | LIST_FILENAME |
        LIST_SYMLINK,                                                 // l
    STYLE_SINGLE | LIST_FILENAME,                                     // 1
    0,                                                                // g (ignored)
    LIST_ID_NUMERIC,                                                  // n
    LIST_BLOCKS,                                                      // s
    DISP_ROWS,                                                        // x
    DISP_HIDDEN,                                                      // A
    0,                                                                // k (ignored)
    FOLLOW_LINKS,                                                     // L
};

struct dir_node {
    const char* name;     // as printed
    char* fullname;       // the path
    bool owns_fullname;
    struct stat st;
    dir_node* next;
};

struct ls_state {
    uint32_t list_format;
    int status;
    bool printed; // anything shown yet (for the blank line before a header)
};

// Collects a node in front of the chain.
dir_node* push_node(dir_node* chain, const char* name, char* fullname, bool owned, const struct stat& st)
{
    auto* n = static_cast<dir_node*>(xmalloc(sizeof(dir_node)));
    *n = {name, fullname, owned, st, chain};
    return n;
}

// The chain as an array, in chain order (the reverse of collection).
dir_node** chain_to_array(dir_node* chain, size_t* count)
{
    size_t n = 0;
    for (dir_node* p = chain; p; p = p->next)
        n++;
    auto** array = static_cast<dir_node**>(xmalloc((n ? n : 1) * sizeof(dir_node*)));
    n = 0;
    for (dir_node* p = chain; p; p = p->next)
        array[n++] = p;
    *count = n;
    return array;
}

void free_nodes(dir_node** nodes, size_t count)
{
    for (size_t i = 0; i < count; i++) {
        if (nodes[i]->owns_fullname)
            free(nodes[i]->fullname);
        free(nodes[i]);
    }
    free(nodes);
}

// The output goes through stdio unlocked and without format parsing: a long
// listing of a big directory is mostly this.
unsigned put_text(const char* text, size_t len)
{
    fwrite_unlocked(text, 1, len, stdout);
    return unsigned(len);
}

unsigned put_blanks(unsigned count)
{
    for (unsigned i = 0; i < count; i++)
        putc_unlocked(' ', stdout);
    return count;
}

// v in decimal in a field of width, to the right ("%*lld") or, with
// left, to the left ("%-*lld"), then a blank when wanted.
unsigned put_number(long long v, unsigned width, bool left, bool blank)
{
    char digits[24];
    char* end = digits + sizeof digits;
    char* p = end;
    unsigned long long m = v < 0 ? 0ULL - (unsigned long long)v : (unsigned long long)v;
    do
        *--p = char('0' + m % 10);
    while (m /= 10);
    if (v < 0)
        *--p = '-';
    unsigned len = unsigned(end - p);
    unsigned pad = len < width ? width - len : 0;
    unsigned n = 0;
    if (!left)
        n += put_blanks(pad);
    n += put_text(p, len);
    if (left)
        n += put_blanks(pad);
    if (blank)
        n += put_blanks(1);
    return n;
}

// Prints one node, field by field from bit 0 upwards, as
//   LIST_INO "%7ld ", LIST_BLOCKS "%4ld " (kilobytes), LIST_MODEBITS
//   "%-10s ", LIST_NLINKS "%4ld ", LIST_ID_NAME and LIST_ID_NUMERIC each
//   "%-8d %-8d", LIST_SIZE "%4d, %3d " (devices) or "%9ld ", LIST_FILENAME
//   "%s", LIST_SYMLINK " -> %s";
// returns the width printed.
unsigned print_node(const dir_node* node, uint32_t fmt)
{
    const struct stat& st = node->st;
    unsigned column = 0;
    for (uint32_t bit = 1; bit <= LIST_SYMLINK; bit <<= 1) {
        switch (fmt & bit) {
        case LIST_INO:
            column += put_number((long long)st.st_ino, 7, false, true);
            break;
        case LIST_BLOCKS:
            column += put_number((long long)(st.st_blocks >> 1), 4, false, true);
            break;
        case LIST_MODEBITS:
            column += put_text(kx_mode_string(st.st_mode), 10);
            column += put_blanks(1);
            break;
        case LIST_NLINKS:
            column += put_number((long long)st.st_nlink, 4, false, true);
            break;
        case LIST_ID_NAME:
        case LIST_ID_NUMERIC:
            // Both bits print the numeric pair: -ln shows it twice.
            column += put_number(int(st.st_uid), 8, true, true);
            column += put_number(int(st.st_gid), 8, true, false);
            break;
        case LIST_SIZE:
            if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)) {
                column += put_number(int(major(st.st_rdev)), 4, false, false);
                column += put_text(", ", 2);
                column += put_number(int(minor(st.st_rdev)), 3, false, true);
            } else {
                column += put_number((long long)st.st_size, 9, false, true);
            }
            break;
        case LIST_FILENAME:
            column += put_text(node->name, strlen(node->name));
            break;
        case LIST_SYMLINK:
            if (S_ISLNK(st.st_mode)) {
                char* target = xmalloc_readlink_or_warn(node->fullname);
                if (target) {
                    column += put_text(" -> ", 4);
                    column += put_text(target, strlen(target));
                    free(target);
                }
            }
            break;
        default:
            break;
        }
    }
    return column;
}

void show_list(ls_state& s, dir_node** nodes, size_t n)
{
    if (!n)
        return;
    s.printed = true;
    uint32_t style = s.list_format & STYLE_MASK;
    size_t columns = 1, width = 0;
    if (style == STYLE_COLUMNS) {
        for (size_t i = 0; i < n; i++)
            width = std::max(width, strlen(nodes[i]->name));
        width += 2;
        if (s.list_format & LIST_INO)
            width += 8;
        if (s.list_format & LIST_BLOCKS)
            width += 5;
        columns = screen_width / width;
    }
    size_t rows = n;
    if (columns > 1) {
        rows = n / columns + (n % columns ? 1 : 0);
    } else {
        columns = 1;
    }
    for (size_t row = 0; row < rows; row++) {
        unsigned column = 0, next_tab = 0;
        for (size_t col = 0; col < columns; col++) {
            size_t i = (s.list_format & DISP_ROWS) ? row * columns + col : col * rows + row;
            if (i >= n)
                continue;
            if (column > 0) {
                // "%*s" of the difference: a wide field that ran past the
                // tab gives as many blanks as it overran.
                int pad = int(next_tab) - int(column);
                column += put_blanks(unsigned(pad < 0 ? -pad : pad));
            }
            next_tab = column + unsigned(width);
            column += print_node(nodes[i], s.list_format);
        }
        putc_unlocked('\n', stdout);
    }
}

// concat_path_file without the formatting: dir, a '/' unless dir ends in
// one, and name.
char* join_path(const char* dir, size_t dir_len, const char* name)
{
    size_t name_len = strlen(name);
    bool slash = !dir_len || dir[dir_len - 1] != '/';
    auto* p = static_cast<char*>(xmalloc(dir_len + slash + name_len + 1));
    memcpy(p, dir, dir_len);
    if (slash)
        p[dir_len] = '/';
    memcpy(p + dir_len + slash, name, name_len + 1);
    return p;
}

// Reads a directory's entries into nodes, shown in the reverse of the order
// the directory gave them.
dir_node** read_directory(ls_state& s, const char* path, size_t* count)
{
    *count = 0;
    DIR* dir = warn_opendir(path);
    if (!dir) {
        s.status = 1;
        return nullptr;
    }
    dir_node* chain = nullptr;
    bool follow = s.list_format & FOLLOW_LINKS;
    int dir_fd = dirfd(dir);
    size_t path_len = strlen(path);
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(dir);
        if (!e) {
            if (errno) {
                kx_simple_perror_msg(path);
                s.status = 1;
            }
            break;
        }
        const char* n = e->d_name;
        if (n[0] == '.') {
            if (!(s.list_format & DISP_HIDDEN))
                continue;
            bool dot_or_dotdot = !n[1] || (n[1] == '.' && !n[2]);
            if (dot_or_dotdot && !(s.list_format & DISP_DOT))
                continue;
        }
        char* full = join_path(path, path_len, n);
        struct stat st;
        // Relative to the open directory: the same file, without walking
        // the directory's path again for every entry.
        if (fstatat(dir_fd, n, &st, follow ? 0 : AT_SYMLINK_NOFOLLOW) < 0) {
            kx_simple_perror_msg(full);
            s.status = 1;
            free(full);
            continue;
        }
        chain = push_node(chain, kx_get_last_path_component_nostrip(full), full, true, st);
    }
    closedir(dir);
    return chain_to_array(chain, count);
}

} // namespace

int ls_main(int argc, char** argv)
{
    ls_state s{LIST_FILENAME, 0, false};
    static char out_buffer[32768];
    setvbuf(stdout, out_buffer, isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof out_buffer);
    uint32_t opts = getopt32(argv, "Cadil1gnsxAkL");
    for (size_t i = 0; i < std::size(option_values); i++) {
        if (!(opts & (1u << i)))
            continue;
        uint32_t v = option_values[i];
        if (v & STYLE_MASK)
            s.list_format &= ~uint32_t(STYLE_MASK);
        if (v & DISP_ROWS)
            s.list_format &= ~uint32_t(DISP_BITS);
        s.list_format |= v;
    }
    if ((s.list_format & STYLE_MASK) != STYLE_LONG)
        s.list_format &= ~uint32_t(LIST_ID_NAME | LIST_ID_NUMERIC);
    if (!(s.list_format & STYLE_MASK))
        s.list_format |= isatty(STDOUT_FILENO) ? STYLE_COLUMNS : STYLE_SINGLE;

    static char dot[] = ".";
    char** operands = argv + optind;
    char** end = argv + argc;
    char* only_dot[] = {dot};
    if (operands == end) {
        operands = only_dot;
        end = only_dot + 1;
    } else if (end - operands > 1) {
        s.list_format |= DISP_DIRNAME;
    }

    // Only the column style follows links given as operands (or -L).
    bool follow = (s.list_format & FOLLOW_LINKS) || !(s.list_format & STYLE_LONG);
    dir_node* chain = nullptr;
    for (char** p = operands; p != end; ++p) {
        struct stat st;
        if ((follow ? stat(*p, &st) : lstat(*p, &st)) < 0) {
            kx_simple_perror_msg(*p);
            s.status = 1;
            continue;
        }
        chain = push_node(chain, *p, *p, false, st);
    }
    size_t count;
    dir_node** nodes = chain_to_array(chain, &count);

    if (s.list_format & DISP_NOLIST) {
        show_list(s, nodes, count);
    } else {
        // Files first, as one list, then each directory; both in order.
        size_t files = 0;
        auto** dirs = static_cast<dir_node**>(xmalloc((count ? count : 1) * sizeof(dir_node*)));
        size_t ndirs = 0;
        for (size_t i = 0; i < count; i++) {
            if (S_ISDIR(nodes[i]->st.st_mode))
                dirs[ndirs++] = nodes[i];
            else
                nodes[files++] = nodes[i];
        }
        show_list(s, nodes, files);
        for (size_t i = 0; i < ndirs; i++) {
            if (s.list_format & DISP_DIRNAME) {
                if (s.printed)
                    putchar('\n');
                put_text(dirs[i]->fullname, strlen(dirs[i]->fullname));
                put_text(":\n", 2);
                s.printed = true;
            }
            size_t n;
            dir_node** entries = read_directory(s, dirs[i]->fullname, &n);
            if (entries) {
                show_list(s, entries, n);
                free_nodes(entries, n);
            }
        }
        for (size_t i = 0; i < ndirs; i++)
            nodes[files + i] = dirs[i];
        free(dirs);
    }
    free_nodes(nodes, count);

    // A listing that did not reach its reader must not pass for one.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        kx_perror_msg("%s", kx_msg_write_error);
        clearerr(stdout);
        return 1;
    }
    return s.status;
}
