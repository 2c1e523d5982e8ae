// Fuzz target for test's expressions: the first byte picks the name it runs
// under (test, [ or [[), the rest is split at NUL bytes into its arguments.
// File tests only look (stat, lstat, isatty); nothing is changed.
// Run with ASAN_OPTIONS=detect_leaks=0, like every target of this tree.
#include "core/libkx.h"
#include "tools/fuzz/fuzz_common.h"

#include <cstdlib>
#include <cstring>
#include <vector>

int test_main(int argc, char** argv);


extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    static const char* const names[] = {"test", "[", "[["};
    // A copy the arguments point into, each ended by a NUL.
    std::vector<char> text(data + 1, data + size);
    text.push_back('\0');
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(names[data[0] % 3]));
    for (size_t at = 0; at < text.size() - 1 && argv.size() < 4096;) {
        argv.push_back(&text[at]);
        at += strlen(&text[at]) + 1;
    }
    int argc = int(argv.size());
    argv.push_back(nullptr);

    kx::reset_applet_state(argv[0]);
    run_quietly([&] {
        int status = test_main(argc, argv.data());
        if (status < 0 || status > 2)
            __builtin_trap();
    });
    return 0;
}
