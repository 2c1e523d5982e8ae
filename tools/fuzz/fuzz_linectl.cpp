// Fuzz target for linectl's command line: the input is split at NUL bytes
// into the arguments after "linectl". The program is compiled in here with
// its outside world replaced: the driver's command file is /dev/null, and
// the shell commands it would run (wan, cat) are only counted.
// Run with ASAN_OPTIONS=detect_leaks=0, like every target of this tree.
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {
int null_fd = -1;
size_t shell_commands;
} // namespace

int fuzz_system(const char* command)
{
    if (!command || strlen(command) >= 64)
        __builtin_trap(); // every shell command fits linectl's buffer
    ++shell_commands;
    return 0;
}

int fuzz_open(const char*, int, ...)
{
    return dup(null_fd);
}

ssize_t fuzz_write(int fd, const void* buf, size_t count)
{
    // The command file takes everything; the answers on 1 and 2 are dropped.
    return fd > 2 ? write(fd, buf, count) : ssize_t(count);
}

#define main linectl_main
#define system fuzz_system
#define open fuzz_open
#define write fuzz_write
#include "linetool/linectl.cpp"
#undef main
#undef system
#undef open
#undef write

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    null_fd = ::open("/dev/null", O_WRONLY);
    return null_fd < 0 ? 1 : 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    std::vector<char*> argv;
    static char name[] = "linectl";
    argv.push_back(name);
    for (size_t at = 0; at < size && argv.size() < 256;) {
        argv.push_back(&text[at]);
        at += strlen(&text[at]) + 1;
    }
    int argc = int(argv.size());
    argv.push_back(nullptr);
    int status = linectl_main(argc, argv.data());
    if (status != 0 && status != 1 && (status < 102 || status > 105))
        __builtin_trap();
    if (linectl_command_length >= sizeof linectl_command_buffer)
        __builtin_trap();
    return 0;
}
