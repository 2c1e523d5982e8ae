// Fuzz target for the shell's lexer and parser: the input is a script,
// parsed command by command with noexec on, so nothing runs. Aliases,
// here-documents, nested substitutions and every syntax error are reached.
// Run with ASAN_OPTIONS=detect_leaks=0, like every target of this tree.
#include "shell/shell.h"

#include <fcntl.h>

namespace {
bool start()
{
    sh::init_shell();
    sh::message_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    sh::optlist[sh::opt_noexec] = 1;
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = start();
    (void)ready;
    std::string text(reinterpret_cast<const char*>(data), size);
    sh::stack_mark mark;
    sh::set_stack_mark(&mark);
    try {
        sh::evaluate_string(text.c_str(), 0);
    } catch (const sh::shell_exception& e) {
        sh::recover_from_error(e.kind);
    }
    sh::pop_stack_mark(&mark);
    sh::evaluation_skip = 0;
    return 0;
}
