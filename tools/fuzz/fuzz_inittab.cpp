// Fuzz target for init's inittab line parser: each input is one line as
// init reads it (newline removed, at most 255 characters).
// Run with ASAN_OPTIONS=detect_leaks=0, like every target of this tree.
#include "sysutils/init.h"

#include <cstddef>
#include <cstring>

namespace {
void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    char line[inittab_command_size];
    size_t len = size < sizeof line - 1 ? size : sizeof line - 1;
    memcpy(line, data, len);
    line[len] = '\0';
    inittab_line out;
    if (parse_inittab_line(line, &out) == inittab_parse::entry) {
        // Exactly one action bit; both fields terminated within their size.
        check(out.action && !(out.action & (out.action - 1)));
        check(memchr(out.terminal, '\0', sizeof out.terminal) != nullptr);
        check(memchr(out.command, '\0', sizeof out.command) != nullptr);
        check(out.command[0] != '\0');
        check(out.terminal[0] == '\0' || strncmp(out.terminal, "/dev/", 5) == 0);
        check(strlen(out.terminal) <= 31);
    }
    return 0;
}
