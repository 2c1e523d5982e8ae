// The mkdir applet: creates directories, with their parents under -p.
#include "fileutils/fileutils.h"

namespace {
// Creates each operand in turn through kx_make_directory; a failure makes the exit status 1, but
// the remaining operands are still tried.
enum : uint32_t { opt_m = 1u << 0, opt_p = 1u << 1 };
} // namespace

int mkdir_main(int argc, char** argv)
{
    char* mode_text = nullptr;
    uint32_t opts = getopt32(argv, "m:p", &mode_text);
    long mode = -1;
    if (opts & opt_m) {
        mode_t m = 0777;
        // Checked before the loop, so a bad mode ends the applet with nothing created.
        if (!kx_parse_mode(mode_text, &m))
            kx_error_msg_and_die("invalid mode '%s'", mode_text);
        mode = long(m);
    }
    if (optind == argc)
        kx_show_usage();
    int status = 0;
    for (int i = optind; i < argc; ++i)
        if (kx_make_directory(argv[i], mode, (opts & opt_p) ? FILEOP_RECURSIVE : 0) < 0)
            status = 1;
    return status;
}
