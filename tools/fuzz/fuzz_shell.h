// What the shell's fuzz targets share: the shell started once with its
// messages going nowhere, and a run that ends as the shell ends a command
// that failed.
#pragma once

#include "shell/shell.h"

#include <fcntl.h>

// Starts the shell with its messages sent to /dev/null; true, for the
// static that makes it happen once.
inline bool start_fuzz_shell()
{
    sh::init_shell();
    sh::message_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    return true;
}

// Runs body() within a stack mark, recovering from a shell error as the
// shell does and releasing what the run allocated.
template <class Body> void run_in_shell(Body body)
{
    sh::stack_mark mark;
    sh::set_stack_mark(&mark);
    try {
        body();
    } catch (const sh::shell_exception& e) {
        sh::recover_from_error(e.kind);
    }
    sh::pop_stack_mark(&mark);
}
