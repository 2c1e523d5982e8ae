// The echo applet: prints its arguments, decoding backslash escapes.
#include "core/libkx.h"

#include <cstdio>

namespace {
bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Flushes what was printed; -1 when any of it could not be written.
int finish()
{
    int flushed = fflush(stdout);
    return flushed != 0 || ferror(stdout) ? -1 : 0;
}
} // namespace

int echo_main(int, char** argv)
{
    // A closed standard output: print nothing and fail.
    if (dup2(1, 1) != 1)
        return -1;

    for (char** arg = argv + 1; *arg; ++arg) {
        if (arg != argv + 1)
            putchar(' ');
        const char* p = *arg;
        while (char c = *p++) {
            if (c != '\\') {
                putchar(c);
                continue;
            }
            if (*p == 'c')
                return finish(); // ends all output, the newline too
            if (*p >= '1' && *p <= '7') {
                putchar('\\'); // the digit follows as ordinary text
                continue;
            }
            if (*p == '0' && is_octal(p[1]))
                ++p; // "\0NNN": up to three octal digits after the 0
            putchar(kx_process_escape_sequence(&p));
        }
    }
    putchar('\n');
    return finish();
}
