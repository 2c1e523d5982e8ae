// The rm applet: removes files and, with -r, trees.
#include "fileutils/fileutils.h"

#include <cstring>

namespace {
// Translates the option bits into FILEOP flags and hands each operand to remove_file, going on
// after a failure and returning 1 at the end. The bits follow the letter order of the getopt32
// string, so both must change together.
enum : uint32_t { opt_f = 1u << 0, opt_i = 1u << 1, opt_R = 1u << 2, opt_r = 1u << 3 };
} // namespace

int rm_main(int argc, char** argv)
{
    // Has to be set before getopt32 runs: -f and -i clear each other, so the later one wins.
    opt_complementary = "f-i:i-f";
    uint32_t opts = getopt32(argv, "fiRr");
    int flags = 0;
    if (opts & opt_f)
        flags |= FILEOP_FORCE;
    if (opts & opt_i)
        flags |= FILEOP_INTERACTIVE;
    if (opts & (opt_R | opt_r))
        flags |= FILEOP_RECURSIVE;
    if (optind == argc) {
        if (opts & opt_f)
            return 0;
        kx_show_usage();
    }
    int status = 0;
    for (int i = optind; i < argc; ++i) {
        const char* base = kx_get_last_path_component_strip(argv[i]);
        if (strcmp(base, ".") == 0 || strcmp(base, "..") == 0) {
            kx_error_msg("cannot remove '.' or '..'");
            status = 1;
        } else if (remove_file(argv[i], flags) < 0) {
            status = 1;
        }
    }
    return status;
}
