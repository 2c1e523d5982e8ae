// The mount applet: lists the mounted file systems, mounts one given on the
// command line or found in /etc/fstab, mounts all of /etc/fstab (-a), and
// changes mount propagation. Also the mount-table reader and the option
// parser that umount shares.
#include "core/libkx.h"
#include "sysutils/mount.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/mount.h>

namespace kx::mnt {

namespace {

// The option words, back to back, and the value of each: a value with the
// top bit clear is ORed into the flags, one with the top bit set is ANDed.
// Besides the classic words, those the kernel itself lists in /proc/mounts
// ("relatime" above all), so that a remount taken from there hands none of
// them to the file system as data.
constexpr char option_words[] =
    "defaults\0" "noauto\0" "sw\0" "swap\0"
    "nosuid\0" "suid\0" "dev\0" "nodev\0" "exec\0" "noexec\0"
    "sync\0" "async\0" "atime\0" "noatime\0" "diratime\0" "nodiratime\0"
    "loud\0" "bind\0" "move\0"
    "shared\0" "slave\0" "private\0" "unbindable\0"
    "rshared\0" "rslave\0" "rprivate\0" "runbindable\0"
    "ro\0" "rw\0" "remount\0"
    "relatime\0" "strictatime\0" "lazytime\0" "nosymfollow\0" "dirsync\0";

constexpr uint32_t option_values[] = {
    0, NOAUTO_FLAG, SWAP_FLAG, SWAP_FLAG,
    MS_NOSUID, ~uint32_t(MS_NOSUID), ~uint32_t(MS_NODEV), MS_NODEV,
    ~uint32_t(MS_NOEXEC), MS_NOEXEC,
    MS_SYNCHRONOUS, ~uint32_t(MS_SYNCHRONOUS), ~uint32_t(MS_NOATIME), MS_NOATIME,
    ~uint32_t(MS_NODIRATIME), MS_NODIRATIME,
    ~uint32_t(MS_SILENT), MS_BIND, MS_MOVE,
    MS_SHARED, MS_SLAVE, MS_PRIVATE, MS_UNBINDABLE,
    MS_SHARED | MS_REC, MS_SLAVE | MS_REC, MS_PRIVATE | MS_REC, MS_UNBINDABLE | MS_REC,
    MS_RDONLY, ~uint32_t(MS_RDONLY), MS_REMOUNT,
    MS_RELATIME, MS_STRICTATIME, MS_LAZYTIME, MS_NOSYMFOLLOW, MS_DIRSYNC,
};

// The value of the option word [word, word + len), or -1 when it is none.
int64_t option_value(const char* word, size_t len)
{
    size_t index = 0;
    for (const char* w = option_words; *w; w += strlen(w) + 1, ++index) {
        if (strlen(w) == len && strncasecmp(w, word, len) == 0)
            return option_values[index];
    }
    return -1;
}

static_assert(sizeof(option_values) / sizeof(option_values[0]) == 35);

// Appends [text, text + len) to the malloc'd text at *s of *len bytes,
// with a comma in between when *s is not empty.
void append_item(char** s, size_t* len, const char* text, size_t n)
{
    size_t comma = *len ? 1 : 0;
    *s = static_cast<char*>(xrealloc(*s, *len + comma + n + 1));
    if (comma)
        (*s)[(*len)++] = ',';
    memcpy(*s + *len, text, n);
    *len += n;
    (*s)[*len] = '\0';
}

// Whether the comma-separated list holds [item, item + len) as a whole item.
bool has_item(const char* list, const char* item, size_t len)
{
    for (const char* p = list;;) {
        const char* comma = strchr(p, ',');
        size_t n = comma ? size_t(comma - p) : strlen(p);
        if (n == len && strncmp(p, item, len) == 0)
            return true;
        if (!comma)
            return false;
        p = comma + 1;
    }
}

// Decodes the escapes that mount tables use for blanks, tabs, newlines and
// backslashes, in place, as the system library does.
void decode_name(char* s)
{
    char* w = s;
    for (const char* r = s; *r;) {
        if (r[0] == '\\') {
            if (strncmp(r + 1, "040", 3) == 0) {
                *w++ = ' ';
                r += 4;
                continue;
            }
            if (strncmp(r + 1, "011", 3) == 0) {
                *w++ = '\t';
                r += 4;
                continue;
            }
            if (strncmp(r + 1, "012", 3) == 0) {
                *w++ = '\n';
                r += 4;
                continue;
            }
            if (r[1] == '\\') {
                *w++ = '\\';
                r += 2;
                continue;
            }
            if (strncmp(r + 1, "134", 3) == 0) {
                *w++ = '\\';
                r += 4;
                continue;
            }
        }
        *w++ = *r++;
    }
    *w = '\0';
}

// The next blank- or tab-separated field at *cursor, decoded; "" when none.
char* next_field(char** cursor)
{
    static char empty[] = "";
    char* p = *cursor;
    if (!p)
        return empty;
    p += strspn(p, " \t");
    char* end = p + strcspn(p, " \t");
    if (*end) {
        *end = '\0';
        *cursor = end + 1;
    } else {
        *cursor = nullptr;
    }
    decode_name(p);
    return p;
}

} // namespace

bool parse_line(char* line, entry* e)
{
    // The line ends at its newline; blanks before it do not count.
    char* end = line + strcspn(line, "\n");
    while (end > line && (end[-1] == ' ' || end[-1] == '\t'))
        --end;
    *end = '\0';
    char* head = line + strspn(line, " \t");
    if (!*head || *head == '#')
        return false;
    e->device = next_field(&head);
    e->dir = next_field(&head);
    e->type = next_field(&head);
    e->options = next_field(&head);
    return true;
}

bool read_entry(FILE* table, char** line, size_t* cap, entry* e)
{
    while (getline(line, cap, table) >= 0) {
        // A NUL inside a line ends the line, as it would for any reader.
        if (parse_line(*line, e))
            return true;
    }
    return false;
}

uint32_t parse_mount_options(const char* options, char** data, size_t* data_len)
{
    uint32_t flags = MS_SILENT;
    *data = xstrdup("");
    *data_len = 0;
    for (const char* p = options; p && *p;) {
        const char* comma = strchr(p, ',');
        size_t n = comma ? size_t(comma - p) : strlen(p);
        if (n) {
            int64_t value = option_value(p, n);
            if (value < 0)
                append_item(data, data_len, p, n);
            else if (uint32_t(value) & 0x80000000u)
                flags &= uint32_t(value);
            else
                flags |= uint32_t(value);
        }
        if (!comma)
            break;
        p = comma + 1;
    }
    return flags;
}

char* add_mount_options(char* collected, const char* text)
{
    if (!collected)
        return xstrdup(text);
    size_t len = strlen(collected);
    for (const char* p = text;;) {
        const char* comma = strchr(p, ',');
        size_t n = comma ? size_t(comma - p) : strlen(p);
        if (n && !has_item(collected, p, n))
            append_item(&collected, &len, p, n);
        if (!comma)
            break;
        p = comma + 1;
    }
    return collected;
}

int match_fstype(const entry* e, const char* list)
{
    if (!e)
        return -1;
    if (!list)
        return 0;
    int selected = 0;
    int other = 1;
    if (list[0] == 'n' && list[1] == 'o') {
        selected = 1;
        other = 0;
        list += 2;
    }
    size_t len = strlen(e->type);
    for (const char* p = list;;) {
        if (strncmp(p, e->type, len) == 0 && (p[len] == '\0' || p[len] == ','))
            return selected;
        p = strchr(p, ',');
        if (!p)
            return other;
        ++p;
    }
}

char* filesystem_type_of_line(char* line)
{
    line[strcspn(line, "\n")] = '\0';
    if (strncmp(line, "nodev", 5) == 0 && (line[5] == ' ' || (line[5] >= '\t' && line[5] <= '\r')))
        return nullptr;
    line = skip_whitespace(line);
    if (!*line || *line == '#' || *line == '*')
        return nullptr;
    return line;
}

} // namespace kx::mnt

namespace {

using kx::mnt::entry;

// bit i is the i-th letter of "o:t:rwanfvsi"
enum : uint32_t {
    opt_o = 1u << 0,
    opt_t = 1u << 1,
    opt_r = 1u << 2,
    opt_w = 1u << 3,
    opt_a = 1u << 4,
};

constexpr char fstab_file[] = "/etc/fstab";

// Flags that change a mount's propagation.
constexpr uint32_t propagation_flags = MS_SHARED | MS_SLAVE | MS_PRIVATE | MS_UNBINDABLE;
// Flags of the mount itself (not of its file system), which a new bind
// mount only takes from a remount of it.
constexpr uint32_t per_mount_flags = MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_NOATIME
    | MS_NODIRATIME | MS_RELATIME | MS_STRICTATIME | MS_NOSYMFOLLOW;

// The known file-system types, in the order they are tried, built once.
struct type_list {
    char** types;
    size_t count;
    bool built;
};
type_list known_types;

void add_types_from(const char* path)
{
    kx::unique_file f(fopen(path, "re"));
    if (!f)
        return;
    char* line = nullptr;
    size_t cap = 0;
    while (getline(&line, &cap, f.get()) >= 0) {
        char* type = kx::mnt::filesystem_type_of_line(line);
        if (!type)
            continue;
        known_types.types = static_cast<char**>(
            xrealloc(known_types.types, (known_types.count + 1) * sizeof(char*)));
        known_types.types[known_types.count++] = xstrdup(type);
    }
    free(line);
}

const type_list& filesystem_types()
{
    if (!known_types.built) {
        known_types.built = true;
        add_types_from("/etc/filesystems");
        add_types_from("/proc/filesystems");
    }
    return known_types;
}

// One mount call, retried read-only for a write-protected medium. A refusal
// for want of privilege ends the program.
int mount_with_fallback(const char* device, const char* dir, const char* type, uint32_t flags,
                        const char* data)
{
    int rc = mount(device, dir, type, flags, data);
    if (rc != 0 && (errno == EACCES || errno == EROFS) && !(flags & MS_RDONLY)) {
        if (!(flags & MS_SILENT))
            kx_error_msg("%s is write-protected, mounting read-only", device);
        flags |= MS_RDONLY;
        rc = mount(device, dir, type, flags, data);
    }
    if (rc != 0 && errno == EPERM)
        kx_error_msg_and_die("%s", kx_msg_perm_denied_are_you_root);
    return rc;
}

// Mounts `device` on `dir` with the option text `options`; returns 0 or
// the failing call's result (-1), after reporting it.
int mount_one(const char* device, const char* dir, const char* type, const char* options,
              bool ignore_busy)
{
    char* data;
    size_t data_len;
    uint32_t flags = kx::mnt::parse_mount_options(options, &data, &data_len);
    kx::scope_exit free_data([&] { free(data); });
    flags &= ~(kx::mnt::NOAUTO_FLAG | kx::mnt::SWAP_FLAG);
    // The kernel reads at most one page of option text and drops the rest.
    long page = sysconf(_SC_PAGESIZE);
    size_t limit = page > 0 ? size_t(page) - 1 : 4095;
    if (data_len > limit) {
        kx_error_msg("mounting %s on %s failed: options longer than %zu bytes", device, dir,
                     limit);
        return -1;
    }
    if (type && (!*type || strcmp(type, "auto") == 0))
        type = nullptr;

    struct stat sb;
    if (!(flags & (MS_REMOUNT | MS_BIND | MS_MOVE)) && stat(device, &sb) == 0
        && S_ISDIR(sb.st_mode) && !type)
        flags |= MS_BIND;

    // The kernel does one thing per call: a mount that also changes the
    // propagation, or a bind mount that also sets flags of the new mount,
    // takes a second call, and that call failing fails the mount.
    uint32_t propagation = flags & propagation_flags;
    if (propagation)
        propagation |= flags & MS_REC;
    uint32_t mount_flags = propagation ? flags & ~(propagation | MS_REC) : flags;
    uint32_t bind_remount = 0;
    if ((mount_flags & (MS_BIND | MS_REMOUNT)) == MS_BIND && (mount_flags & per_mount_flags))
        bind_remount = MS_REMOUNT | MS_BIND | (mount_flags & (per_mount_flags | MS_SILENT));

    int rc;
    if (type || (flags & (MS_REMOUNT | MS_BIND | MS_MOVE))) {
        rc = mount_with_fallback(device, dir, type, mount_flags, data);
    } else {
        const type_list& types = filesystem_types();
        rc = -1;
        errno = ENODEV; // no type to try is no type the kernel knows
        for (size_t i = 0; i < types.count && rc != 0; ++i)
            rc = mount_with_fallback(device, dir, types.types[i], mount_flags, data);
    }
    if (rc == 0 && bind_remount)
        rc = mount_with_fallback(device, dir, nullptr, bind_remount, nullptr);
    if (rc == 0 && propagation)
        rc = mount("", dir, "", propagation, "");
    if (rc != 0 && errno == EBUSY && ignore_busy)
        return 0;
    if (rc < 0)
        kx_perror_msg("mounting %s on %s failed", device, dir);
    return rc;
}

// Writes the mount table, or the entries of one type, to standard output.
[[noreturn]] void list_mounts(const char* type)
{
    kx::unique_file table(fopen(kx_path_mtab_file, "re"));
    if (!table)
        kx_error_msg_and_die("no %s", kx_path_mtab_file);
    char* line = nullptr;
    size_t cap = 0;
    entry e;
    while (kx::mnt::read_entry(table.get(), &line, &cap, &e)) {
        if (!type || strcmp(e.type, type) == 0)
            printf("%s on %s type %s (%s)\n", e.device, e.dir, e.type, e.options);
    }
    fflush_stdout_and_exit(0);
}

// An entry with its own copy of the text, to outlive the line it came from.
struct kept_entry {
    entry e;
    char* text;
    bool found;
};

void keep(kept_entry& kept, const entry& e)
{
    size_t sizes[4] = {strlen(e.device) + 1, strlen(e.dir) + 1, strlen(e.type) + 1,
                       strlen(e.options) + 1};
    kept.text = static_cast<char*>(xrealloc(kept.text, sizes[0] + sizes[1] + sizes[2] + sizes[3]));
    char* p = kept.text;
    const char* fields[4] = {e.device, e.dir, e.type, e.options};
    char** targets[4] = {&kept.e.device, &kept.e.dir, &kept.e.type, &kept.e.options};
    for (int i = 0; i < 4; ++i) {
        memcpy(p, fields[i], sizes[i]);
        *targets[i] = p;
        p += sizes[i];
    }
    kept.found = true;
}

} // namespace

int mount_main(int, char** argv)
{
    // "--bind" and the like are option words: "-o bind".
    char* collected = nullptr;
    char** w = argv;
    for (char** r = argv; *r; ++r) {
        if (r != argv && strncmp(*r, "--", 2) == 0) {
            if ((*r)[2])
                collected = kx::mnt::add_mount_options(collected, *r + 2);
            continue;
        }
        *w++ = *r;
    }
    *w = nullptr;

    char* option_text = nullptr;
    char* type = nullptr;
    uint32_t opts = getopt32(argv, "o:t:rwanfvsi", &option_text, &type);
    if (opts & opt_o)
        collected = kx::mnt::add_mount_options(collected, option_text);
    if (opts & opt_r)
        collected = kx::mnt::add_mount_options(collected, "ro");
    if (opts & opt_w)
        collected = kx::mnt::add_mount_options(collected, "rw");
    const char* given = collected ? collected : "";

    char** args = argv + optind;
    int count = 0;
    while (args[count])
        ++count;
    if (count > 2)
        kx_show_usage();
    if (count == 0 && !(opts & opt_a))
        list_mounts(type);

    if (count == 2)
        return mount_one(args[0], args[1], type, given, false);

    char* simple = count ? kx_simplify_path(args[0]) : nullptr;
    char* data;
    size_t data_len;
    uint32_t flags = kx::mnt::parse_mount_options(given, &data, &data_len);
    free(data);
    if (flags & propagation_flags) {
        // A change of propagation needs the mount point it applies to.
        if (!count)
            kx_show_usage();
        if (mount("", args[0], "", flags & (propagation_flags | MS_REC | MS_SILENT), "") != 0)
            kx_simple_perror_msg_and_die(args[0]);
        return 0;
    }

    const char* table_file = flags & MS_REMOUNT ? kx_path_mtab_file : fstab_file;
    kx::unique_file table(fopen(table_file, "re"));
    if (!table)
        kx_perror_msg_and_die("cannot read %s", table_file);
    char* line = nullptr;
    size_t cap = 0;
    entry e;

    if (count == 1) {
        kept_entry last{};
        while (kx::mnt::read_entry(table.get(), &line, &cap, &e)) {
            if (strcmp(args[0], e.device) == 0 || strcmp(args[0], e.dir) == 0
                || strcmp(simple, e.device) == 0 || strcmp(simple, e.dir) == 0)
                keep(last, e);
        }
        if (!last.found)
            kx_error_msg_and_die("can't find %s in %s", args[0], table_file);
        char* options = kx::mnt::add_mount_options(xstrdup(last.e.options), given);
        return mount_one(last.e.device, last.e.dir, last.e.type, options, false);
    }

    int failed = 0;
    while (kx::mnt::read_entry(table.get(), &line, &cap, &e)) {
        if ((opts & opt_t) && kx::mnt::match_fstype(&e, type) != 0)
            continue;
        char* own_data;
        size_t own_len;
        uint32_t own = kx::mnt::parse_mount_options(e.options, &own_data, &own_len);
        free(own_data);
        if (own & (kx::mnt::NOAUTO_FLAG | kx::mnt::SWAP_FLAG))
            continue;
        if (mount_one(e.device, e.dir, e.type, e.options, true) != 0)
            ++failed;
    }
    // The exit status keeps the count, but 256 failures must not read as 0.
    return failed > 255 ? 255 : failed;
}
