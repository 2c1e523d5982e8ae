// What the shell relies on to run library code and applet entries in its own
// process: the reset of the process-wide settings, unwinding out of fatal
// paths through kx::die_hook, the EINTR hook and the exit path's check of
// standard output.
#include "core/libkx.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/time.h>
#include <vector>

int date_main(int argc, char** argv);
int echo_main(int argc, char** argv);
int kill_main(int argc, char** argv);
int sleep_main(int argc, char** argv);
int test_main(int argc, char** argv);

// xmalloc's failure is asked for on purpose below: the sanitizer build must
// hand back null rather than report it.
extern "C" const char* __asan_default_options() { return "allocator_may_return_null=1"; }

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

struct fatal_exit {}; // what the shell's hook would throw

[[noreturn]] void throw_fatal() { throw fatal_exit{}; }

// An argument vector of writable copies, as the kernel gives one.
struct args {
    std::vector<std::string> texts;
    std::vector<char*> ptrs;
    args(std::initializer_list<const char*> list) : texts(list.begin(), list.end()) { point(); }
    args(const args& o) : texts(o.texts) { point(); }
    void point()
    {
        for (std::string& t : texts)
            ptrs.push_back(t.data());
        ptrs.push_back(nullptr);
    }
    int argc() const { return int(texts.size()); }
    char** argv() { return ptrs.data(); }
};

// Runs an entry as the shell runs a built-in: settings reset, fatal paths
// thrown back here. Returns the status (-1000 for a fatal path) and what it
// wrote to standard output.
struct outcome {
    int status;
    std::string out;
    bool operator==(const outcome&) const = default;
};

outcome run_entry(int (*entry)(int, char**), args a)
{
    kx::reset_applet_state(a.texts[0].c_str());
    kx::die_hook = throw_fatal;
    CaptureStdout();
    int status;
    try {
        status = entry(a.argc(), a.argv());
    } catch (const fatal_exit&) {
        status = -1000;
    }
    fflush(stdout);
    kx::die_hook = nullptr;
    return {status, GetCapturedStdout()};
}

bool fd_is_open(int fd) { return fcntl(fd, F_GETFD) != -1; }

struct restore_globals {
    ~restore_globals() { kx::reset_applet_state("kaltrop"); }
};

TEST(Reentry, ResetClearsWhatAnEntryLeavesBehind)
{
    restore_globals restore;
    applet_name = "x";
    xfunc_error_retval = 243;
    logmode = LOGMODE_NONE;
    msg_eol = "\r\n";
    die_sleep = 5;
    option_mask32 = 7;
    opt_complementary = "a--b";
    static int block;
    ptr_to_globals = &block;
    kx_common_bufsiz1[0] = 'x';
    kx_common_bufsiz1[kx_common_bufsiz - 1] = 'y';
    // A scan stopped inside the cluster "-ab": a fresh scan must not go on
    // with its "b".
    args first{"x", "-ab", "op"};
    optind = 0;
    ASSERT_EQ(getopt(first.argc(), first.argv(), "ab"), 'a');
    clearerr(stdout);
    int null_fd = open("/dev/null", O_RDONLY);
    int saved_out = dup(STDOUT_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    fputs("x", stdout);
    fflush(stdout); // fails: /dev/null was opened read-only
    EXPECT_TRUE(ferror(stdout));

    kx::reset_applet_state("kill");

    dup2(saved_out, STDOUT_FILENO);
    close(saved_out);
    close(null_fd);
    EXPECT_STREQ(applet_name, "kill");
    EXPECT_EQ(xfunc_error_retval, 1);
    EXPECT_EQ(logmode, LOGMODE_STDIO);
    EXPECT_STREQ(msg_eol, "\n");
    EXPECT_EQ(die_sleep, 0);
    EXPECT_EQ(option_mask32, 0u);
    EXPECT_EQ(opt_complementary, nullptr);
    EXPECT_EQ(ptr_to_globals, nullptr);
    EXPECT_EQ(kx_common_bufsiz1[0], '\0');
    EXPECT_EQ(kx_common_bufsiz1[kx_common_bufsiz - 1], '\0');
    EXPECT_EQ(optind, 1);
    EXPECT_FALSE(ferror(stdout));
    args second{"kill", "-b", "op"};
    EXPECT_EQ(getopt(second.argc(), second.argv(), "ab"), 'b');
    EXPECT_EQ(optind, 2);
}

// What the shell's kill built-in resets: the settings of the messages, and
// nothing the shell keeps (its input lives in the shared buffer).
TEST(Reentry, MessageResetLeavesTheRestAlone)
{
    restore_globals restore;
    applet_name = "x";
    xfunc_error_retval = 243;
    logmode = LOGMODE_NONE;
    msg_eol = "\r\n";
    die_sleep = 5;
    option_mask32 = 7;
    opt_complementary = "a--b";
    static int block;
    ptr_to_globals = &block;
    memcpy(kx_common_bufsiz1, "echo after\n", 12);
    kx_common_bufsiz1[kx_common_bufsiz - 1] = 'y';
    optind = 3;
    int null_fd = open("/dev/null", O_RDONLY);
    int saved_out = dup(STDOUT_FILENO);
    dup2(null_fd, STDOUT_FILENO);
    fputs("x", stdout);
    fflush(stdout); // fails: /dev/null was opened read-only
    EXPECT_TRUE(ferror(stdout));

    kx::reset_message_state("kill");

    dup2(saved_out, STDOUT_FILENO);
    close(saved_out);
    close(null_fd);
    EXPECT_STREQ(applet_name, "kill");
    EXPECT_EQ(xfunc_error_retval, 1);
    EXPECT_EQ(logmode, LOGMODE_STDIO);
    EXPECT_STREQ(msg_eol, "\n");
    EXPECT_EQ(die_sleep, 0);
    EXPECT_FALSE(ferror(stdout));
    EXPECT_EQ(option_mask32, 7u);
    EXPECT_STREQ(opt_complementary, "a--b");
    EXPECT_EQ(ptr_to_globals, &block);
    EXPECT_STREQ(kx_common_bufsiz1, "echo after\n");
    EXPECT_EQ(kx_common_bufsiz1[kx_common_bufsiz - 1], 'y');
    EXPECT_EQ(optind, 3);
}

TEST(Reentry, EntriesRunTwiceInOneProcess)
{
    restore_globals restore;
    setenv("TZ", "UTC0", 1);
    tzset();
    struct {
        int (*entry)(int, char**);
        args a;
        outcome want;
    } cases[] = {
        {date_main, {"date", "-d", "2009.07.08-09:10:11", "+%F %T"}, {0, "2009-07-08 09:10:11\n"}},
        {date_main, {"date", "-u", "-Iminutes", "-d", "1.2-3:4"}, {0, ""}},
        {date_main, {"date", "-d", "4294967308:4294967326"}, {-1000, ""}}, // invalid date
        {date_main, {"date", "-x"}, {-1000, ""}},                          // usage
        {echo_main, {"echo", "a\\tb", "c"}, {0, "a\tb c\n"}},
        {test_main, {"[", "-n", "x", "-a", "(", "1", "-lt", "2", ")", "]"}, {0, ""}},
        {test_main, {"test", "1", "-eq", "x"}, {2, ""}},
        // The shell's kill built-in; no signal is sent by these.
        {kill_main, {"kill", "-l", "9", "15"}, {0, "KILL\nTERM\n"}},
        {kill_main, {"kill", "-l"}, {0, ""}},
        {kill_main, {"kill", "-nosuch", "1"}, {1, ""}},
        {kill_main, {"killall", "-q"}, {-1000, ""}}, // usage
        {sleep_main, {"sleep", "0"}, {0, ""}},
        {sleep_main, {"sleep", "x"}, {-1000, ""}},
    };
    for (auto& c : cases) {
        CaptureStderr();
        outcome first = run_entry(c.entry, c.a);
        std::string first_err = GetCapturedStderr();
        CaptureStderr();
        outcome second = run_entry(c.entry, c.a);
        std::string second_err = GetCapturedStderr();
        EXPECT_EQ(first.status, c.want.status) << c.a.texts[1];
        if (!c.want.out.empty()) {
            EXPECT_EQ(first.out, c.want.out);
        }
        EXPECT_EQ(second, first) << c.a.texts[1];
        EXPECT_EQ(second_err, first_err) << c.a.texts[1];
    }
    // The usage line of the second run names the applet of that run.
    CaptureStderr();
    run_entry(date_main, {"date", "-x"});
    EXPECT_NE(GetCapturedStderr().find("\nUsage: date [OPTION]..."), std::string::npos);
}

// Each fatal path unwinds back to the catch with the holder on the way
// closed, and the process goes on.
TEST(Unwinding, ThrowingHookReturnsFromFatalPaths)
{
    restore_globals restore;
    struct {
        const char* what;
        void (*fatal)();
        const char* message;
    } paths[] = {
        {"xmalloc", [] { free(xmalloc(SIZE_MAX / 2)); }, "date: memory exhausted\n"},
        {"kx_error_msg_and_die", [] { kx_error_msg_and_die("bad %s", "thing"); },
         "date: bad thing\n"},
        {"getopt32",
         [] {
             args a{"date", "-x"};
             getopt32(a.argv(), "R");
         },
         "\nUsage: date "},
    };
    for (const auto& p : paths) {
        kx::reset_applet_state("date");
        kx::die_hook = throw_fatal;
        int fd = -1;
        bool caught = false;
        CaptureStderr();
        try {
            kx::unique_fd holder{open("/dev/null", O_RDONLY)};
            fd = holder.get();
            ASSERT_TRUE(fd_is_open(fd));
            p.fatal();
        } catch (const fatal_exit&) {
            caught = true;
        }
        std::string err = GetCapturedStderr();
        kx::die_hook = nullptr;
        EXPECT_TRUE(caught) << p.what;
        EXPECT_FALSE(fd_is_open(fd)) << p.what;
        EXPECT_NE(err.find(p.message), std::string::npos) << p.what << ": " << err;
    }
}

// Thrown objects of any size and alignment, nested and rethrown, survive
// the binary's own exception allocation (where the tree has it).
TEST(Unwinding, ThrownObjectsKeepTheirContent)
{
    struct alignas(alignof(std::max_align_t)) big {
        unsigned char bytes[3000];
    };
    for (int round = 0; round < 100; ++round) {
        try {
            try {
                big b;
                memset(b.bytes, round, sizeof b.bytes);
                throw b;
            } catch (const big& caught) {
                EXPECT_EQ(reinterpret_cast<uintptr_t>(&caught) % alignof(std::max_align_t), 0u);
                EXPECT_EQ(caught.bytes[0], round);
                EXPECT_EQ(caught.bytes[sizeof caught.bytes - 1], round);
                try {
                    throw round; // a second exception while the first is caught
                } catch (int n) {
                    EXPECT_EQ(n, round);
                }
                throw; // the first again
            }
        } catch (const big& again) {
            EXPECT_EQ(again.bytes[1234], round);
        }
    }
}

TEST(Holders, CloseAtScopeEndAndMove)
{
    int fd;
    {
        kx::unique_fd a{open("/dev/null", O_RDONLY)};
        fd = a.get();
        kx::unique_fd b{std::move(a)};
        EXPECT_FALSE(a);
        EXPECT_EQ(b.get(), fd);
        EXPECT_TRUE(fd_is_open(fd));
    }
    EXPECT_FALSE(fd_is_open(fd));
    {
        kx::unique_file f{fopen("/dev/null", "r")};
        ASSERT_TRUE(f);
        fd = fileno(f.get());
        kx::unique_file g;
        g = std::move(f);
        EXPECT_FALSE(f);
        EXPECT_TRUE(fd_is_open(fd));
    }
    EXPECT_FALSE(fd_is_open(fd));
    {
        kx::unique_dir d{opendir("/")};
        ASSERT_TRUE(d);
        fd = dirfd(d.get());
        kx::unique_dir e{std::move(d)};
        EXPECT_FALSE(d);
        EXPECT_TRUE(fd_is_open(fd));
    }
    EXPECT_FALSE(fd_is_open(fd));
    int ran = 0;
    {
        kx::scope_exit count{[&] { ++ran; }};
    }
    EXPECT_EQ(ran, 1);
}

// ---- The EINTR hook ----

int alarm_pipe[2];
int hook_calls;
bool hook_answer;

void write_on_alarm(int)
{
    // The read is interrupted first; the byte is there for a retry.
    ssize_t ignored = write(alarm_pipe[1], "x", 1);
    (void)ignored;
}

bool counting_hook()
{
    ++hook_calls;
    errno = 0; // the hook may clobber errno; the primitives restore EINTR
    return hook_answer;
}

// Arms a one-shot SIGALRM, without SA_RESTART, in 20 ms.
void arm_alarm()
{
    struct sigaction sa {};
    sa.sa_handler = write_on_alarm;
    sigaction(SIGALRM, &sa, nullptr);
    struct itimerval it {};
    it.it_value.tv_usec = 20000;
    setitimer(ITIMER_REAL, &it, nullptr);
}

struct eintr_case {
    bool (*hook)();
    bool answer;
};

TEST(EintrHook, GivesUpOnlyWhenTheHookSaysSo)
{
    ASSERT_EQ(pipe(alarm_pipe), 0);
    for (bool answer : {true, false}) {
        for (bool with_hook : {true, false}) {
            if (!with_hook && answer)
                continue;
            kx::eintr_hook = with_hook ? counting_hook : nullptr;
            hook_answer = answer;
            hook_calls = 0;

            char c = 0;
            arm_alarm();
            ssize_t n = safe_read(alarm_pipe[0], &c, 1);
            if (answer) {
                EXPECT_EQ(n, -1);
                EXPECT_EQ(errno, EINTR);
                ASSERT_EQ(read(alarm_pipe[0], &c, 1), 1); // drain the byte
            } else {
                EXPECT_EQ(n, 1);
                EXPECT_EQ(c, 'x');
            }

            struct pollfd pfd = {alarm_pipe[0], POLLIN, 0};
            arm_alarm();
            CaptureStderr();
            int r = safe_poll(&pfd, 1, 5000);
            EXPECT_EQ(GetCapturedStderr(), ""); // an abandoned poll is no error
            if (answer) {
                EXPECT_EQ(r, -1);
                EXPECT_EQ(errno, EINTR);
            } else {
                EXPECT_EQ(r, 1);
            }
            ASSERT_EQ(read(alarm_pipe[0], &c, 1), 1);
            EXPECT_EQ(hook_calls, with_hook ? 2 : 0);
        }
    }
    kx::eintr_hook = nullptr;
    signal(SIGALRM, SIG_DFL);
    close(alarm_pipe[0]);
    close(alarm_pipe[1]);
}

TEST(EintrHook, AbandonsABlockedWrite)
{
    // A full pipe: the write blocks until the alarm interrupts it.
    int full[2];
    ASSERT_EQ(pipe(full), 0);
    ASSERT_EQ(pipe(alarm_pipe), 0);
    int flags = fcntl(full[1], F_GETFL);
    fcntl(full[1], F_SETFL, flags | O_NONBLOCK);
    char block[4096] = {};
    while (write(full[1], block, sizeof block) > 0) {
    }
    fcntl(full[1], F_SETFL, flags);
    kx::eintr_hook = counting_hook;
    hook_answer = true;
    hook_calls = 0;
    arm_alarm();
    EXPECT_EQ(full_write(full[1], "x", 1), -1);
    EXPECT_EQ(errno, EINTR);
    EXPECT_EQ(hook_calls, 1);
    kx::eintr_hook = nullptr;
    signal(SIGALRM, SIG_DFL);
    for (int fd : {full[0], full[1], alarm_pipe[0], alarm_pipe[1]})
        close(fd);
}

// ---- The exit path ----

[[noreturn]] void print_to(const char* device, int status)
{
    int fd = open(device, O_WRONLY);
    dup2(fd, STDOUT_FILENO);
    fputs("hello\n", stdout);
    kx::exit_applet(status);
}

TEST(ExitApplet, AFailedWriteIsNoSuccess)
{
    EXPECT_EXIT(print_to("/dev/full", 0), testing::ExitedWithCode(1),
                "^kaltrop: write error: No space left on device\n$");
    // A failure the applet has reported itself keeps its status.
    EXPECT_EXIT(print_to("/dev/full", 3), testing::ExitedWithCode(3), "^$");
    EXPECT_EXIT(print_to("/dev/null", 0), testing::ExitedWithCode(0), "^$");
}

} // namespace
