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

int print_count(const char* fmt, ...) KX_PRINTF(1, 2);
int print_count(const char* fmt, ...)
{
    va_list p;
    va_start(p, fmt);
    int n = vprintf(fmt, p);
    va_end(p);
    return n > 0 ? n : 0;
}

// Prints one node, field by field from bit 0 upwards; returns the width
// printed.
unsigned print_node(const dir_node* node, uint32_t fmt)
{
    const struct stat& st = node->st;
    unsigned column = 0;
    for (uint32_t bit = 1; bit && bit <= LIST_SYMLINK; bit <<= 1) {
        switch (fmt & bit) {
        case LIST_INO:
            column += print_count("%7llu ", (unsigned long long)st.st_ino);
            break;
        case LIST_BLOCKS:
            column += print_count("%4lld ", (long long)(st.st_blocks >> 1));
            break;
        case LIST_MODEBITS:
            column += print_count("%-10s ", kx_mode_string(st.st_mode));
            break;
        case LIST_NLINKS:
            column += print_count("%4lu ", (unsigned long)st.st_nlink);
            break;
        case LIST_ID_NAME:
        case LIST_ID_NUMERIC:
            // Both bits print the numeric pair: -ln shows it twice.
            column += print_count("%-8d %-8d", int(st.st_uid), int(st.st_gid));
            break;
        case LIST_SIZE:
            if (S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode))
                column += print_count("%4d, %3d ", int(major(st.st_rdev)), int(minor(st.st_rdev)));
            else
                column += print_count("%9lld ", (long long)st.st_size);
            break;
        case LIST_FILENAME:
            column += print_count("%s", node->name);
            break;
        case LIST_SYMLINK:
            if (S_ISLNK(st.st_mode)) {
                char* target = xmalloc_readlink_or_warn(node->fullname);
                if (target) {
                    column += print_count(" -> %s", target);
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
                column += print_count("%*s", pad, "");
            }
            next_tab = column + unsigned(width);
            column += print_node(nodes[i], s.list_format);
        }
        putchar('\n');
    }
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
        char* full = concat_path_file(path, n);
        struct stat st;
        if ((follow ? stat(full, &st) : lstat(full, &st)) < 0) {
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
                printf("%s:\n", dirs[i]->fullname);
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
