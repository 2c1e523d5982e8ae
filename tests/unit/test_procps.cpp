// The process scanner's parsers, the command-line renderings, the user-name
// cache and the pid lists.
#include "procps/procps.h"

#include "core/libkx.h"

#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace {

// A stat line with the given command name, state, nice value and sizes.
std::string stat_line(const std::string& comm, char state = 'S', const std::string& nice = "0",
                      const std::string& vsize = "8675328", const std::string& rss = "500")
{
    // Laid out as in /proc/PID/stat: the arguments fill fields 2, 3, 19, 23 and 24, and the fixed
    // 7 and 3 are the user and system times, fields 14 and 15.
    return "1234 (" + comm + ") " + state + " 1 1234 1234 34817 1234 4194560 100 0 0 0 "
           "7 3 0 0 20 " + nice + " 1 0 12345 " + vsize + " " + rss
           + " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0\n";
}

process_record parsed(const std::string& text, bool* ok = nullptr)
{
    process_record r{};
    // Pages of 1 << 12 = 4096 bytes, and a shift of 2 from pages to KiB. Both must be set before
    // the parse, which uses them for the sizes.
    r.page_shift = 12;
    r.page_shift_kb = 2;
    bool result = kx::parse_proc_stat(&r, text.c_str());
    if (ok)
        *ok = result;
    return r;
}

TEST(ProcStat, Fields)
{
    bool ok;
    process_record r = parsed(stat_line("sleep"), &ok);
    ASSERT_TRUE(ok);
    EXPECT_STREQ(r.comm, "sleep");
    // Three columns: the state letter, then W or a space, then <, N or a space for the nice value.
    EXPECT_STREQ(r.state, "S  ");
    EXPECT_EQ(r.ppid, 1u);
    EXPECT_EQ(r.pgrp, 1234u);
    EXPECT_EQ(r.session, 1234u);
    EXPECT_EQ(r.tty_major, 136u); // 34817 is /dev/pts/1
    EXPECT_EQ(r.tty_minor, 1u);
    EXPECT_EQ(r.utime, 7u);
    EXPECT_EQ(r.stime, 3u);
    // 8675328 bytes / 1024 = 8472 KiB; the resident size below is 500 pages << 2 = 2000 KiB.
    EXPECT_EQ(r.vsz, 8472u);
    EXPECT_EQ(r.rss, 2000u);
}

TEST(ProcStat, CommandNames)
{
    // The name runs to the last ")" of the line. With ") S 1 2 3" a search for the first one would
    // read the fields from inside the name, which the parent pid check would show. Names are cut
    // to 15 characters.
    struct { std::string comm; const char* expected; } cases[] = {
        {"a) b", "a) b"},
        {"(x)", "(x)"},
        {"new\nline", "new\nline"},
        {") S 1 2 3", ") S 1 2 3"},
        {"fifteen-chars-x", "fifteen-chars-x"},
        {"sixteen-chars-xy", "sixteen-chars-x"},
        {"", ""},
    };
    for (auto& c : cases) {
        bool ok;
        process_record r = parsed(stat_line(c.comm), &ok);
        EXPECT_TRUE(ok) << c.comm;
        EXPECT_STREQ(r.comm, c.expected);
        EXPECT_EQ(r.ppid, 1u) << c.comm;
    }
}

TEST(ProcStat, StateFlags)
{
    // W depends on the virtual size in KiB being 0, and a zombie does not get it. The last row has
    // 500 resident pages, yet 1023 bytes round down to 0 KiB. A negative nice value gives <, a
    // positive one N.
    EXPECT_STREQ(parsed(stat_line("z", 'Z', "0", "0", "0")).state, "Z  ");
    EXPECT_STREQ(parsed(stat_line("kthreadd", 'S', "0", "0", "0")).state, "SW ");
    EXPECT_STREQ(parsed(stat_line("kworker", 'I', "-20", "0", "0")).state, "IW<");
    EXPECT_STREQ(parsed(stat_line("x", 'S', "-5")).state, "S <");
    EXPECT_STREQ(parsed(stat_line("x", 'R', "19")).state, "R N");
    EXPECT_STREQ(parsed(stat_line("x", 'T', "0", "1023")).state, "TW "); // under 1 KiB
}

TEST(ProcStat, HostSizedNumbers)
{
    // The host's virtual size is 64 bits wide (a sanitizer's shadow is
    // tens of TiB); larger numbers wrap instead of overflowing.
    process_record r = parsed(stat_line("asan", 'R', "0", "21990232555520"));
    // 21990232555520 / 1024, a result that no longer fits in 32 bits.
    EXPECT_EQ(r.vsz, 21474836480u);
    bool ok;
    r = parsed(stat_line("x", 'S', "0", "99999999999999999999999999", "99999999999999999999"), &ok);
    EXPECT_TRUE(ok);
    // Seven-digit pids and a full 32-bit terminal number.
    r = parsed("4194303 (x) S 4194302 4194301 4194300 -1 -1 0 0 0 0 0 4294967295 1 0 0 20 0 "
               "1 0 1 4096 1\n", &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(r.ppid, 4194302u);
    // The terminal number -1 is read as 0xffffffff: the major takes the 12 bits 8 to 19, the minor
    // the 8 bits below and the 12 above, 20 in all.
    EXPECT_EQ(r.tty_major, 0xfffu);
    EXPECT_EQ(r.tty_minor, 0xfffffu);
    EXPECT_EQ(r.utime, 4294967295u);
    EXPECT_EQ(r.vsz, 4u);
}

TEST(ProcStat, BrokenLinesAreRefused)
{
    std::string whole = stat_line("sleep");
    // After the last ")" there must be a space, the state letter and 21 numbers, from the parent
    // pid to the resident size. A doubled space counts as an empty field and a lone "-" is no
    // number, so both are refused.
    const char* broken[] = {
        "",
        "1234 sleep S 1 1 1 0",
        "1234 (sleep S 1 1 1 0",
        "1234 )sleep( S 1 1 1 0",
        "1234 (sleep)",
        "1234 (sleep) S",
        "1234 (sleep) S ",
        "1234 (sleep)S 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20 21 22",
        "1234 (sleep) S 1 x 3 0 1 1 1 1 1 1 1 1 1 1 1 0 1 1 1 4096 1",
        "1234 (sleep) S 1  3 0 1 1 1 1 1 1 1 1 1 1 1 0 1 1 1 4096 1",
        "1234 (sleep) S 1 2 3 0 1 1 1 1 1 1 1 1 1 1 1 0 1 1 1 4096",
        "1234 (sleep) S 1 2 3 0 1 1 1 1 1 1 1 1 1 1 1 - 1 1 1 4096 1",
    };
    for (const char* text : broken) {
        bool ok;
        parsed(text, &ok);
        EXPECT_FALSE(ok) << text;
    }
    // Every cut of a whole line short of its resident size is refused.
    for (size_t n = 0; n < whole.find(" 500 "); ++n) {
        bool ok;
        parsed(whole.substr(0, n), &ok);
        EXPECT_FALSE(ok) << n;
    }
    bool ok;
    // The position found is that of the space before 500, so adding 4 keeps the space and the
    // three digits.
    parsed(whole.substr(0, whole.find(" 500 ") + 4), &ok);
    EXPECT_TRUE(ok); // ends with the resident size
}

TEST(Cmdline, Argv0)
{
    char* a = kx::cmdline_argv0("sh\0-c\0x\0", 8);
    EXPECT_STREQ(a, "sh");
    free(a);
    // With no NUL in the data, the length alone ends the copy.
    a = kx::cmdline_argv0("no-nul-at-all", 13);
    EXPECT_STREQ(a, "no-nul-at-all");
    free(a);
    a = kx::cmdline_argv0("\0x\0", 3);
    EXPECT_STREQ(a, "");
    free(a);
    // No data at all gives null, unlike an empty first argument, which gives "".
    EXPECT_EQ(kx::cmdline_argv0("", 0), nullptr);
}

TEST(Cmdline, Rendering)
{
    char buf[16];
    // buf is not initialized, so the terminator at buf[8] comes from render_cmdline, and the
    // buffer needs one byte more than the length passed. The NUL after the last argument turns
    // into a space too.
    memcpy(buf, "sh\0-c\0x\0", 8);
    kx::render_cmdline(buf, 8);
    EXPECT_STREQ(buf, "sh -c x ");
    memcpy(buf, "a\nb\tc\x7f\xe9", 7);
    kx::render_cmdline(buf, 7);
    EXPECT_STREQ(buf, "a b c\x7f\xe9");

    kx::render_comm(buf, sizeof buf, "kthreadd");
    EXPECT_STREQ(buf, "[kthreadd]");
    // Here the size includes the terminator: 6 leaves 5 characters, and the closing bracket is
    // lost.
    kx::render_comm(buf, 6, "kthreadd");
    EXPECT_STREQ(buf, "[kthr");
    kx::render_comm(buf, sizeof buf, "zo\nmbie");
    EXPECT_STREQ(buf, "[zo mbie]");
    // The buffer still holds the previous text, so a terminator is written even for size 0 and the
    // buffer must have at least one byte.
    kx::render_comm(buf, 0, "x");
    EXPECT_STREQ(buf, "");
}

TEST(Cmdline, OfThisProcess)
{
    // The unit-test binary's own command line: its path and the arguments.
    char buf[4097];
    read_cmdline(buf, 4096, unsigned(getpid()), "kx-unit");
    EXPECT_NE(strstr(buf, "kx-unit "), nullptr) << buf;
    // Here the size leaves out the terminator: 3 gives three characters and needs four bytes,
    // which is why buf has 4097 for 4096.
    read_cmdline(buf, 3, unsigned(getpid()), "kx-unit");
    EXPECT_EQ(strlen(buf), 3u);
    // A pid that does not exist is shown by the name it was given.
    read_cmdline(buf, 20, 0, "gone");
    EXPECT_STREQ(buf, "[gone]");
}

TEST(UsernameCache, NamesAndNumbers)
{
    const char* root = get_cached_username(0);
    EXPECT_STREQ(root, "root");
    // Compares the pointers, not the text, to show that the lookup reuses its entry.
    EXPECT_EQ(get_cached_username(0), root); // the same entry again
    // An id without an account is shown as a number. This one is above 2147483647, so it must be
    // printed unsigned.
    EXPECT_STREQ(get_cached_username(4000000123u), "4000000123");
    EXPECT_STREQ(get_cached_username(0), "root");
    clear_username_cache();
    EXPECT_STREQ(get_cached_username(4321), "4321");
    clear_username_cache();
}

TEST(Pidlist, Reverse)
{
    // The 0 ends the list and stays last; only the four pids before it change places.
    pid_t list[] = {3, 5, 7, 11, 0};
    EXPECT_EQ(pidlist_reverse(list), list);
    EXPECT_EQ(list[0], 11);
    EXPECT_EQ(list[3], 3);
    EXPECT_EQ(list[4], 0);
    pid_t one[] = {9, 0};
    pidlist_reverse(one);
    EXPECT_EQ(one[0], 9);
    pid_t none[] = {0};
    pidlist_reverse(none);
    EXPECT_EQ(none[0], 0);
}

TEST(TopFiles, CpuLine)
{
    kx::cpu_counts c{};
    ASSERT_TRUE(kx::parse_cpu_line("cpu  44317 10 11567 855142 409 1 143 246 0 0\n", &c));
    EXPECT_EQ(c.user, 44317u);
    EXPECT_EQ(c.steal, 246u);
    EXPECT_EQ(c.total, 44317u + 10 + 11567 + 855142 + 409 + 1 + 143 + 246);
    // Idle and I/O wait are left out of the busy time: 911835 - 855142 - 409 = 56284.
    EXPECT_EQ(c.busy, c.total - 855142 - 409);
    ASSERT_TRUE(kx::parse_cpu_line("cpu 1 2 3 4", &c)); // four numbers are enough
    EXPECT_EQ(c.total, 10u);
    // c still held 409 from the first line, so a column the short line lacks has to be reset.
    EXPECT_EQ(c.iowait, 0u);
    EXPECT_FALSE(kx::parse_cpu_line("cpu  1 2 3\n", &c));
    EXPECT_FALSE(kx::parse_cpu_line("intr 1 2 3 4\n", &c));
    EXPECT_FALSE(kx::parse_cpu_line("", &c));
}

kx::mem_figures meminfo(const char* text)
{
    // Starts at zero, so a key missing from the text reads as 0.
    kx::mem_figures m{};
    FILE* f = fmemopen(const_cast<char*>(text), strlen(text), "r");
    kx::read_meminfo(f, &m);
    fclose(f);
    return m;
}

TEST(TopFiles, MeminfoByKey)
{
    // Today's layout: MemAvailable between MemFree and Buffers, no MemShared.
    kx::mem_figures m = meminfo("MemTotal:       24680700 kB\nMemFree:        22672184 kB\n"
                                "MemAvailable:   23000000 kB\nBuffers:          265016 kB\n"
                                "Cached:           902744 kB\nSwapCached:            7 kB\n");
    EXPECT_EQ(m.total, 24680700u);
    // Total less MemFree, 2008516 here; MemAvailable plays no part.
    EXPECT_EQ(m.used, 24680700u - 22672184u);
    EXPECT_EQ(m.shared, 0u);
    EXPECT_EQ(m.buffers, 265016u);
    EXPECT_EQ(m.cached, 902744u); // not SwapCached
    m = meminfo("MemTotal: 100 kB\nMemShared: 7 kB\nMemFree: 40 kB\nCached: 3 kB\n");
    EXPECT_EQ(m.shared, 7u);
    EXPECT_EQ(m.used, 60u);
    EXPECT_EQ(m.buffers, 0u);
    // A line longer than the reader's buffer does not start a new key.
    std::string longline = "MemTotal: 100 kB\nX: " + std::string(252, '1') + "Cached: 9 kB\nCached: 5 kB\n";
    // "X: " and 252 digits make 255 characters, so a reader with a 256-byte buffer would find
    // "Cached: 9 kB" right at the start of its next piece. Only the real line with 5 may count.
    EXPECT_EQ(meminfo(longline.c_str()).cached, 5u);
}

TEST(TopFiles, MeminfoOldTable)
{
    kx::mem_figures m = meminfo("        total:    used:    free:  shared: buffers:  cached:\n"
                                "Mem:  67108864 33554432 33554432 1048576 2097152 4194304\n");
    // The old table is in bytes and the figures are in KiB: 67108864 / 1024 = 65536.
    EXPECT_EQ(m.total, 65536u);
    EXPECT_EQ(m.used, 32768u);
    EXPECT_EQ(m.shared, 1024u);
    EXPECT_EQ(m.cached, 4096u);
    m = meminfo("garbage\n");
    EXPECT_EQ(m.total, 0u);
    m = meminfo("");
    EXPECT_EQ(m.total, 0u);
}

TEST(Scan, FindsThisProcessAndOnlyNumbers)
{
    bool seen = false;
    unsigned count = 0;
    process_record* p = nullptr;
    // A null record starts the scan, each call is given the record from the one before, and null
    // marks the end.
    while ((p = procps_scan(p, SCAN_PID | SCAN_UIDGID | SCAN_COMM | SCAN_ARGV0))) {
        ++count;
        EXPECT_NE(p->pid, 0u);
        if (p->pid == unsigned(getpid())) {
            seen = true;
            EXPECT_STREQ(p->comm, "kx-unit");
            ASSERT_NE(p->argv0, nullptr);
            // argv0 may carry the path the binary was started with, so only its last component is
            // compared.
            EXPECT_STREQ(kx_basename(p->argv0), "kx-unit");
            EXPECT_EQ(p->uid, unsigned(geteuid()));
        }
    }
    EXPECT_TRUE(seen);
    EXPECT_GT(count, 1u);
    pid_t* list = find_pid_by_name("kx-unit");
    bool found = false;
    // The list ends with 0 and may name other processes called kx-unit, so finding this pid
    // anywhere in it is enough.
    for (pid_t* q = list; *q; ++q)
        found |= *q == getpid();
    free(list);
    EXPECT_TRUE(found);
}

} // namespace
