// The file engine: copying, linking and removing files and whole trees, the
// tree walker, the directory creator and the table of (device, inode) pairs
// already made. The file applets are front ends on it, and ping and
// traceroute copy and remove their /var files through it.
//
// None of these functions exits: each reports its failures in the standard
// form and returns them.
#pragma once

#include "core/libkx.h"

#include <cstdlib>

// Operation flags of copy_file and remove_file.
enum : int {
    FILEOP_PRESERVE = 0x01,    // keep times, owner and full mode of the source
    FILEOP_DEREFERENCE = 0x02, // follow a symbolic link given as source
    FILEOP_RECURSIVE = 0x04,   // descend into directories
    FILEOP_FORCE = 0x08,       // remove_file: no questions, a missing file is no error
    FILEOP_INTERACTIVE = 0x10, // ask before overwriting or removing
    FILEOP_HARDLINK = 0x20,    // copy_file makes hard links instead of copies
    FILEOP_SYMLINK = 0x40,     // copy_file makes symbolic links instead of copies
};

// Flags of recursive_action.
enum : unsigned {
    WALK_RECURSE = 1,         // descend into directories
    WALK_FOLLOW_LINKS = 2,    // follow symbolic links at every level
    WALK_FOLLOW_TOP_LINK = 4, // follow a symbolic link given as the starting point
    WALK_DEPTH_FIRST = 8,     // directory action after the directory's contents
};

// An action of recursive_action: 0 for failure, 1 for success; a directory
// action may return 2 to skip the directory's contents.
using walk_action = int (*)(const char* path, struct stat* st, void* user_data, int depth);

// Copies (or links) one file or tree. 0 when the copy was made or the user
// declined an overwrite; -1 after reporting any failure, a failure to keep
// times, owner or mode included. A partial target stays as it is.
int copy_file(const char* source, const char* dest, int flags);
// Removes one file or tree. 0 on success or when the user declined; -1 after
// reporting a failure.
int remove_file(const char* path, int flags);
// Walks the tree at path and calls file_action for each non-directory and
// dir_action for each directory (a null action succeeds). 1 when every call
// succeeded, 0 otherwise; failures to read the tree are reported.
int recursive_action(const char* path, unsigned flags, walk_action file_action,
                     walk_action dir_action, void* user_data, int depth);

// The name recorded for st's (device, inode) pair, or null.
char* is_in_ino_dev_hashtable(const struct stat* st);
// Records st's (device, inode) pair with a copy of name (null: empty text).
void add_to_ino_dev_hashtable(const struct stat* st, const char* name);

// True when path is a directory (stat with follow_links, else lstat); st, when
// given, receives the status record. Prints nothing.
bool is_directory(const char* path, bool follow_links, struct stat* st);
// Creates a directory, with its parents under FILEOP_RECURSIVE; mode -1 takes
// the umask's. 0, or -1 after reporting "cannot create directory".
int kx_make_directory(char* path, long mode, int flags);
// 3 for a directory, 1 for another existing file, 0 when path does not exist,
// -1 after reporting "cannot stat '%s'".
int cp_mv_stat2(const char* path, struct stat* st, int (*stat_fn)(const char*, struct stat*));
int cp_mv_stat(const char* path, struct stat* st);

// mknod's -m: the mode (0666 unless -m MODE parses; then the umask is 0).
mode_t getopt_mk_fifo_nod(int argc, char** argv);

namespace kx {
// Writes "applet: QUESTION 'PATH'? " to standard error in one write and
// reads the answer from standard input: 1 for yes, 0 for no or end of
// input, -1 when the question could not be written.
int ask_user(const char* question, const char* path);

// Copies from `from` to `to` until end of file, in large blocks and through
// copy_file_range or sendfile where both ends allow it. size_hint is the
// source's size from its status record, or -1 when the caller has none.
// Reports "read error" or "write error" with the error text as
// kx_copyfd_eof does; returns the bytes copied or -1.
off_t copy_data(int from, int to, off_t size_hint);

// The names in a directory, "." and ".." left out, read whole before the
// caller descends, so a deep tree holds no open directory per level.
struct dir_names {
    char* buf = nullptr;
    size_t len = 0;
    size_t cap = 0;
    dir_names() = default;
    dir_names(const dir_names&) = delete;
    dir_names& operator=(const dir_names&) = delete;
    ~dir_names() { free(buf); }
    // Iteration: for (const char* n = first(); n; n = next(n)).
    const char* first() const { return len ? buf : nullptr; }
    const char* next(const char* n) const;
};
enum class dir_read : uint8_t { ok, open_failed, read_failed, close_failed };
// Reads the names of directory path into out; errno tells why it failed.
dir_read read_dir_names(const char* path, dir_names& out);
} // namespace kx
