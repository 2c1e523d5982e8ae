// The cat applet: copies each file, or standard input, to standard output.
#include "fileutils/fileutils.h"

#include <cstring>
#include <fcntl.h>

int cat_main(int argc, char** argv)
{
    getopt32(argv, "u"); // unbuffered: every copy is unbuffered already
    static const char* const standard_input[] = {"-"};
    const char* const* names = argv + optind;
    const char* const* end = argv + argc;
    if (names == end) {
        names = standard_input;
        end = standard_input + 1;
    }
    int status = 0;
    for (; names != end; ++names) {
        int fd = strcmp(*names, "-") == 0 ? STDIN_FILENO : open_or_warn(*names, O_RDONLY);
        if (fd < 0) {
            status = 1;
            continue;
        }
        if (kx::copy_data(fd, STDOUT_FILENO, -1) < 0)
            status = 1;
        if (fd != STDIN_FILENO)
            close(fd);
    }
    return status;
}
