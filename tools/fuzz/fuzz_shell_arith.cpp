// Fuzz target for shell arithmetic: the input is an expression evaluated
// over a fixed set of variables (numbers, an expression, a self-reference,
// a read-only one), reset before every run.
// Run with ASAN_OPTIONS=detect_leaks=0, like every target of this tree.
#include "tools/fuzz/fuzz_shell.h"

namespace {
bool start()
{
    start_fuzz_shell();
    sh::set_variable("ro", "7", sh::var_readonly);
    return true;
}

void reset_variables()
{
    sh::set_variable("x", "5", 0);
    sh::set_variable("y", "x+1", 0);
    sh::set_variable("z", "z*2", 0);
    sh::set_variable("m", "-2147483648", 0);
    sh::set_variable("h", "0x7fffffff", 0);
    sh::set_variable("e", "", 0);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = start();
    (void)ready;
    std::string text(reinterpret_cast<const char*>(data), size);
    run_in_shell([&] {
        reset_variables();
        sh::arith_expand(text.c_str());
    });
    return 0;
}
