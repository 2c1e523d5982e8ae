// remove_file: removes one file or a whole tree.
#include "fileutils/fileutils.h"

#include <cerrno>

// Examines the path with lstat, so a symbolic link is itself removed and its target left alone. A
// non-directory is unlinked after at most one question. A directory needs FILEOP_RECURSIVE; its
// names are collected first, then this function calls itself for each child before the final
// rmdir. A declined question returns 0 just as success does, while a child's failure is kept as -1
// and its siblings are still tried.
int remove_file(const char* path, int flags)
{
    struct stat st;
    if (lstat(path, &st) < 0) {
        if (errno != ENOENT) {
            kx_perror_msg("cannot stat '%s'", path);
            return -1;
        }
        if (flags & FILEOP_FORCE)
            return 0;
        kx_perror_msg("cannot remove '%s'", path);
        return -1;
    }
    bool interactive = flags & FILEOP_INTERACTIVE;
    // Without -f, a file the user may not write is asked about at a terminal.
    bool doubtful = !(flags & FILEOP_FORCE) && isatty(STDIN_FILENO) && access(path, W_OK) < 0;

    if (!S_ISDIR(st.st_mode)) {
        // access follows symbolic links and so judges the target; a link is therefore asked about
        // only under FILEOP_INTERACTIVE.
        if ((interactive || (doubtful && !S_ISLNK(st.st_mode))) &&
            kx::ask_user("remove", path) != 1)
            return 0;
        if (unlink(path) < 0) {
            kx_perror_msg("cannot remove '%s'", path);
            return -1;
        }
        return 0;
    }

    if (!(flags & FILEOP_RECURSIVE)) {
        kx_error_msg("%s: is a directory", path);
        return -1;
    }
    if ((interactive || doubtful) && kx::ask_user("descend into directory", path) != 1)
        return 0;
    kx::dir_names names;
    switch (kx::read_dir_names(path, names)) {
    case kx::dir_read::open_failed:
        return -1;
    case kx::dir_read::read_failed:
        kx_simple_perror_msg(path);
        return -1;
    case kx::dir_read::close_failed:
        kx_perror_msg("cannot close '%s'", path);
        return -1;
    case kx::dir_read::ok:
        break;
    }
    int status = 0;
    for (const char* n = names.first(); n; n = names.next(n)) {
        char* sub = concat_path_file(path, n);
        if (remove_file(sub, flags) < 0)
            status = -1;
        free(sub);
    }
    if (interactive && kx::ask_user("remove directory", path) != 1)
        return status;
    // A child kept by a declined question leaves the directory non-empty, so rmdir fails and the
    // result becomes -1 although that child returned 0.
    if (rmdir(path) < 0) {
        kx_perror_msg("cannot remove '%s'", path);
        return -1;
    }
    return status;
}
