// Transfer support: the range options, the copy loops, gzip and plain
// output, the watchdog, literal addresses and the connect helper.
#include "transfer/transfer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <zlib.h>

namespace {

struct state_block {
    transfer_state xfer;
    int own;
};

// A fresh settings block, as each client places it at start.
transfer_state& fresh()
{
    return kx::transfer_common_state<state_block>().xfer;
}

std::string pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
        s[i] = char('a' + i % 23);
    return s;
}

// A pipe whose write end holds `data` (it must fit the pipe) and is closed
// when `close_writer`.
struct filled_pipe {
    int fd[2];
    filled_pipe(const std::string& data, bool close_writer)
    {
        EXPECT_EQ(pipe(fd), 0);
        fcntl(fd[1], F_SETPIPE_SZ, 1 << 20);
        EXPECT_EQ(write(fd[1], data.data(), data.size()), ssize_t(data.size()));
        if (close_writer) {
            close(fd[1]);
            fd[1] = -1;
        }
    }
    ~filled_pipe()
    {
        close(fd[0]);
        if (fd[1] >= 0)
            close(fd[1]);
    }
};

std::string read_all(int fd)
{
    std::string s;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0)
        s.append(buf, size_t(n));
    return s;
}

struct temp_path {
    char path[64] = "/tmp/kx-unit-xfer-XXXXXX";
    temp_path() { close(mkstemp(path)); }
    ~temp_path() { unlink(path); }
};

std::string gunzip_file(const char* path)
{
    gzFile gz = gzopen(path, "rb");
    std::string s;
    char buf[4096];
    int n;
    while ((n = gzread(gz, buf, sizeof buf)) > 0)
        s.append(buf, size_t(n));
    gzclose(gz);
    return s;
}

TEST(Transfer, RangeOptions)
{
    struct row {
        const char *b, *e, *m;
        int64_t range_end, start, length, max;
    };
    const row rows[] = {
        {nullptr, nullptr, nullptr, -1, -1, -1, -1},
        {"10", "100", nullptr, 109, 10, 100, -1},
        {nullptr, "100", nullptr, 100, -1, 100, -1},
        {"10", nullptr, nullptr, 0, 10, -1, -1},
        {"0", "1", nullptr, 0, 0, 1, -1}, // range end 0, yet one byte
        {nullptr, nullptr, "1000", -1, -1, -1, 1000},
        {"4294967296", "4294967296", "8589934592", 8589934591, 4294967296, 4294967296, 8589934592},
        {"9223372036854775806", "2", nullptr, INT64_MAX, 9223372036854775806, 2, -1},
    };
    for (const row& r : rows) {
        transfer_state& t = fresh();
        kx::transfer_parse_range(r.b, r.e, r.m);
        EXPECT_EQ(t.range_end, r.range_end) << (r.b ? r.b : "-") << " " << (r.e ? r.e : "-");
        EXPECT_EQ(t.start, r.start);
        EXPECT_EQ(t.length, r.length);
        EXPECT_EQ(t.max_size, r.max);
        EXPECT_EQ(t.start_text, r.b);
        EXPECT_EQ(t.length_text, r.e);
        EXPECT_EQ(t.watchdog, -1);
    }
}

TEST(TransferDeath, BadRangeOptionsShowTheUsage)
{
    const char* rows[][3] = {
        {"-1", nullptr, nullptr},  {nullptr, "0", nullptr},  {nullptr, "x", nullptr},
        {nullptr, nullptr, "1k"},  {" 5", nullptr, nullptr}, {nullptr, "", nullptr},
        {"9223372036854775807", "2", nullptr},                {"18446744073709551616", nullptr, nullptr},
        {nullptr, nullptr, "+5"},
    };
    for (auto& r : rows) {
        EXPECT_EXIT(
            {
                applet_name = "wget";
                xfunc_error_retval = 243;
                fresh();
                kx::transfer_parse_range(r[0], r[1], r[2]);
                _exit(0);
            },
            testing::ExitedWithCode(243), "Usage: wget")
            << (r[0] ? r[0] : "-") << " " << (r[1] ? r[1] : "-") << " " << (r[2] ? r[2] : "-");
    }
}

TEST(Transfer, CopyStopsAtTheBudget)
{
    fresh();
    std::string data = pattern(12000);
    filled_pipe in(data, false); // more follows and the writer stays open
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
    EXPECT_EQ(vxk_copy_fd_with_timeout(in.fd[0], out[1], 10000), 10000);
    close(out[1]);
    EXPECT_EQ(read_all(out[0]), data.substr(0, 10000));
    close(out[0]);
    EXPECT_EQ(kx::transfer().watchdog, -1);
    // The rest is still unread.
    char rest[4096];
    EXPECT_EQ(read(in.fd[0], rest, sizeof rest), 2000);
}

TEST(Transfer, CopyToTheEnd)
{
    for (int64_t size : {int64_t(0), int64_t(-1), int64_t(50000)}) {
        fresh();
        std::string data = pattern(20000);
        filled_pipe in(data, true);
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        fcntl(out[1], F_SETPIPE_SZ, 1 << 20);
        EXPECT_EQ(vxk_copy_fd_with_timeout(in.fd[0], out[1], size), 20000) << size;
        close(out[1]);
        EXPECT_EQ(read_all(out[0]), data);
        close(out[0]);
    }
    // A negative target reads and drops.
    filled_pipe in(pattern(9000), true);
    EXPECT_EQ(vxk_copy_fd_with_timeout(in.fd[0], -1, 0), 9000);
    EXPECT_EQ(vxk_copy_fd_with_timeout(-1, 1, 0), -1);
    EXPECT_EQ(vxk_copy_to_zipfile(-1, nullptr, 0), -1);
    EXPECT_EQ(vxk_copy_to_zipfile(in.fd[0], nullptr, 0), -1);
}

TEST(Transfer, CopyErrorsAreReportedAndReturned)
{
    fresh();
    applet_name = "kaltrop";
    int wronly = open("/dev/null", O_WRONLY);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vxk_copy_fd_with_timeout(wronly, -1, 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kaltrop: read error: Bad file descriptor\n");
    close(wronly);

    filled_pipe in(pattern(100), true);
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    close(out[0]);
    struct sigaction old {}, ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);
    testing::internal::CaptureStderr();
    EXPECT_EQ(vxk_copy_fd_with_timeout(in.fd[0], out[1], 0), -1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "kaltrop: write error: Broken pipe\n");
    sigaction(SIGPIPE, &old, nullptr);
    close(out[1]);
}

TEST(Transfer, GzipOutput)
{
    transfer_state& t = fresh();
    t.compress = 1;
    temp_path f;
    std::string data = pattern(30000);
    filled_pipe in(data, false);
    kx::transfer_output out = kx::open_output(f.path, "open zip file", nullptr);
    ASSERT_NE(out.gz, nullptr);
    EXPECT_EQ(vxk_copy_to_zipfile(in.fd[0], out.gz, 25000), 25000);
    EXPECT_EQ(vxk_zip_write(out, "tail", 4), 4u);
    kx::close_output(out);
    EXPECT_EQ(gunzip_file(f.path), data.substr(0, 25000) + "tail");
}

TEST(Transfer, PlainOutputIsTruncated)
{
    fresh();
    temp_path f;
    int fd = open(f.path, O_WRONLY);
    ASSERT_EQ(write(fd, "old content, longer", 19), 19);
    close(fd);
    kx::transfer_output out = kx::open_output(f.path, "open zip file", nullptr);
    EXPECT_EQ(vxk_zip_write(out, "new", 3), 3u);
    kx::close_output(out);
    fd = open(f.path, O_RDONLY);
    EXPECT_EQ(read_all(fd), "new");
    close(fd);
}

TEST(TransferDeath, OutputFailures)
{
    EXPECT_EXIT(
        {
            xfunc_error_retval = 243;
            fresh().compress = 1;
            (void)kx::open_output("/nonexistent/dir/f", "open zip file", nullptr);
        },
        testing::ExitedWithCode(243), "^kaltrop: open zip file\n$");
    EXPECT_EXIT(
        {
            xfunc_error_retval = 242;
            fresh();
            (void)kx::open_output("/nonexistent/dir/f", "zip", "Open file err\n");
        },
        testing::ExitedWithCode(242), "^kaltrop: Open file err\n\n$");
    EXPECT_EXIT(
        {
            xfunc_error_retval = 243;
            fresh();
            (void)kx::open_output("/nonexistent/dir/f", "zip", nullptr);
        },
        testing::ExitedWithCode(243),
        "^kaltrop: can't open '/nonexistent/dir/f': No such file or directory\n$");
    // A full device: the write that close flushes fails, and that is no success.
    EXPECT_EXIT(
        {
            xfunc_error_retval = 0;
            fresh().compress = 1;
            kx::transfer_output out = kx::open_output("/dev/full", "open zip file", nullptr);
            std::string data = pattern(100000);
            gzwrite(out.gz, data.data(), unsigned(data.size()));
            kx::close_output(out);
            _exit(0);
        },
        testing::ExitedWithCode(243), "kaltrop: (zip write|write error)");
    EXPECT_EXIT(
        {
            xfunc_error_retval = 243;
            fresh();
            kx::transfer_output out;
            out.fd = open("/dev/full", O_WRONLY);
            vxk_zip_write(out, "x", 1);
        },
        testing::ExitedWithCode(243), "^kaltrop: short write\n$");
}

// Blocks on a pipe nobody writes to, with the watchdog armed for a second.
void stall_under_the_watchdog()
{
    applet_name = "wget";
    fresh();
    int p[2];
    if (pipe(p) != 0)
        _exit(2);
    vxk_setup_alarm();
    kx::watchdog_arm(1);
    char c;
    (void)!read(p[0], &c, 1); // SA_RESTART: the read resumes after each tick
    _exit(0);
}

TEST(TransferDeath, TheWatchdogEndsAStalledStep)
{
    EXPECT_EXIT(stall_under_the_watchdog(), testing::ExitedWithCode(242),
                "^wget: Transfer timeout!\n\n$");
}

TEST(Transfer, AnUnarmedWatchdogLetsTheStepRun)
{
    // A child that sleeps three ticks with the watchdog off and exits 0.
    EXPECT_EXIT(
        {
            fresh();
            vxk_setup_alarm();
            for (int i = 0; i < 3; ++i)
                pause();
            kx::watchdog_arm(5);
            pause(); // one tick: 5 -> 4
            _exit(kx::transfer().watchdog == 4 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST(Transfer, LiteralAddresses)
{
    struct row {
        const char* host;
        int ok;
        const char* text;
        int ipv6;
    };
    const row rows[] = {
        {"192.0.2.7", 1, "192.0.2.7", 0},
        {"2001:db8::1", 1, "2001:db8::1", 1},
        {"::ffff:192.0.2.1", 1, "::ffff:192.0.2.1", 1},
        {"2001:0db8:0000:0000:0000:0000:0000:0001", 1, "2001:0db8:0000:0000:0000:0000:0000:0001", 1},
        {nullptr, 0, "", -7},
    };
    for (const row& r : rows) {
        char out[64];
        memset(out, 'x', sizeof out);
        int ipv6 = -7;
        EXPECT_EQ(VXK_TransHostname2IP(r.host, out, sizeof out, &ipv6), r.ok);
        EXPECT_STREQ(out, r.text);
        EXPECT_EQ(ipv6, r.ipv6);
        for (size_t i = strlen(out); i < sizeof out; ++i)
            EXPECT_EQ(out[i], '\0');
    }
}

// A listening loopback socket on an ephemeral port.
int listener(sockaddr_in* addr)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    *addr = {};
    addr->sin_family = AF_INET;
    addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof *addr;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(addr), len), 0);
    EXPECT_EQ(listen(fd, 4), 0);
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(addr), &len), 0);
    return fd;
}

TEST(Transfer, BindConnect)
{
    for (const char* bind : {static_cast<const char*>(nullptr), "127.0.0.1"}) {
        fresh();
        sockaddr_in server;
        int lfd = listener(&server);
        sized_sockaddr lsa{};
        lsa.len = sizeof server;
        lsa.addr.sin = server;
        int fd = xbind_connect(&lsa, bind);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(kx::transfer().watchdog, -1);
        sockaddr_in local;
        socklen_t len = sizeof local;
        ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
        EXPECT_EQ(ntohl(local.sin_addr.s_addr), INADDR_LOOPBACK);
        int type = 0;
        len = sizeof type;
        getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
        EXPECT_EQ(type, SOCK_STREAM);
        int cfd = accept(lfd, nullptr, nullptr);
        EXPECT_GE(cfd, 0);
        close(cfd);
        close(fd);
        close(lfd);
    }
}

} // namespace
