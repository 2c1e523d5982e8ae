// recursive_action: the tree walker of chmod -R and chown -R.
#include "fileutils/fileutils.h"

namespace {
// The directories on the way down, to stop a walk that follows links from
// going round a loop.
struct ancestor {
    dev_t dev;
    ino_t ino;
    const ancestor* up;
};

int walk(const char* path, unsigned flags, walk_action file_action, walk_action dir_action,
         void* user_data, int depth, const ancestor* up)
{
    struct stat st;
    // WALK_FOLLOW_TOP_LINK acts only at depth 0, so a walk started with another depth does not
    // follow its top link through it.
    bool follow = (flags & WALK_FOLLOW_LINKS) || (depth == 0 && (flags & WALK_FOLLOW_TOP_LINK));
    if ((follow ? stat(path, &st) : lstat(path, &st)) < 0) {
        kx_simple_perror_msg(path);
        return 0;
    }
    if (!S_ISDIR(st.st_mode))
        return file_action ? file_action(path, &st, user_data, depth) : 1;
    if (!(flags & WALK_RECURSE))
        return dir_action ? dir_action(path, &st, user_data, depth) : 1;
    // Only a directory above this one counts as a loop: two sibling links to the same directory
    // are both walked, while a link back up to an ancestor stops here.
    for (const ancestor* a = up; a; a = a->up)
        if (a->dev == st.st_dev && a->ino == st.st_ino) {
            kx_error_msg("recursion detected, omitting directory '%s'", path);
            return 0;
        }

    if (!(flags & WALK_DEPTH_FIRST) && dir_action) {
        int r = dir_action(path, &st, user_data, depth);
        if (r == 0) {
            kx_simple_perror_msg(path);
            return 0;
        }
        // Skipped contents count as success.
        if (r == 2)
            return 1;
    }
    kx::dir_names names;
    kx::dir_read rd = kx::read_dir_names(path, names);
    if (rd == kx::dir_read::open_failed) {
        kx_simple_perror_msg(path);
        return 0;
    }
    // After a read or close failure the names already gathered are still walked, but the result
    // stays 0.
    int status = 1;
    if (rd != kx::dir_read::ok) {
        kx_simple_perror_msg(path);
        status = 0;
    }
    // Lives in this call's frame, which outlasts the calls below that point to it, so the chain
    // needs no allocation.
    const ancestor me{st.st_dev, st.st_ino, up};
    for (const char* n = names.first(); n; n = names.next(n)) {
        char* sub = concat_path_file(path, n);
        if (!walk(sub, flags, file_action, dir_action, user_data, depth + 1, &me))
            status = 0;
        free(sub);
    }
    // Runs even when something below failed; the contents are already done, so a return of 2 is
    // plain success here.
    if ((flags & WALK_DEPTH_FIRST) && dir_action && !dir_action(path, &st, user_data, depth)) {
        kx_simple_perror_msg(path);
        return 0;
    }
    return status;
}
} // namespace

int recursive_action(const char* path, unsigned flags, walk_action file_action, walk_action dir_action,
                     void* user_data, int depth)
{
    return walk(path, flags, file_action, dir_action, user_data, depth, nullptr);
}
