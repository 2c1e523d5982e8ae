// copy_file: copies, links or recreates one file or a whole tree.
#include "fileutils/fileutils.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/sysmacros.h>

namespace {
// The source directories being copied on the way down from the top: a
// directory met again below itself (through a followed link or a bind
// mount) is a loop, not more work.
struct ancestor {
    dev_t dev;
    ino_t ino;
    const ancestor* up;
};

bool same_file(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The overwrite step: 0 when the user declined, -1 when dest could not be
// removed (reported), 1 when it is gone and the caller may try again.
int confirm_and_unlink(const char* dest, int flags)
{
    if (flags & FILEOP_INTERACTIVE) {
        int answer = kx::ask_user("overwrite", dest);
        if (answer != 1)
            return answer; // a question nobody could see is no answer
    }
    if (unlink(dest) < 0) {
        kx_perror_msg("cannot remove '%s'", dest);
        return -1;
    }
    return 1;
}

// The mode a new file is created with. A set-id bit belongs to the source's
// owner: a plain copy, owned by whoever copies, must not carry it (a user's
// set-id file copied by root would become a set-id file of root's).
mode_t creation_mode(const struct stat& src, int flags)
{
    return (flags & FILEOP_PRESERVE) ? src.st_mode : src.st_mode & ~mode_t(S_ISUID | S_ISGID);
}

void cannot_preserve(const char* what, const char* dest)
{
    kx_perror_msg("cannot preserve %s of '%s'", what, dest);
}

int copy_one(const char* source, const char* dest, int flags, const ancestor* up);

// What a step did: failed before making anything (reported); finished (the
// user declined, or a link was made, which takes no preservation step); or
// made dest, whole or with a failure on the way (reported). Only a made dest
// goes on to the preservation step.
enum made : int { not_made = -1, finished = 0, made_whole = 1, made_partly = 2 };

made copy_directory(const char* source, const char* dest, int flags, const struct stat& src,
                   bool dest_exists, const struct stat& dst_in, const ancestor* up)
{
    if (!(flags & FILEOP_RECURSIVE)) {
        kx_error_msg("omitting directory '%s'", source);
        return not_made;
    }
    bool looped = is_in_ino_dev_hashtable(&src) != nullptr;
    for (const ancestor* a = up; a && !looped; a = a->up)
        looped = a->dev == src.st_dev && a->ino == src.st_ino;
    if (looped) {
        kx_error_msg("recursion detected, omitting directory '%s'", source);
        return not_made;
    }

    struct stat dst = dst_in;
    mode_t saved_umask = 0;
    if (dest_exists) {
        if (!S_ISDIR(dst.st_mode)) {
            kx_error_msg("target '%s' is not a directory", dest);
            return not_made;
        }
    } else {
        saved_umask = umask(0);
        mode_t mode = (flags & FILEOP_PRESERVE) ? src.st_mode : src.st_mode & ~saved_umask;
        // The owner must be able to fill it; the final mode comes after.
        int r = mkdir(dest, (mode | 0700) & 07777);
        int err = errno;
        umask(saved_umask);
        if (r < 0) {
            errno = err;
            kx_perror_msg("cannot create directory '%s'", dest);
            return not_made;
        }
        if (lstat(dest, &dst) < 0) {
            kx_perror_msg("cannot stat '%s'", dest);
            return not_made;
        }
    }
    // Reaching this directory again as a source means copying into itself.
    add_to_ino_dev_hashtable(&dst, nullptr);

    made result = made_whole;
    kx::dir_names names;
    kx::dir_read rd = kx::read_dir_names(source, names);
    if (rd == kx::dir_read::open_failed) {
        // Nothing was copied into it: it keeps the mode it was made with,
        // which lets its owner in, rather than the source's, which may shut
        // everybody out of an empty copy (a source at mode 0000).
        return made_partly;
    }
    if (rd != kx::dir_read::ok) {
        kx_simple_perror_msg(source);
        result = made_partly;
    }
    const ancestor me{src.st_dev, src.st_ino, up};
    for (const char* n = names.first(); n; n = names.next(n)) {
        char* from = concat_path_file(source, n);
        char* to = concat_path_file(dest, n);
        if (copy_one(from, to, flags, &me) < 0)
            result = made_partly;
        free(from);
        free(to);
    }
    if (!dest_exists && chmod(dest, src.st_mode & ~saved_umask & 07777) < 0) {
        cannot_preserve("permissions", dest);
        result = made_partly;
    }
    return result;
}

int make_link(const char* source, const char* dest, int flags)
{
    auto link_once = [&] { return (flags & FILEOP_SYMLINK) ? symlink(source, dest) : link(source, dest); };
    if (link_once() < 0) {
        // Only a name in the way is worth a question; anything else (a
        // missing directory, say) fails as it is.
        if (errno != EEXIST) {
            kx_perror_msg("cannot create link '%s'", dest);
            return -1;
        }
        int r = confirm_and_unlink(dest, flags);
        if (r <= 0)
            return r;
        if (link_once() < 0) {
            kx_perror_msg("cannot create link '%s'", dest);
            return -1;
        }
    }
    return 0;
}

made copy_regular(const char* source, const char* dest, int flags, const struct stat& src,
                 bool dest_exists, const struct stat& dst)
{
    kx::unique_fd in{open_or_warn(source, O_RDONLY)};
    if (!in)
        return not_made;
    // Without -R or -i an existing file is written in place (its inode
    // stays); otherwise the name must be free, and a symbolic link in its
    // place is never written through.
    bool in_place = dest_exists && !(flags & (FILEOP_RECURSIVE | FILEOP_INTERACTIVE)) && !S_ISLNK(dst.st_mode);
    mode_t mode = creation_mode(src, flags);
    int out = open(dest, O_WRONLY | O_CREAT | (in_place ? O_TRUNC : O_EXCL), mode);
    if (out < 0) {
        if (errno != EEXIST && !dest_exists) {
            kx_perror_msg("can't open '%s'", dest);
            return not_made;
        }
        int r = confirm_and_unlink(dest, flags);
        if (r <= 0)
            return made(r);
        out = open3_or_warn(dest, O_WRONLY | O_CREAT | O_EXCL, mode);
        if (out < 0)
            return not_made;
    }
    made result = made_whole;
    if (kx::copy_data(in.get(), out, S_ISREG(src.st_mode) ? src.st_size : -1) < 0)
        result = made_partly;
    // A full disk may show only here.
    if (close(out) < 0) {
        kx_perror_msg("cannot close '%s'", dest);
        result = made_partly;
    }
    return result;
}

made copy_special(const char* source, const char* dest, int flags, const struct stat& src, bool dest_exists)
{
    if (dest_exists) {
        errno = EEXIST;
        int r = confirm_and_unlink(dest, flags);
        if (r <= 0)
            return made(r);
    }
    if (S_ISCHR(src.st_mode) || S_ISBLK(src.st_mode) || S_ISFIFO(src.st_mode) || S_ISSOCK(src.st_mode)) {
        if (mknod(dest, creation_mode(src, flags), src.st_rdev) < 0) {
            kx_perror_msg("cannot create '%s'", dest);
            return not_made;
        }
        return made_whole;
    }
    if (S_ISLNK(src.st_mode)) {
        char* target = xmalloc_readlink_or_warn(source);
        // A link that cannot be read is not copied: mv must keep it.
        if (!target)
            return not_made;
        int r = symlink(target, dest);
        free(target);
        if (r < 0) {
            kx_perror_msg("cannot create symlink '%s'", dest);
            return not_made;
        }
        if ((flags & FILEOP_PRESERVE) && lchown(dest, src.st_uid, src.st_gid) < 0) {
            cannot_preserve("ownership", dest);
            return not_made;
        }
        return finished;
    }
    kx_error_msg("unrecognized file '%s' with mode %x", source, unsigned(src.st_mode));
    return not_made;
}

int preserve(const char* dest, const struct stat& src, int result)
{
    const struct timespec times[2] = {src.st_atim, src.st_mtim};
    if (utimensat(AT_FDCWD, dest, times, 0) < 0) {
        cannot_preserve("times", dest);
        result = -1;
    }
    mode_t mode = src.st_mode & 07777;
    if (chown(dest, src.st_uid, src.st_gid) < 0) {
        // Set-id bits for another owner would hand out rights never given.
        mode &= ~mode_t(S_ISUID | S_ISGID);
        cannot_preserve("ownership", dest);
        result = -1;
    }
    if (chmod(dest, mode) < 0) {
        cannot_preserve("permissions", dest);
        result = -1;
    }
    return result;
}

int copy_one(const char* source, const char* dest, int flags, const ancestor* up)
{
    struct stat src, dst {};
    int (*stat_fn)(const char*, struct stat*) = (flags & FILEOP_DEREFERENCE) ? stat : lstat;
    if (stat_fn(source, &src) < 0) {
        // A dangling link is linked like any other name.
        if (flags & (FILEOP_HARDLINK | FILEOP_SYMLINK))
            return make_link(source, dest, flags);
        kx_perror_msg("cannot stat '%s'", source);
        return -1;
    }
    bool dest_exists = true;
    if (lstat(dest, &dst) < 0) {
        if (errno != ENOENT) {
            kx_perror_msg("cannot stat '%s'", dest);
            return -1;
        }
        dest_exists = false;
    } else {
        // A link that leads to dest is dest too: removing dest to make the
        // link would destroy the only copy and leave a link to itself.
        struct stat target;
        if (same_file(src, dst) ||
            (S_ISLNK(src.st_mode) && stat(source, &target) == 0 && same_file(target, dst))) {
            kx_error_msg("'%s' and '%s' are the same file", source, dest);
            return -1;
        }
    }

    made m;
    if (S_ISDIR(src.st_mode))
        m = copy_directory(source, dest, flags, src, dest_exists, dst, up);
    else if (flags & (FILEOP_HARDLINK | FILEOP_SYMLINK))
        return make_link(source, dest, flags);
    else if (S_ISREG(src.st_mode) || (!(flags & FILEOP_RECURSIVE) && !S_ISLNK(src.st_mode)))
        m = copy_regular(source, dest, flags, src, dest_exists, dst); // without -R a device or FIFO is read
    else
        m = copy_special(source, dest, flags, src, dest_exists);
    if (m == not_made || m == finished)
        return m;
    int result = m == made_whole ? 0 : -1;
    if (flags & FILEOP_PRESERVE)
        result = preserve(dest, src, result);
    return result;
}
} // namespace

int kx::ask_user(const char* question, const char* path)
{
    char* q = xasprintf("%s: %s '%s'? ", applet_name, question, path);
    fflush(stdout);
    ssize_t n = full_write(STDERR_FILENO, q, strlen(q));
    free(q);
    if (n < 0)
        return -1;
    return kx_ask_confirmation();
}

int copy_file(const char* source, const char* dest, int flags)
{
    return copy_one(source, dest, flags, nullptr);
}
