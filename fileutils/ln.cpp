// The ln applet: makes hard or symbolic links.
#include "fileutils/fileutils.h"

#include <cerrno>
#include <cstring>

namespace {
enum : uint32_t { opt_s = 1u << 0, opt_f = 1u << 1, opt_n = 1u << 2, opt_b = 1u << 3, opt_S = 1u << 4 };

// The last component of a copy of path, trailing slashes removed; the copy
// is the caller's to free through *copy.
const char* last_component(const char* path, char** copy)
{
    *copy = xstrdup(path);
    return kx_get_last_path_component_strip(*copy);
}

// True when a and b are one name of a file: the same last component in the
// same directory.
bool same_name(const char* a, const char* b)
{
    char* copy_a = xstrdup(a);
    char* copy_b = xstrdup(b);
    char* base_a = kx_get_last_path_component_strip(copy_a);
    char* base_b = kx_get_last_path_component_strip(copy_b);
    bool same = strcmp(base_a, base_b) == 0;
    if (same) {
        // What is left before the last component is its directory.
        *base_a = '\0';
        *base_b = '\0';
        struct stat dir_a, dir_b;
        same = stat(*copy_a ? copy_a : ".", &dir_a) == 0 && stat(*copy_b ? copy_b : ".", &dir_b) == 0
               && dir_a.st_dev == dir_b.st_dev && dir_a.st_ino == dir_b.st_ino;
    }
    free(copy_a);
    free(copy_b);
    return same;
}

// Links target under link_name; 0 or 1.
int link_one(const char* target, const char* link_name, uint32_t opts, const char* suffix)
{
    char* target_copy = nullptr;
    char* in_dir = nullptr;
    auto cleanup = kx::scope_exit([&] {
        free(target_copy);
        free(in_dir);
    });
    if (is_directory(link_name, !(opts & opt_n), nullptr))
        link_name = in_dir = concat_path_file(link_name, last_component(target, &target_copy));

    struct stat st;
    if (!(opts & opt_s) && stat(target, &st) < 0 && lstat(target, &st) < 0) {
        kx_simple_perror_msg(target);
        return 1;
    }
    if (opts & opt_b) {
        char* backup = xasprintf("%s%s", link_name, suffix);
        int r = rename(link_name, backup);
        free(backup);
        if (r < 0 && errno != ENOENT) {
            kx_simple_perror_msg(link_name);
            return 1;
        }
        unlink(link_name);
    } else if (opts & opt_f) {
        // Removing the name a link is to be made from would lose the file
        // and then fail, or leave a symbolic link to itself. Another name of
        // the same file is no such loss: the file keeps the target's name.
        struct stat old;
        bool known = !(opts & opt_s) || stat(target, &st) == 0;
        if (known && lstat(link_name, &old) == 0 && st.st_dev == old.st_dev &&
            st.st_ino == old.st_ino && (st.st_nlink == 1 || same_name(target, link_name))) {
            kx_error_msg("'%s' and '%s' are the same file", target, link_name);
            return 1;
        }
        unlink(link_name);
    }
    if (((opts & opt_s) ? symlink(target, link_name) : link(target, link_name)) < 0) {
        kx_simple_perror_msg(link_name);
        return 1;
    }
    return 0;
}
} // namespace

int ln_main(int argc, char** argv)
{
    const char* suffix = "~";
    uint32_t opts = getopt32(argv, "sfnbS:", &suffix);
    // An empty suffix names the link itself: the "backup" would be the file
    // renamed onto itself and then removed.
    if (!*suffix)
        suffix = "~";
    int count = argc - optind;
    if (count == 0)
        kx_show_usage();
    char** targets = argv + optind;
    if (count == 1) {
        // ln TARGET: the link goes into the current directory.
        char* copy;
        const char* name = last_component(targets[0], &copy);
        int status = link_one(targets[0], name, opts, suffix);
        free(copy);
        return status;
    }
    int status = 0;
    for (int i = 0; i < count - 1; ++i)
        status |= link_one(targets[i], targets[count - 1], opts, suffix);
    return status;
}
