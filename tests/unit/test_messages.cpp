// The message functions: one line "applet: text[: error text]" on standard
// error, written after any buffered normal output.
#include "core/libkx.h"

#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// Compares the message functions' output byte for byte. The ordinary tests set errno, capture a
// stream around one call and compare the text, while the fatal paths run in death-test children
// and are matched by exit status and pattern. The tests share the globals applet_name, logmode and
// msg_eol, so a test that changes one in the parent process puts it back; named_applet does so for
// the name at scope end.
struct named_applet {
    named_applet(const char* name) { applet_name = name; }
    ~named_applet() { applet_name = "kaltrop"; }
};

TEST(Messages, LineShapes)
{
    named_applet cp{"cp"};
    struct {
        // The errno in force at the call. kx_error_msg ignores it, and with 0 kx_perror_msg drops
        // the ": error text" part.
        int err;
        void (*emit)();
        const char* line;
    } cases[] = {
        {ENOENT, [] { kx_error_msg("can't open '%s'", "x"); }, "cp: can't open 'x'\n"},
        {ENOENT, [] { kx_perror_msg("can't open '%s'", "x"); },
         "cp: can't open 'x': No such file or directory\n"},
        {0, [] { kx_perror_msg("can't open '%s'", "x"); }, "cp: can't open 'x'\n"},
        // The format "%s" is not empty, so an empty text still gets its ": ".
        {ENOENT, [] { kx_simple_perror_msg(""); }, "cp: : No such file or directory\n"},
        {EACCES, [] { kx_simple_perror_msg("f"); }, "cp: f: Permission denied\n"},
    };
    for (const auto& c : cases) {
        CaptureStderr();
        // Set after CaptureStderr, whose file calls may change errno.
        errno = c.err;
        c.emit();
        EXPECT_EQ(GetCapturedStderr(), c.line);
    }
}

TEST(Messages, SilentWhenLogmodeIsZero)
{
    logmode = LOGMODE_NONE;
    CaptureStderr();
    kx_error_msg("x");
    EXPECT_EQ(GetCapturedStderr(), "");
    logmode = LOGMODE_STDIO;
}

TEST(Messages, InfoGoesToStandardOutputWithoutPrefix)
{
    testing::internal::CaptureStdout();
    // The newline comes from the function, not from the format.
    kx_info_msg("hop %d", 3);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "hop 3\n");
}

TEST(Messages, SignalContextLines)
{
    named_applet init{"init"};
    // Longer than one line can hold: "init: " takes 6 characters, 255 - 6 = 249 of the 400 x's
    // follow, and the newline makes 256 bytes.
    std::string long_text(400, 'x');
    struct {
        // The long text comes in as a parameter because a lambda that captures does not convert to
        // a function pointer.
        void (*emit)(const std::string&);
        std::string line;
    } cases[] = {
        {[](const std::string&) { kx_sig_error_msg("can't run '/etc/rc'"); },
         "init: can't run '/etc/rc'\n"},
        {[](const std::string&) { kx_sig_error_msg2("can't run '", "/bin/x'"); },
         "init: can't run '/bin/x'\n"},
        {[](const std::string&) { kx_sig_error_msg_num("signal ", 15); }, "init: signal 15\n"},
        {[](const std::string&) { kx_sig_error_msg_num("n ", -2147483647L - 1); },
         "init: n -2147483648\n"},
        {[](const std::string&) { kx_sig_error_msg_num("", 0); }, "init: 0\n"},
        // Cut to the stack buffer, the end of line kept.
        {[](const std::string& t) { kx_sig_error_msg(t.c_str()); },
         "init: " + std::string(255 - 6, 'x') + "\n"},
    };
    for (const auto& c : cases) {
        CaptureStderr();
        errno = EAGAIN;
        c.emit(long_text);
        // Compared before GetCapturedStderr, whose own file calls may change errno.
        EXPECT_EQ(errno, EAGAIN); // preserved for the interrupted code
        EXPECT_EQ(GetCapturedStderr(), c.line);
    }
    msg_eol = "\r\n";
    CaptureStderr();
    kx_sig_error_msg("x");
    EXPECT_EQ(GetCapturedStderr(), "init: x\r\n");
    msg_eol = "\n";
    logmode = LOGMODE_NONE;
    CaptureStderr();
    kx_sig_error_msg("x");
    EXPECT_EQ(GetCapturedStderr(), "");
    logmode = LOGMODE_STDIO;
}

TEST(MessagesDeath, FatalPaths)
{
    named_applet cp{"cp"};
    EXPECT_EXIT(
        {
            errno = ENOENT;
            kx_perror_nomsg_and_die();
        },
        testing::ExitedWithCode(1), "^cp: No such file or directory\n$");
    // The exit status is taken from xfunc_error_retval. It is set in the child only, so the next
    // case ends with 1 again.
    EXPECT_EXIT(
        {
            xfunc_error_retval = 243;
            kx_error_msg_and_die("bad %s", "thing");
        },
        testing::ExitedWithCode(243), "^cp: bad thing\n$");
    EXPECT_EXIT(
        {
            errno = 0;
            kx_perror_msg_and_die("lone");
        },
        testing::ExitedWithCode(1), "^cp: lone\n$");
}

// "normal" may still sit in the stdio buffer when the fatal call starts, so it comes first only if
// that call flushes stdout before it writes its own line. No named_applet is in scope, hence the
// "kaltrop" prefix.
TEST(MessagesDeath, BufferedOutputComesFirst)
{
    // Both streams go to one pipe; the normal output must precede the error.
    EXPECT_EXIT(
        {
            dup2(STDERR_FILENO, STDOUT_FILENO);
            fputs("normal\n", stdout);
            kx_error_msg_and_die("failed");
        },
        testing::ExitedWithCode(1), "^normal\nkaltrop: failed\n$");
}

} // namespace
