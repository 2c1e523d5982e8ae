// The mv applet: renames files, and copies and removes them across file
// systems.
#include "fileutils/fileutils.h"

#include <cerrno>

namespace {
enum : uint32_t { opt_f = 1u << 0, opt_i = 1u << 1 };

// Moves source to dest; dest_kind is cp_mv_stat's answer for dest. 0 or 1.
int move_one(const char* source, const char* dest, int dest_kind, uint32_t opts)
{
    if (dest_kind > 0 && !(opts & opt_f) &&
        ((opts & opt_i) || (access(dest, W_OK) < 0 && isatty(STDIN_FILENO)))) {
        // The question names the applet as mv whatever it was started as.
        const char* saved = applet_name;
        applet_name = "mv";
        int answer = kx::ask_user("overwrite", dest);
        applet_name = saved;
        if (answer < 0)
            return 1;
        if (answer == 0)
            return 0;
    }
    if (rename(source, dest) == 0)
        return 0;
    struct stat src;
    if (errno != EXDEV || lstat(source, &src) < 0) {
        kx_perror_msg("cannot rename '%s'", source);
        return 1;
    }
    if (dest_kind > 0) {
        bool dest_is_dir = dest_kind == 3;
        if (dest_is_dir != S_ISDIR(src.st_mode)) {
            kx_error_msg("cannot overwrite %sdirectory with %sdirectory", dest_is_dir ? "" : "non-",
                         dest_is_dir ? "non-" : "");
            return 1;
        }
        if (unlink(dest) < 0) {
            kx_perror_msg("cannot remove '%s'", dest);
            return 1;
        }
    }
    // The source goes only when its copy is whole.
    if (copy_file(source, dest, FILEOP_PRESERVE | FILEOP_RECURSIVE) < 0 ||
        remove_file(source, FILEOP_RECURSIVE | FILEOP_FORCE) < 0)
        return 1;
    return 0;
}
} // namespace

int mv_main(int argc, char** argv)
{
    opt_complementary = "-2:f-i:i-f";
    uint32_t opts = getopt32(argv, "fi");
    if (!(opts & opt_f))
        opts |= opt_i;

    char** sources = argv + optind;
    int count = argc - optind - 1;
    const char* last = argv[argc - 1];
    struct stat st;
    if (count == 1) {
        int kind = cp_mv_stat(last, &st);
        if (kind < 0)
            return 1;
        if (kind != 3)
            return move_one(sources[0], last, kind, opts);
    }
    int status = 0;
    for (int i = 0; i < count; ++i) {
        char* dest = concat_path_file(last, kx_get_last_path_component_strip(sources[i]));
        int kind = cp_mv_stat(dest, &st);
        if (kind < 0 || move_one(sources[i], dest, kind, opts))
            status = 1;
        free(dest);
    }
    return status;
}
