// I/O primitives, whole-file and line readers, terminal size and the
// dying wrappers' reports.
#include "core/libkx.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>

namespace {

// A scratch file with the given content, removed at scope end.
struct temp_file {
    char path[64] = "/tmp/kx-unit-XXXXXX";
    explicit temp_file(const std::string& content)
    {
        int fd = mkstemp(path);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
        close(fd);
    }
    ~temp_file() { unlink(path); }
};

TEST(Io, ZeroSizedAllocationsNeedNotDie)
{
    free(xmalloc(0));
    free(xrealloc(xmalloc(8), 0));
    xwrite(-1, "", 0); // writes nothing, so a bad descriptor does not matter
}

// The reader is gone, so the write fails part way (no bytes at all here).
void write_to_a_closed_pipe()
{
    int p[2];
    if (pipe(p) != 0)
        _exit(2);
    signal(SIGPIPE, SIG_IGN);
    close(p[0]);
    xwrite(p[1], "x", 1);
}

TEST(IoDeath, WrapperReports)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_EXIT(xlseek(p[0], 5, SEEK_SET), testing::ExitedWithCode(1),
                "^kaltrop: lseek\\(5\\): Illegal seek\n$");
    EXPECT_EXIT(xlseek(p[0], 0, SEEK_END), testing::ExitedWithCode(1),
                "^kaltrop: lseek: Illegal seek\n$");
    EXPECT_EXIT(write_to_a_closed_pipe(), testing::ExitedWithCode(1), "^kaltrop: short write\n$");
    EXPECT_EXIT((void)xopen("/nonexistent/x", O_RDONLY), testing::ExitedWithCode(1),
                "^kaltrop: can't open '/nonexistent/x': No such file or directory\n$");
    EXPECT_EXIT(
        {
            struct stat st;
            xstat("/nonexistent", &st);
        },
        testing::ExitedWithCode(1),
        "^kaltrop: can't stat '/nonexistent': No such file or directory\n$");
    EXPECT_EXIT(xchdir("/nonexistent"), testing::ExitedWithCode(1),
                "^kaltrop: chdir\\(/nonexistent\\): No such file or directory\n$");
    close(p[0]);
    close(p[1]);
}

TEST(Io, ReadWholeFile)
{
    // /proc files report a length of 0 and are read up to 1023 bytes.
    size_t size = 0;
    char* s = xmalloc_open_read_close("/proc/self/maps", nullptr);
    EXPECT_GT(strlen(s), 100u);
    EXPECT_LE(strlen(s), 1023u);
    free(s);

    std::string content(2000, 'x');
    content[1999] = 'y';
    temp_file f{content};
    s = xmalloc_open_read_close(f.path, &(size = 100000));
    EXPECT_EQ(size, 2000u);
    EXPECT_EQ(std::string(s), content);
    free(s);
    // A limit keeps the read short.
    s = xmalloc_open_read_close(f.path, &(size = 10));
    EXPECT_EQ(size, 10u);
    EXPECT_STREQ(s, "xxxxxxxxxx");
    free(s);
}

TEST(Io, LineReaders)
{
    std::string content("one\ntwo", 7);
    content += std::string("\0three\n", 7);
    content += std::string(200, 'z');
    temp_file f{content};
    FILE* in = fopen(f.path, "r");
    ASSERT_NE(in, nullptr);
    struct {
        char* (*read)(FILE*);
        std::string line;
    } expected[] = {
        {xmalloc_fgets, "one\n"},
        {xmalloc_getline, std::string("two\0", 4)}, // stops after the NUL
        {xmalloc_getline, "three"},
        {xmalloc_getline, std::string(200, 'z')}, // last line without "\n"
    };
    for (const auto& e : expected) {
        char* line = e.read(in);
        ASSERT_NE(line, nullptr);
        EXPECT_EQ(std::string(line, e.line.size()), e.line);
        EXPECT_EQ(line[e.line.size()], '\0');
        free(line);
    }
    EXPECT_EQ(xmalloc_getline(in), nullptr);
    fclose(in);
}

TEST(Io, CopyUntilEndOfFile)
{
    temp_file f{std::string(10000, 'q')};
    EXPECT_EQ(kx_copyfd_eof(-1, -1), -1);
    int fd = open(f.path, O_RDONLY);
    EXPECT_EQ(kx_copyfd_eof(fd, -1), 10000); // counted and discarded
    close(fd);

    temp_file out{""};
    fd = open(f.path, O_RDONLY);
    int to = open(out.path, O_WRONLY | O_TRUNC);
    EXPECT_EQ(kx_copyfd_eof(fd, to), 10000);
    close(fd);
    close(to);
    char buf[16];
    EXPECT_EQ(open_read_close(out.path, buf, sizeof buf), ssize_t(sizeof buf));
    EXPECT_EQ(open_read_close("/nonexistent", buf, sizeof buf), -1);
}

TEST(Io, ReadlinkGrowsPastItsFirstBuffer)
{
    std::string target(300, 't');
    char path[] = "/tmp/kx-unit-link-XXXXXX";
    int fd = mkstemp(path);
    close(fd);
    unlink(path);
    ASSERT_EQ(symlink(target.c_str(), path), 0);
    char* s = xmalloc_readlink(path);
    EXPECT_EQ(std::string(s), target);
    free(s);
    unlink(path);
    EXPECT_EQ(xmalloc_readlink(path), nullptr);
}

TEST(Io, TerminalSizeOffATerminal)
{
    int fd = open("/dev/null", O_RDONLY);
    struct {
        const char* columns;
        const char* lines;
        unsigned width, height;
    } cases[] = {
        {nullptr, nullptr, 80, 24},
        {"132", "50", 132, 50},
        {"1", "30000", 80, 24},
        {"65668", "x", 132, 24}, // atoi kept to 16 bits: 65668 is 132
        // The gateway's atoi saturates at 2147483647 (65535 in 16 bits):
        // 4294967428 must not wrap to 132 as the host's 64-bit long would.
        {"4294967428", "4294967320", 80, 24},
    };
    for (const auto& c : cases) {
        c.columns ? setenv("COLUMNS", c.columns, 1) : unsetenv("COLUMNS");
        c.lines ? setenv("LINES", c.lines, 1) : unsetenv("LINES");
        unsigned w = 0, h = 0;
        EXPECT_EQ(get_terminal_width_height(fd, &w, &h), -1);
        EXPECT_EQ(w, c.width);
        EXPECT_EQ(h, c.height);
    }
    unsetenv("COLUMNS");
    unsetenv("LINES");
    close(fd);
}

TEST(Io, DeviceOpen)
{
    EXPECT_LT(device_open("/nonexistent/tty", O_RDWR), 0);
    int fd = device_open("/dev/null", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0); // blocking again
    close(fd);
}

// Closes 0 and 1, sanitizes, and exits 0 when both are /dev/null again.
[[noreturn]] void reopen_and_check()
{
    close(STDIN_FILENO);
    close(STDOUT_FILENO);
    kx_sanitize_stdio();
    struct stat in {
    }, out{}, null{};
    bool ok = fstat(0, &in) == 0 && fstat(1, &out) == 0 && stat("/dev/null", &null) == 0
              && in.st_rdev == null.st_rdev && out.st_rdev == null.st_rdev;
    // Read-only: what goes to the closed standard output still fails.
    ok = ok && write(STDOUT_FILENO, "x", 1) == -1 && errno == EBADF;
    // Open descriptors are left as they are.
    ok = ok && (fcntl(STDERR_FILENO, F_GETFL) & O_ACCMODE) != O_RDONLY;
    _exit(ok ? 0 : 1);
}

TEST(IoDeath, SanitizeStdioReopensClosedDescriptors)
{
    EXPECT_EXIT(reopen_and_check(), testing::ExitedWithCode(0), "");
}

TEST(Io, PollSurvivesAndTimesOut)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    struct pollfd pfd = {p[0], POLLIN, 0};
    EXPECT_EQ(safe_poll(&pfd, 1, 0), 0);
    ASSERT_EQ(write(p[1], "x", 1), 1);
    EXPECT_EQ(safe_poll(&pfd, 1, 1000), 1);
    close(p[0]);
    close(p[1]);
}

} // namespace
