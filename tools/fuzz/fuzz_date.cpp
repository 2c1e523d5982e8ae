// Fuzz target for date's texts: the first byte picks how the rest is read
// (-d alone, -d in UTC, or -D with a hint before the first NUL), then date
// shows the result as "+%s". No run sets the clock: no operand, no -s.
// Run with ASAN_OPTIONS=detect_leaks=0, like every target of this tree.
#include "core/libkx.h"
#include "tools/fuzz/fuzz_common.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

int date_main(int argc, char** argv);


extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The dates shown are of no interest; the parse is.
    if (!freopen("/dev/null", "w", stdout))
        abort();
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string hint;
    std::vector<std::string> args = {"date"};
    switch (data[0] % 3) {
    case 0:
        break;
    case 1:
        args.push_back("-u");
        break;
    default:
        hint = text.substr(0, text.find('\0'));
        text = text.find('\0') == std::string::npos ? "" : text.substr(text.find('\0') + 1);
        args.push_back("-D");
        args.push_back(hint);
        break;
    }
    text = text.c_str(); // an argument ends at its first NUL
    args.push_back("-d");
    args.push_back(text);
    args.push_back("+%s");
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    kx::reset_applet_state("date");
    run_quietly([&] {
        if (date_main(int(args.size()), argv.data()) != 0)
            __builtin_trap();
    });
    unsetenv("TZ");
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    return 0;
}
