// The FTP client's reply readers: codes of final and continuation lines,
// the PASV and EPSV port forms, SIZE values, and the cut of a line's end.
#include "transfer/ftp_reply.h"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

namespace {
TEST(FtpReply, CodeOnlyOfFinalLines)
{
    struct {
        const char* line;
        int code;
    } cases[] = {
        {"220 ready", 220}, {"220-more", -1}, {" 220 x", -1}, {"220", -1}, {"22", -1}, {"", -1},
        {"2", -1},          {"999 x", 999},   {"1x3 odd", 1}, {"213 ", 213}, {"abc def", -1},
    };
    for (auto& c : cases)
        EXPECT_EQ(kx::ftp_reply_code(c.line), c.code) << c.line;
}

TEST(FtpReply, PasvPort)
{
    struct {
        const char* line;
        bool ok;
        unsigned port;
    } cases[] = {
        {"227 Entering Passive Mode (127,0,0,1,200,10).", true, 200 * 256 + 10},
        {"227 (h,i,j,k,0,21)", true, 21},
        {"227 (1,2,3,4,255,255)", true, 65535},
        {"227 (1,2,3,4,256,1)", false, 0},
        {"227 (1,2,3,4,1,)", false, 0},
        {"227 (1,2,3,4,+1,2)", false, 0},
        {"227 Entering Passive Mode 127,0,0,1,4,1", false, 0},
        {"227 (5)", false, 0},
        {"227 )1,2(", false, 0},
        {"227 (1,2,3,4,00000000000000000000001,2)", true, 258},
    };
    for (auto& c : cases) {
        unsigned port = 99999;
        EXPECT_EQ(kx::ftp_pasv_port(c.line, &port), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(port, c.port) << c.line;
        }
    }
}

TEST(FtpReply, EpsvPort)
{
    struct {
        const char* line;
        bool ok;
        unsigned port;
    } cases[] = {
        {"229 Entering Extended Passive Mode (|||6446|)", true, 6446},
        {"229 (!!!6446!)", false, 0},
        {"229 (|||65536|)", false, 0},
        {"229 (|||0|)", true, 0},
        {"229 (|||)", false, 0},
        {"229 (|6446)", false, 0},
        {"229 no port", false, 0},
    };
    for (auto& c : cases) {
        unsigned port = 99999;
        EXPECT_EQ(kx::ftp_epsv_port(c.line, &port), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(port, c.port) << c.line;
        }
    }
}

TEST(FtpReply, SizeValue)
{
    int64_t v = 0;
    EXPECT_TRUE(kx::ftp_size_value("213 1000", &v));
    EXPECT_EQ(v, 1000);
    EXPECT_TRUE(kx::ftp_size_value("213 9223372036854775807", &v));
    EXPECT_EQ(v, INT64_MAX);
    // Files past 4 GiB keep their size.
    EXPECT_TRUE(kx::ftp_size_value("213 5000000000", &v));
    EXPECT_EQ(v, 5000000000LL);
    for (const char* bad : {"213", "213 ", "213 -1", "213 12x", "213  12", "213 9223372036854775808"})
        EXPECT_FALSE(kx::ftp_size_value(bad, &v)) << bad;
}

TEST(FtpReply, CutAndPrintable)
{
    char a[] = "220 ok\r\nrest";
    kx::ftp_cut_line(a);
    EXPECT_STREQ(a, "220 ok");
    char b[] = "220 ok\n";
    kx::ftp_cut_line(b);
    EXPECT_STREQ(b, "220 ok");
    char c[] = "220 o\rk";
    kx::ftp_cut_line(c);
    EXPECT_STREQ(c, "220 o\rk");
    EXPECT_EQ(kx::ftp_printable_length("550 no\x1b[2Jx"), 6);
    EXPECT_EQ(kx::ftp_printable_length("550 \xe9t\xe9"), 4);
    EXPECT_EQ(kx::ftp_printable_length(""), 0);
}
} // namespace
