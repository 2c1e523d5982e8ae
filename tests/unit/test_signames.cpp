// The signal-name table: names at the host's numbers, the lookups' rules.
#include "procps/signames.h"

#include <csignal>
#include <cstring>
#include <string>
#include <gtest/gtest.h>

namespace {

TEST(Signames, NamesStandAtTheHostsNumbers)
{
    struct { int number; const char* name; } cases[] = {
        {0, "EXIT"}, {SIGHUP, "HUP"}, {SIGKILL, "KILL"}, {SIGBUS, "BUS"},
        {SIGUSR1, "USR1"}, {SIGCHLD, "CHLD"}, {SIGPOLL, "POLL"}, {SIGSYS, "SYS"},
        {SIGVTALRM, "VTALRM"}, {SIGXFSZ, "XFSZ"},
    };
    for (auto& c : cases) {
        EXPECT_STREQ(get_signame(c.number), c.name);
        EXPECT_EQ(get_signum(c.name), c.number) << c.name;
    }
}

TEST(Signames, LookupRules)
{
    EXPECT_EQ(get_signum("sigterm"), SIGTERM);
    EXPECT_EQ(get_signum("SigKill"), SIGKILL);
    EXPECT_EQ(get_signum("99"), 99);   // a number is taken as it is
    EXPECT_EQ(get_signum("0"), 0);
    EXPECT_EQ(get_signum(""), -1);     // never the unnamed slots
    EXPECT_EQ(get_signum("SIG"), -1);
    EXPECT_EQ(get_signum("FOO"), -1);
    EXPECT_EQ(get_signum("9x"), -1);
    EXPECT_EQ(get_signum("-9"), -1);
    EXPECT_STREQ(get_signame(40), "40");
    EXPECT_STREQ(get_signame(-3), "-3");
}

TEST(Signames, ListingHasEveryNameOnceInNumberOrder)
{
    testing::internal::CaptureStdout();
    print_signames();
    std::string out = testing::internal::GetCapturedStdout();
    std::string expected;
    int named = 0;
    for (int i = 1; i < 32; ++i) {
        const char* name = get_signame(i);
        if (strcmp(name, std::to_string(i).c_str()) != 0) {
            expected += std::string(name) + "\n";
            ++named;
        }
    }
    EXPECT_EQ(out, expected);
    EXPECT_EQ(named, 30); // the gateway's 31 slots less the one without a name
}

TEST(Signames, AgreeWithTheHostsAbbreviations)
{
    // The C library's own short names, where the table uses the same word:
    // it calls POLL IO and names the coprocessor's stack fault, which the
    // gateway has no slot for.
    for (int i = 1; i < 32; ++i) {
        const char* host = sigabbrev_np(i);
        ASSERT_NE(host, nullptr) << i;
        std::string expected = host;
        if (expected == "IO")
            expected = "POLL";
        if (expected == "STKFLT" || expected == "EMT")
            expected = std::to_string(i);
        EXPECT_EQ(get_signame(i), expected) << i;
    }
    EXPECT_EQ(get_signum("POLL"), SIGIO);
    EXPECT_EQ(get_signum("IO"), -1);
    EXPECT_EQ(get_signum("IOT"), -1);
}

TEST(Signames, NumbersArePassedOnUnchecked)
{
    EXPECT_EQ(get_signum("4294967295"), -1);           // wraps to -1 on the gateway too
    EXPECT_EQ(get_signum("4294967296"), -1);           // no number at all
    EXPECT_EQ(get_signum("3000000000"), int(3000000000u));
    EXPECT_EQ(get_signum("010"), 10);                  // decimal, never octal
    EXPECT_EQ(get_signum("0x9"), -1);
    EXPECT_EQ(get_signum(" 9"), -1);
    EXPECT_EQ(get_signum("sigexit"), 0);
    EXPECT_EQ(get_signum("SIGSIGKILL"), -1);
}

} // namespace
