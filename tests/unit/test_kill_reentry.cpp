// The shell's kill built-in runs kill_main in its own process, again and
// again: every run answers the same, leaves no descriptor or setting behind,
// and a fatal path comes back through kx::die_hook.
#include "core/libkx.h"

#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

// Calls kill_main inside the test process and holds status, standard output and standard error
// against a table for three rounds. run_kill builds the argument vector, resets the applet state,
// captures both streams and installs throw_fatal as kx::die_hook, so a fatal path unwinds out of
// kill_main as a fatal_exit and is caught as status -1000. open_descriptors is compared before and
// after all rounds, which makes a descriptor leaked by a run show up as a higher count.
int kill_main(int argc, char** argv);

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

struct fatal_exit {};

[[noreturn]] void throw_fatal()
{
    throw fatal_exit{};
}

int open_descriptors()
{
    // The count includes ".", ".." and the descriptor opendir itself holds, so only the difference
    // between two calls means anything.
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

struct result {
    int status;
    std::string out, err;
    bool operator==(const result&) const = default;
};

// As the shell runs it: the message settings reset, fatal paths thrown back
// (-1000), the shared buffer holding the shell's input throughout.
result run_kill(std::vector<std::string> texts)
{
    std::vector<char*> argv;
    for (std::string& t : texts)
        argv.push_back(t.data());
    argv.push_back(nullptr);
    kx::reset_message_state(texts[0].c_str());
    kx::die_hook = throw_fatal;
    CaptureStdout();
    CaptureStderr();
    int status;
    try {
        status = kill_main(int(texts.size()), argv.data());
    } catch (const fatal_exit&) {
        status = -1000;
    }
    fflush(stdout);
    kx::die_hook = nullptr;
    std::string out = GetCapturedStdout();
    return {status, out, GetCapturedStderr()};
}

TEST(KillReentry, SameAnswersEveryRun)
{
    std::string self = std::to_string(getpid());
    struct {
        std::vector<std::string> args;
        result want;
    } cases[] = {
        {{"kill", "-l", "9", "137", "kill"}, {0, "KILL\nKILL\n9\n", ""}},
        {{"kill", "-l", "9", "FOO", "2"}, {1, "KILL\n", "kill: unknown signal 'FOO'\n"}},
        {{"kill"}, {1, "", "kill: you need to specify whom to kill\n"}},
        {{"kill", "-9"}, {1, "", "kill: you need to specify whom to kill\n"}},
        {{"kill", "-SIG", "1"}, {1, "", "kill: bad signal name 'SIG'\n"}},
        {{"kill", "-0", self, "12x", " " + self}, {1, "", "kill: bad pid '12x'\n"}},
        {{"kill", "-EXIT", self}, {0, "", ""}},
        {{"kill", "-s", "0", self, "-s"}, {1, "", "kill: bad pid '-s'\n"}},
        {{"kill", "-s", "EXIT"}, {1, "", "kill: you need to specify whom to kill\n"}},
        {{"kill", "-s"}, {1, "", "kill: bad signal name 's'\n"}},
        {{"killall", "-0", "kx-no-such-process"},
         {1, "", "killall: kx-no-such-process: no process killed\n"}},
        {{"killall", "-q"}, {-1000, "", ""}}, // the usage, through the hook
    };
    int fds = open_descriptors();
    static const char input[] = "kill -0 $$\necho after\n";
    memcpy(kx_common_bufsiz1, input, sizeof input);
    for (int round = 0; round < 3; ++round)
        for (auto& c : cases) {
            result r = run_kill(c.args);
            if (c.want.status == -1000) {
                EXPECT_EQ(r.status, -1000);
                EXPECT_NE(r.err.find("Usage: killall"), std::string::npos) << r.err;
            } else {
                EXPECT_EQ(r, c.want) << c.args[1];
            }
        }
    EXPECT_EQ(open_descriptors(), fds);
    EXPECT_STREQ(kx_common_bufsiz1, input);
    kx::reset_applet_state("kaltrop");
}

} // namespace
