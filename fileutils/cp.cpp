// The cp applet: copies files and trees, or links them.
#include "fileutils/fileutils.h"

namespace {
// Bit i is the i-th letter of "pdRfilsarPHL"; the low seven are the
// FILEOP_* flags, -d standing for "do not dereference".
enum : uint32_t { opt_d = 1u << 1, opt_f = 1u << 3 };
} // namespace

int cp_main(int argc, char** argv)
{
    opt_complementary = "-2:l--s:s--l:Pd:rRd:Rd:apdR";
    uint32_t opts = getopt32(argv, "pdRfilsarPHL");
    int flags = int(opts & 0x7f) ^ FILEOP_DEREFERENCE;
    // Existing files are asked about unless -f is given.
    if (!(opts & opt_f))
        flags |= FILEOP_INTERACTIVE;

    char** sources = argv + optind;
    int count = argc - optind - 1;
    const char* last = argv[argc - 1];
    if (count == 1) {
        struct stat st;
        int source_kind = cp_mv_stat2(sources[0], &st, (flags & FILEOP_DEREFERENCE) ? stat : lstat);
        if (source_kind < 0)
            return 1;
        int dest_kind = cp_mv_stat(last, &st);
        if (dest_kind < 0)
            return 1;
        if ((source_kind != 3 && dest_kind != 3) ||
            ((flags & FILEOP_RECURSIVE) && source_kind == 3 && dest_kind == 0))
            return copy_file(sources[0], last, flags) < 0;
    }
    int status = 0;
    for (int i = 0; i < count; ++i) {
        char* dest = concat_path_file(last, kx_get_last_path_component_strip(sources[i]));
        if (copy_file(sources[i], dest, flags) < 0)
            status = 1;
        free(dest);
    }
    return status;
}
