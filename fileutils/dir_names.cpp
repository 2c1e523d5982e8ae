// Reading a directory's names whole, before the caller descends into them.
#include "fileutils/fileutils.h"

#include <cerrno>
#include <cstring>

const char* kx::dir_names::next(const char* n) const
{
    n += strlen(n) + 1;
    return n < buf + len ? n : nullptr;
}

kx::dir_read kx::read_dir_names(const char* path, dir_names& out)
{
    DIR* dir = opendir(path);
    if (!dir)
        return dir_read::open_failed;
    for (;;) {
        errno = 0;
        struct dirent* e = readdir(dir);
        if (!e) {
            // A directory that fails half-way must not pass for a short
            // one: mv would then remove a source it had not copied whole.
            if (errno) {
                int err = errno;
                closedir(dir);
                errno = err;
                return dir_read::read_failed;
            }
            break;
        }
        const char* n = e->d_name;
        if (n[0] == '.' && (!n[1] || (n[1] == '.' && !n[2])))
            continue;
        size_t size = strlen(n) + 1;
        if (out.len + size > out.cap) {
            out.cap = (out.cap + size) * 2;
            out.buf = static_cast<char*>(xrealloc(out.buf, out.cap));
        }
        memcpy(out.buf + out.len, n, size);
        out.len += size;
    }
    return closedir(dir) == 0 ? dir_read::ok : dir_read::close_failed;
}
