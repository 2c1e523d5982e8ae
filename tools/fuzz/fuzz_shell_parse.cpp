// Fuzz target for the shell's lexer and parser: the input is a script,
// parsed command by command with noexec on, so nothing runs. Aliases,
// here-documents, nested substitutions and every syntax error are reached.
// Run with ASAN_OPTIONS=detect_leaks=0, like every target of this tree.
#include "tools/fuzz/fuzz_shell.h"

namespace {
bool start()
{
    start_fuzz_shell();
    sh::optlist[sh::opt_noexec] = 1;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = start();
    (void)ready;
    std::string text(reinterpret_cast<const char*>(data), size);
    run_in_shell([&] { sh::evaluate_string(text.c_str(), 0); });
    sh::evaluation_skip = 0;
    return 0;
}
