// kx_make_directory: mkdir and mkdir -p.
#include "fileutils/fileutils.h"

#include <cerrno>

int kx_make_directory(char* path, long mode, int flags)
{
    mode_t mask = umask(0);
    umask(mask);
    if (mode == -1)
        mode = 0777 & ~mask;
    else
        umask(mask & ~mode_t(0300)); // the parents must let us go on below them

    char* s = path;
    for (;;) {
        char c = '\0';
        if (flags & FILEOP_RECURSIVE) {
            // Cut after the next run of '/'; the prefix keeps its slashes.
            while (*s && *s != '/')
                s++;
            while (*s == '/')
                s++;
            c = *s;
            *s = '\0';
        }
        if (mkdir(path, 0777) < 0) {
            int err = errno;
            struct stat st;
            if (!(err == EEXIST && (flags & FILEOP_RECURSIVE) && stat(path, &st) == 0 && S_ISDIR(st.st_mode))) {
                umask(mask);
                errno = err;
                kx_perror_msg("cannot %s directory '%s'", "create", path);
                if (c)
                    *s = c;
                return -1;
            }
            if (!c) {
                umask(mask); // an existing directory keeps its mode
                return 0;
            }
        }
        if (!c)
            break;
        *s = c;
    }
    umask(mask);
    if (chmod(path, mode_t(mode)) < 0) {
        kx_perror_msg("cannot %s directory '%s'", "set permissions of", path);
        return -1;
    }
    return 0;
}
