// The table of (device, inode) pairs this process has made, and the small
// status questions the copy and move applets ask.
#include "fileutils/fileutils.h"

#include <cerrno>
#include <cstring>

namespace {
// Remembers files by inode and device in a chained hash table, so that a later lookup of the same
// pair yields the name stored with it. Entries are not removed, so a returned name stays valid
// while the process runs. The status helpers at the end don't touch the table.
struct ino_dev_entry {
    ino_dev_entry* next;
    ino_t ino;
    dev_t dev;
    char name[1]; // NUL-terminated, allocated to its length
};

inline constexpr unsigned hash_size = 311;
ino_dev_entry** ino_dev_table; // created on the first insertion, never freed
} // namespace

char* is_in_ino_dev_hashtable(const struct stat* st)
{
    if (!ino_dev_table)
        return nullptr;
    for (ino_dev_entry* e = ino_dev_table[st->st_ino % hash_size]; e; e = e->next)
        if (e->ino == st->st_ino && e->dev == st->st_dev)
            return e->name;
    return nullptr;
}

void add_to_ino_dev_hashtable(const struct stat* st, const char* name)
{
    if (!name)
        name = "";
    if (!ino_dev_table)
        ino_dev_table = static_cast<ino_dev_entry**>(xzalloc(hash_size * sizeof *ino_dev_table));
    size_t len = strlen(name);
    auto* e = static_cast<ino_dev_entry*>(xmalloc(offsetof(ino_dev_entry, name) + len + 1));
    e->ino = st->st_ino;
    e->dev = st->st_dev;
    memcpy(e->name, name, len + 1);
    // Taken by reference so that the new entry becomes the front of its chain; a pair added twice
    // keeps both entries, and a lookup finds the newer name.
    ino_dev_entry*& head = ino_dev_table[st->st_ino % hash_size];
    e->next = head;
    head = e;
}

bool is_directory(const char* path, bool follow_links, struct stat* st)
{
    struct stat local;
    if (!st)
        st = &local;
    int r = follow_links ? stat(path, st) : lstat(path, st);
    return r == 0 && S_ISDIR(st->st_mode);
}

int cp_mv_stat2(const char* path, struct stat* st, int (*stat_fn)(const char*, struct stat*))
{
    if (stat_fn(path, st) < 0) {
        if (errno == ENOENT)
            return 0;
        kx_perror_msg("cannot stat '%s'", path);
        return -1;
    }
    return S_ISDIR(st->st_mode) ? 3 : 1;
}

// Since stat follows links, a dangling symbolic link gives ENOENT and counts as 0, not existing.
int cp_mv_stat(const char* path, struct stat* st) { return cp_mv_stat2(path, st, stat); }
