// The chmod applet: applies a symbolic or octal mode to files and trees.
#include "fileutils/fileutils.h"

namespace {
enum : uint32_t { opt_R = 1u << 0 };

int change_mode(const char* path, struct stat* st, void* mode_text, int depth)
{
    struct stat target;
    if (depth == 0) {
        // A link named on the command line is followed.
        if (stat(path, &target) < 0) {
            kx_simple_perror_msg(path);
            return 0;
        }
        st = &target;
    } else if (S_ISLNK(st->st_mode)) {
        return 1; // links met in the tree are left alone
    }
    mode_t mode = st->st_mode;
    if (!kx_parse_mode(static_cast<const char*>(mode_text), &mode))
        kx_error_msg_and_die("invalid mode: %s", static_cast<const char*>(mode_text));
    if (chmod(path, mode) < 0) {
        kx_simple_perror_msg(path);
        return 0;
    }
    return 1;
}
} // namespace

int chmod_main(int argc, char** argv)
{
    // A mode such as "-w" would be taken for options: hide its '-' from the
    // option parser.
    char* mode_arg = nullptr;
    for (char** a = argv + 1; *a && (*a)[0] == '-'; ++a) {
        char second = (*a)[1];
        if (second && second != '-' && second != 'R') {
            mode_arg = *a;
            mode_arg[0] = 'a';
            break;
        }
    }
    opt_complementary = "-2";
    uint32_t opts = getopt32(argv, "R");
    if (mode_arg)
        mode_arg[0] = '-';

    char* mode_text = argv[optind];
    int status = 0;
    for (int i = optind + 1; i < argc; ++i)
        if (!recursive_action(argv[i], (opts & opt_R) ? unsigned(WALK_RECURSE) : 0u, change_mode, change_mode,
                              mode_text, 0))
            status = 1;
    return status;
}
