// The parsing and formatting helpers: numbers, modes, escapes, user and
// group ids, and the small string utilities.
#include "core/libkx.h"
#include "tests/unit/unit_support.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <sys/sysmacros.h>
#include <vector>

namespace {

// ---- Checked decimal conversion ----

struct dying_number {
    // Used only to label a failure; the call itself goes through the pointer below.
    const char* function;
    kx::ulong_t (*convert)(const char*);
    const char* text;
    const char* message;
};

// These wrappers give the conversions one signature, so that a table can hold them as plain
// function pointers.
kx::ulong_t via_xatoul(const char* t) { return xatoul(t); }
kx::ulong_t via_xatou16(const char* t) { return xatou16(t); }
kx::ulong_t via_xatoi_u(const char* t) { return xatoi_u(t); }
// Both bounds are inclusive: 6 and 9 are accepted, 5 and 10 die.
kx::ulong_t via_range_6_9(const char* t) { return xatoul_range(t, 6, 9); }

TEST(HelpersDeath, CheckedNumbersDieWithTheStandardMessage)
{
    // Two messages are told apart. Text that is no number, or too big for 32 bits, is "invalid":
    // 4294967296 is refused that way by xatoul. A number that converts but breaks a narrower limit
    // gets the range message: 2147483648 fits 32 unsigned bits but not xatoi_u.
    const dying_number cases[] = {
        {"xatoul", via_xatoul, "12 ", "kaltrop: invalid number '12 '"},
        {"xatoul", via_xatoul, "+1", "kaltrop: invalid number '+1'"},
        {"xatoul", via_xatoul, " 1", "kaltrop: invalid number ' 1'"},
        {"xatoul", via_xatoul, "-0", "kaltrop: invalid number '-0'"},
        {"xatoul", via_xatoul, "4294967296", "kaltrop: invalid number '4294967296'"},
        {"xatoul", via_xatoul, "99999999999999999999",
         "kaltrop: invalid number '99999999999999999999'"},
        {"xatoul", via_xatoul, "", "kaltrop: invalid number ''"},
        {"xatoul", via_xatoul, "0x10", "kaltrop: invalid number '0x10'"},
        {"xatoul", via_xatoul, "1.5", "kaltrop: invalid number '1.5'"},
        {"xatou16", via_xatou16, "65536", "kaltrop: number 65536 is not in 0..65535 range"},
        {"xatoi_u", via_xatoi_u, "2147483648",
         "kaltrop: number 2147483648 is not in 0..2147483647 range"},
        {"xatoul_range", via_range_6_9, "5", "kaltrop: number 5 is not in 6..9 range"},
        {"xatoul_range", via_range_6_9, "10", "kaltrop: number 10 is not in 6..9 range"},
        {"xatoul_range", via_range_6_9, "x", "kaltrop: invalid number 'x'"},
    };
    // Each conversion runs in a child process, so its exit ends the child while the loop goes on.
    for (const dying_number& c : cases)
        EXPECT_EXIT(c.convert(c.text), testing::ExitedWithCode(1), exact_line(c.message))
            << c.function << "(\"" << c.text << "\")";
}

TEST(HelpersDeath, MessageCarriesTheAppletName)
{
    // The assignment to applet_name happens in the child only, so the parent keeps its own name
    // for the tests that expect the "kaltrop" prefix.
    EXPECT_EXIT(
        {
            applet_name = "sleep";
            xatoul("1s");
        },
        testing::ExitedWithCode(1), exact_line("sleep: invalid number '1s'"));
}

TEST(Helpers, CheckedNumbersAcceptAndKeepErrno)
{
    struct {
        kx::ulong_t (*convert)(const char*);
        const char* text;
        kx::ulong_t value;
    } cases[] = {
        {via_xatoul, "0", 0},
        {via_xatoul, "007", 7},
        {via_xatoul, "4294967295", 4294967295u},
        {via_xatou16, "65535", 65535},
        {via_xatoi_u, "2147483647", 2147483647},
        {via_range_6_9, "6", 6},
        {via_range_6_9, "9", 9},
    };
    for (const auto& c : cases) {
        // A nonzero marker shows both kinds of interference: a conversion that sets errno and one
        // that resets it to 0.
        errno = EBADF;
        EXPECT_EQ(c.convert(c.text), c.value) << c.text;
        EXPECT_EQ(errno, EBADF) << c.text;
    }
}

// ---- kx_strtoul and kx_strtol: the result is judged by errno ----

struct checked_case {
    const char* text;
    int base;
    // Wide enough for both 4294967295 and -2147483648, so signed and unsigned tables share this
    // struct; each test casts it to the result type it checks.
    int64_t value;
    // The exact errno after the call, where 0 stands for a clean conversion.
    int err;
    int end; // offset of the end position
};

TEST(Helpers, KxStrtoul)
{
    // The character after the digits decides the outcome. At the end of the text errno is 0.
    // Before a character that is neither letter nor digit the number is kept with EINVAL: "12."
    // gives 12. Before a letter or digit the result is all ones with ERANGE: "12x", or "019" in
    // base 0, where octal stops at the 9. A sign, a leading blank, empty text and base 1 also give
    // all ones with ERANGE, with nothing consumed.
    const checked_case cases[] = {
        {"12", 10, 12, 0, 2},
        {"12x", 10, 4294967295, ERANGE, 2},
        {"12.", 10, 12, EINVAL, 2},
        {"12 ", 10, 12, EINVAL, 2},
        {"-1", 10, 4294967295, ERANGE, 0},
        {"+1", 10, 4294967295, ERANGE, 0},
        {" 1", 10, 4294967295, ERANGE, 0},
        {"", 10, 4294967295, ERANGE, 0},
        {"x", 10, 4294967295, ERANGE, 0},
        {"4294967295", 10, 4294967295, 0, 10},
        {"4294967296", 10, 4294967295, ERANGE, 10},
        {"4294967296 ", 10, 4294967295, ERANGE, 10},
        {"ff", 16, 255, 0, 2},
        {"0x1f", 16, 31, 0, 4},
        {"0x1f", 0, 31, 0, 4},
        {"017", 0, 15, 0, 3},
        {"019", 0, 4294967295, ERANGE, 2},
        {"1", 1, 4294967295, ERANGE, 0},
    };
    for (const checked_case& c : cases) {
        // The clean rows expect 0, so starting from EBADF proves that the function clears errno
        // itself. Callers then need not reset it.
        errno = EBADF;
        char* end = nullptr;
        EXPECT_EQ(kx_strtoul(c.text, &end, c.base), kx::ulong_t(c.value)) << c.text;
        EXPECT_EQ(errno, c.err) << c.text;
        EXPECT_EQ(end - c.text, c.end) << c.text;
    }
    // The end pointer may be null. Octal 77 is 7 * 8 + 7 = 63.
    EXPECT_EQ(kx_strtoul("77", nullptr, 8), 63u);
}

TEST(Helpers, KxStrtol)
{
    // A minus is accepted here but a plus or a leading blank is not. The error value is -1, which
    // is also what the text "-1" converts to, so only errno separates the two.
    const checked_case cases[] = {
        {"-1", 10, -1, 0, 2},
        {"42", 10, 42, 0, 2},
        {"2147483647", 10, INT32_MAX, 0, 10},
        {"-2147483648", 10, INT32_MIN, 0, 11},
        // An overflow that ends the text saturates; followed by junk it is -1.
        {"2147483648", 10, INT32_MAX, ERANGE, 10},
        {"-2147483649", 10, INT32_MIN, ERANGE, 11},
        {"2147483648 ", 10, -1, ERANGE, 10},
        {"-5.", 10, -5, EINVAL, 2},
        {"7z", 10, -1, ERANGE, 1},
        {"+1", 10, -1, ERANGE, 0},
        {" 1", 10, -1, ERANGE, 0},
        // A sign with no digit after it is no number.
        {"-", 10, -1, ERANGE, 0},
        {"- 5", 10, -1, ERANGE, 0},
        {"-x", 16, -1, ERANGE, 0},
        {"-0x10", 16, -16, 0, 5},
    };
    for (const checked_case& c : cases) {
        errno = EBADF;
        char* end = nullptr;
        EXPECT_EQ(kx_strtol(c.text, &end, c.base), kx::long_t(c.value)) << c.text;
        EXPECT_EQ(errno, c.err) << c.text;
        EXPECT_EQ(end - c.text, c.end) << c.text;
    }
}

// ---- The 32-bit platform's strtoul and strtol ----

TEST(Helpers, Strtoul32)
{
    // A minus negates modulo 2^32: "-5" gives 4294967296 - 5 = 4294967291, and "-4294967295" gives
    // 1. One more in magnitude overflows to 4294967295 with ERANGE, and the end still moves past
    // all the digits. A "0x" with no hex digit after it is the number 0 followed by an x, so the
    // end is at offset 1.
    const checked_case cases[] = {
        {"-5", 10, 4294967291, 0, 2},
        {"-4294967295", 10, 1, 0, 11},
        {"-4294967296", 10, 4294967295, ERANGE, 11},
        {"4294967295", 10, 4294967295, 0, 10},
        {"4294967296", 10, 4294967295, ERANGE, 10},
        {"18446744073709551616", 10, 4294967295, ERANGE, 20},
        {"  +12abc", 10, 12, 0, 5},
        {"\t\n-0", 10, 0, 0, 4},
        {"0x", 16, 0, 0, 1},
        {"0x", 0, 0, 0, 1},
        {"0xg", 0, 0, 0, 1},
        {"0X1F", 0, 31, 0, 4},
        {"0777", 0, 511, 0, 4},
        {"0xFFFFFFFF", 0, 4294967295, 0, 10},
        {"z", 36, 35, 0, 1},
        {"", 10, 0, 0, 0},
        {"  ", 10, 0, 0, 0},
        {"-", 10, 0, 0, 0},
        {"10", 1, 0, EINVAL, 0},
        {"10", 37, 0, EINVAL, 0},
    };
    for (const checked_case& c : cases) {
        // Unlike the kx_ variants above, success is only required to leave errno at 0, so it is
        // cleared first, as callers of the C functions do.
        errno = 0;
        char* end = nullptr;
        EXPECT_EQ(kx::strtoul32(c.text, &end, c.base), kx::ulong_t(c.value)) << c.text;
        EXPECT_EQ(errno, c.err) << c.text;
        EXPECT_EQ(end - c.text, c.end) << c.text;
    }
}

TEST(Helpers, Strtol32)
{
    // The negative limit is one larger than the positive one: -0x80000000 is valid, while
    // 2147483648 saturates with ERANGE. Text with no digits gives 0 without an error and with the
    // end at the start; an invalid base gives 0 with EINVAL.
    const checked_case cases[] = {
        {"2147483647", 10, INT32_MAX, 0, 10},
        {"2147483648", 10, INT32_MAX, ERANGE, 10},
        {"-2147483648", 10, INT32_MIN, 0, 11},
        {"-2147483649", 10, INT32_MIN, ERANGE, 11},
        {"99999999999999999999", 10, INT32_MAX, ERANGE, 20},
        {"-99999999999999999999", 10, INT32_MIN, ERANGE, 21},
        {" -0x80000000", 16, INT32_MIN, 0, 12},
        {"0x7fffffff", 0, INT32_MAX, 0, 10},
        {"010", 0, 8, 0, 3},
        {"  -12 ", 10, -12, 0, 5},
        {"x", 10, 0, 0, 0},
        {"1", 99, 0, EINVAL, 0},
    };
    for (const checked_case& c : cases) {
        errno = 0;
        char* end = nullptr;
        EXPECT_EQ(kx::strtol32(c.text, &end, c.base), kx::long_t(c.value)) << c.text;
        EXPECT_EQ(errno, c.err) << c.text;
        EXPECT_EQ(end - c.text, c.end) << c.text;
    }
}

// ---- Decimal formatting ----

TEST(Helpers, Itoa)
{
    // INT_MIN is the delicate row: its magnitude, 2147483648, does not fit an int, so plain
    // negation would overflow.
    struct {
        int n;
        const char* text;
    } cases[] = {
        {0, "0"},
        {7, "7"},
        {-1, "-1"},
        {10, "10"},
        {1000000000, "1000000000"},
        {INT_MAX, "2147483647"},
        {INT_MIN, "-2147483648"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(itoa(c.n), c.text);
}

TEST(Helpers, DigitWritersKeepTheLeadingDigits)
{
    struct {
        bool is_signed;
        long long n;
        // Counts the terminator and the sign: 12345 in 3 bytes leaves room for "12", and -123 in 3
        // bytes for "-1".
        int size;
        const char* text;
    } cases[] = {
        {false, 4294967295, 11, "4294967295"},
        {false, 12345, 3, "12"},
        {false, 0, 2, "0"},
        {false, 5, 1, ""},
        {true, -123, 3, "-1"},
        {true, -123, 2, "-"},
        {true, -5, 1, ""},
        {true, 42, 12, "42"},
    };
    for (const auto& c : cases) {
        char buf[16];
        // With the buffer filled by '#', the terminator that ends the compared text has to come
        // from the writer.
        memset(buf, '#', sizeof buf);
        char* end = c.is_signed ? int_to_text(buf, int(c.n), c.size)
                                : uint_to_text(buf, unsigned(c.n), c.size);
        EXPECT_STREQ(buf, c.text) << c.n << " in " << c.size;
        // The returned pointer is the position of the terminator, where a caller can go on
        // appending.
        EXPECT_EQ(end, buf + strlen(c.text));
    }
    // With size 0 there is no room even for a terminator, so nothing may be written and the start
    // is returned.
    char untouched[4] = "abc";
    EXPECT_EQ(uint_to_text(untouched, 9, 0), untouched);
    EXPECT_EQ(int_to_text(untouched, -9, 0), untouched);
    EXPECT_STREQ(untouched, "abc");
}

// ---- Modes ----

// Sets the umask for a test and puts the old one back.
struct umask_for_test {
    mode_t saved;
    // umask() installs the new mask and returns the previous one, which the destructor needs.
    explicit umask_for_test(mode_t m) : saved(umask(m)) {}
    ~umask_for_test() { umask(saved); }
};

TEST(Helpers, ParseMode)
{
    constexpr mode_t dir = S_IFDIR, reg = S_IFREG;
    // The expected result is a long long because mode_t is unsigned; -1 then cannot be mistaken
    // for a mode.
    constexpr int fails = -1;
    // Without a who letter the umask filters the change: "+w" on 0444 under 022 adds write for the
    // owner only, giving 0644. "+s" under 077 still sets both bits, so the filter covers only the
    // rwx bits. Clauses apply from left to right: "u+x,g-w" takes 0664 to 0764 and then 0744. X
    // adds execute only for a directory or when some execute bit is already set. Symbolic changes
    // keep the file type, as "a=" on a regular file shows.
    struct {
        const char* text;
        mode_t start;
        mode_t umask;
        long long result; // fails: a syntax error, the mode left as it was
    } cases[] = {
        {"u+x,g-w", 0664, 022, 0744},
        {"=r", 0777, 022, 0444},
        {"a=", 07777, 022, 0},
        {"a=", reg | 0755, 022, reg},
        {"go=u", 0750, 022, 0777},
        {"u+s", 0755, 022, 04755},
        {"g+s", 0755, 022, 02755},
        {"+x", 0644, 022, 0755},
        {"+w", 0444, 022, 0644},
        {"+s", 0755, 077, 06755},
        {"a+t", 0755, 022, 01755},
        {"o+t", 0755, 022, 0755},
        {"a+X", reg | 0644, 022, reg | 0644},
        {"a+X", dir | 0644, 022, dir | 0755},
        {"a+X", 0744, 022, 0755},
        {"u+x-w", 0644, 022, 0544},
        {"u=rwx,g=rx,o=", 0, 022, 0750},
        {",,u+x,,", 0644, 022, 0744},
        {"=", 07777, 022, 0},
        {"+", 0644, 022, 0644},
        {"u=g", 0750, 022, 0550},
        {"o=g", 0750, 022, 0755},
        // A copy and X look at the mode from before the '=' cleared it.
        {"u=u", 0750, 022, 0750},
        {"ug=u", 0750, 022, 0770},
        {"a=rX", 0755, 022, 0555},
        {"a=rX", 0644, 022, 0444},
        {"", 0640, 022, 0640},
        // Octal replaces the whole mode.
        {"755", dir | 0700, 022, 0755},
        {"0", 0777, 022, 0},
        {"07777", 0, 022, 07777},
        {"010000", 0644, 022, fails},
        {"755x", 0644, 022, fails},
        {"8", 0644, 022, fails},
        {"u", 0644, 022, fails},
        {"ug", 0644, 022, fails},
        {"u,", 0644, 022, fails},
        {"u+z", 0644, 022, fails},
        {"u*x", 0644, 022, fails},
        {"u+xg", 0644, 022, fails},
        {"x", 0644, 022, fails},
    };
    for (const auto& c : cases) {
        // Destroyed at the end of each pass, so every row starts from the surrounding mask.
        umask_for_test mask{c.umask};
        mode_t m = c.start;
        int ok = kx_parse_mode(c.text, &m);
        EXPECT_EQ(ok, c.result == fails ? 0 : 1) << '"' << c.text << '"';
        EXPECT_EQ(m, c.result == fails ? c.start : mode_t(c.result)) << '"' << c.text << '"';
        // The mask can be read only by setting it, so the same value is installed again and the
        // returned old one is compared.
        EXPECT_EQ(umask(c.umask), c.umask) << "umask left as it was";
    }
}

TEST(Helpers, ModeString)
{
    // The setuid, setgid and sticky bits share the execute column: lower case when execute is set
    // as well, upper case when it is not. So 04755 shows "rws" and 04644 shows "rwS". A mode
    // without a file type starts with '?'.
    struct {
        mode_t mode;
        const char* text;
    } cases[] = {
        {S_IFDIR | 01777, "drwxrwxrwt"}, {S_IFREG | 04644, "-rwSr--r--"},
        {S_IFREG | 04755, "-rwsr-xr-x"}, {S_IFDIR | 02750, "drwxr-s---"},
        {S_IFDIR | 02740, "drwxr-S---"}, {S_IFDIR | 01776, "drwxrwxrwT"},
        {S_IFLNK | 0777, "lrwxrwxrwx"},  {S_IFCHR | 0620, "crw--w----"},
        {S_IFBLK | 0660, "brw-rw----"},  {S_IFIFO | 0644, "prw-r--r--"},
        {S_IFSOCK | 0755, "srwxr-xr-x"}, {0, "?---------"},
    };
    for (const auto& c : cases)
        EXPECT_STREQ(kx_mode_string(c.mode), c.text);
}

TEST(Helpers, Makedev)
{
    // The pairs surround the points where the number is split: 4095 and 255 are the largest values
    // that fit the low fields, 4096 and 256 the first that spill into the high ones.
    struct {
        unsigned major, minor;
    } cases[] = {
        {0, 0},
        {1, 3},
        {8, 17},
        {4095, 255},
        {4096, 256},
        {4095, 1048575},
        {0x12345, 0xABCDEF},
        {0xFFFFFFFF, 0xFFFFFFFF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kx_makedev(c.major, c.minor), makedev(c.major, c.minor))
            << c.major << ":" << c.minor;
    // Fixed values check the layout without the system macro. Major 1 and minor 3 give (1 << 8) |
    // 3 = 0x103; bit 12 of the major moves to bit 44 and bit 8 of the minor to bit 20.
    EXPECT_EQ(kx_makedev(1, 3), dev_t(0x103));
    EXPECT_EQ(kx_makedev(0x1000, 0x100), (dev_t(1) << 44) | (dev_t(1) << 20));
}

// ---- Escapes ----

TEST(Helpers, EscapeSequences)
{
    // Octal takes up to three digits but stops before the value passes 255: "777" uses two digits,
    // 7 * 8 + 7 = 63, and leaves the last 7. Hex takes at most two digits. For an unknown escape
    // the result is the backslash itself with nothing consumed, so the caller reads the next
    // character as ordinary text.
    struct {
        const char* text; // what follows the backslash
        int value;
        int used;
    } cases[] = {
        {"101", 'A', 3},   {"x41z", 'A', 3}, {"777", 63, 2}, {"400", 32, 2},  {"377", 255, 3},
        {"1234", 0123, 3}, {"0", 0, 1},      {"08", 0, 1},   {"xff", 255, 3}, {"xFFF", 255, 3},
        {"x4", 4, 2},      {"xg", '\\', 0},  {"x", '\\', 0}, {"n", '\n', 1},  {"a", '\a', 1},
        {"b", '\b', 1},    {"f", '\f', 1},   {"r", '\r', 1}, {"t", '\t', 1},  {"v", '\v', 1},
        {"\\", '\\', 1},   {"q", '\\', 0},   {"8", '\\', 0}, {"", '\\', 0},
    };
    for (const auto& c : cases) {
        const char* cursor = c.text;
        // A plain char may be signed, and 255 would then compare as -1.
        EXPECT_EQ(static_cast<unsigned char>(kx_process_escape_sequence(&cursor)), c.value)
            << '"' << c.text << '"';
        EXPECT_EQ(cursor - c.text, c.used) << '"' << c.text << '"';
    }
}

// ---- Users and groups (the host's own databases: root is 0) ----

constexpr uint32_t none = uint32_t(-1);
constexpr uint32_t unknown_id = 54321; // no such user or group on a test host

TEST(Helpers, ChownOwnerArgument)
{
    // A user followed by a bare colon also selects that user's own group; 54321 has no entry to
    // take one from, so its number serves as the group too. A part that is not given comes back as
    // `none`.
    struct {
        const char* text;
        uint32_t uid, gid;
    } cases[] = {
        {"root", 0, none},
        {"root.root", 0, 0},
        {"root:root", 0, 0},
        {"root:", 0, 0},
        {"0:", 0, 0},
        {"54321:", unknown_id, unknown_id},
        {":1", none, 1},
        {".1", none, 1},
        {":root", none, 0},
        {"0", 0, none},
        {"54321", unknown_id, none},
        {"root:54321", 0, unknown_id},
        {"54321:0", unknown_id, 0},
    };
    for (const auto& c : cases) {
        // The parser takes a writable string, so each literal is copied first.
        std::string text = c.text;
        // The 7s are neither expected ids nor `none`, so a field the parser failed to set would
        // show.
        uid_gid_pair pair{7, 7};
        parse_chown_usergroup_or_die(&pair, text.data());
        EXPECT_EQ(pair.uid, c.uid) << c.text;
        EXPECT_EQ(pair.gid, c.gid) << c.text;
    }
}

TEST(HelpersDeath, ChownOwnerArgumentUnknown)
{
    // A lone unknown name is reported as a user or as a group. When both parts are given, the
    // message quotes the whole argument without saying which part failed, and a separating dot is
    // printed as a colon.
    struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"nosuchuser_kx", "kaltrop: unknown user name: nosuchuser_kx"},
        {":nosuchgroup_kx", "kaltrop: unknown group name: nosuchgroup_kx"},
        {"nosuchuser_kx:root", "kaltrop: unknown user/group nosuchuser_kx:root"},
        {"root:nosuchgroup_kx", "kaltrop: unknown user/group root:nosuchgroup_kx"},
        {"nosuch.x", "kaltrop: unknown user/group nosuch:x"},
        // With a colon present a dot belongs to the user name.
        {"no.such:root", "kaltrop: unknown user/group no.such:root"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        uid_gid_pair pair;
        EXPECT_EXIT(parse_chown_usergroup_or_die(&pair, text.data()), testing::ExitedWithCode(1),
                    exact_line(c.message));
    }
}

TEST(Helpers, ResolveUserGroup)
{
    // The numeric flag governs a lone number: "0" resolves with it and fails without it. A group
    // number after the colon is accepted even when the flag is off.
    struct {
        const char* text;
        bool numeric;
        int ok;
        uint32_t uid, gid;
    } cases[] = {
        {"root", false, 1, 0, 0},
        {"0", true, 1, 0, 0},
        {"0", false, 0, 7, 7},
        {"54321", true, 1, unknown_id, unknown_id},
        {"root:54321", false, 1, 0, unknown_id},
        {"root:nosuchgroup_kx", true, 0, 0, 0},
        {"nosuchuser_kx:root", true, 0, 7, 7},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        uid_gid_pair pair{7, 7};
        EXPECT_EQ(resolve_user_group(&pair, text.data(), c.numeric), c.ok) << c.text;
        // Checked for failing rows too, so a split made while parsing has to be undone on every
        // path tested here.
        EXPECT_EQ(text, c.text) << "text left as it was";
        if (c.ok) {
            EXPECT_EQ(pair.uid, c.uid) << c.text;
            EXPECT_EQ(pair.gid, c.gid) << c.text;
        }
    }
}

// Stands in for a name lookup; -77 in a result proves that the text was not taken as a number.
long refuse_name(const char*) { return -77; }

TEST(Helpers, IdLookups)
{
    EXPECT_EQ(get_ug_id("12", refuse_name), 12);
    // The gateway's long is 32 bits: the largest id comes back as -1 there.
    EXPECT_EQ(uint32_t(get_ug_id("4294967295", refuse_name)), 4294967295u);
    EXPECT_EQ(get_ug_id("12a", refuse_name), -77);
    EXPECT_EQ(get_ug_id("12 ", refuse_name), -77);
    EXPECT_EQ(get_ug_id("-1", refuse_name), -77);
    EXPECT_EQ(xuname2uid("root"), 0);
    EXPECT_EQ(xgroup2gid("root"), 0);

    struct {
        int size;
        long uid;
        const char* name; // nullptr: a null result
    } cases[] = {
        {12, 0, "root"},        {3, 0, "ro"},   {12, unknown_id, "54321"},
        {4, unknown_id, "543"}, {0, 0, "root"}, {0, unknown_id, nullptr},
        {-1, 0, "root"},
        // An id past the largest signed 32-bit number is still an id, not a
        // negative number, where long has 32 bits too.
        {12, long(uint32_t(4000000123u)), "4000000123"},
    };
    for (const auto& c : cases) {
        char buf[16] = "untouched";
        const char* got = kx_getpwuid(buf, c.size, c.uid);
        if (!c.name) {
            EXPECT_EQ(got, nullptr);
            continue;
        }
        ASSERT_NE(got, nullptr);
        EXPECT_STREQ(got, c.name) << c.size << " " << c.uid;
        EXPECT_EQ(got == buf, c.size > 0);
    }
}

TEST(HelpersDeath, IdLookupsUnknown)
{
    char buf[4];
    EXPECT_EXIT(kx_getpwuid(buf, -1, unknown_id), testing::ExitedWithCode(1),
                exact_line("kaltrop: unknown uid 54321"));
    EXPECT_EXIT(xuname2uid("nosuchuser_kx"), testing::ExitedWithCode(1),
                exact_line("kaltrop: unknown user name: nosuchuser_kx"));
    EXPECT_EXIT(xgroup2gid("nosuchgroup_kx"), testing::ExitedWithCode(1),
                exact_line("kaltrop: unknown group name: nosuchgroup_kx"));
}

// ---- Strings ----

TEST(Helpers, WhiteSpaceAndCase)
{
    const char text[] = " \t\n word rest";
    EXPECT_EQ(skip_whitespace(text), text + 4);
    EXPECT_EQ(skip_non_whitespace(text + 4), text + 8);
    // Without a blank the scan stops at the terminator.
    const char* end = "abc";
    EXPECT_EQ(skip_non_whitespace(end), end + 3);
    // Has to be an array, since the conversion happens in place. Digits and the byte outside ASCII
    // stay as they are.
    char mixed[] = "MiXeD 123 \xC4";
    EXPECT_EQ(str_tolower(mixed), mixed);
    EXPECT_STREQ(mixed, "mixed 123 \xC4");
}

TEST(Helpers, SafeStrncpy)
{
    // The size includes the terminator, so "hello" needs 6 and a size of 3 keeps "he".
    struct {
        const char* src;
        size_t size;
        const char* result;
    } cases[] = {
        {"hello", 3, "he"}, {"hello", 6, "hello"}, {"hello", 16, "hello"},
        {"hello", 1, ""},   {"", 8, ""},
    };
    for (const auto& c : cases) {
        char buf[16];
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(safe_strncpy(buf, c.src, c.size), buf);
        EXPECT_STREQ(buf, c.result);
    }
    // Size 0 must not store even the terminator.
    char untouched[4] = "abc";
    safe_strncpy(untouched, "xyz", 0);
    EXPECT_STREQ(untouched, "abc");
}

TEST(Helpers, IndexInStrings)
{
    static const char list[] = "up\0down\0d\0"; // closed by the empty text
    // Only whole entries match: "do" and "downs" are not "down". The empty key is not found,
    // because the empty text marks the end of the list and is no entry.
    struct {
        const char* key;
        int index;
    } cases[] = {{"up", 0}, {"down", 1}, {"d", 2}, {"do", -1}, {"downs", -1}, {"", -1}};
    for (const auto& c : cases)
        EXPECT_EQ(index_in_strings(list, c.key), c.index) << c.key;
    EXPECT_EQ(index_in_strings("", "x"), -1);
}

TEST(Helpers, ListAppendsAtTheEnd)
{
    char a[] = "a", b[] = "b", c[] = "c";
    llist* head = nullptr;
    llist* first = llist_add_to_end(&head, a);
    EXPECT_EQ(head, first);
    llist* second = llist_add_to_end(&head, b);
    llist* third = llist_add_to_end(&head, c);
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(second->next, third);
    EXPECT_EQ(third->next, nullptr);
    // The node holds the caller's pointer, not a copy of the text.
    EXPECT_EQ(third->item, c);
    // Only the nodes are on the heap; the items are local arrays and must not be freed. The link
    // is read before its node goes away.
    while (head) {
        llist* next = head->next;
        free(head);
        head = next;
    }
}

TEST(HelpersDeath, AskConfirmationReadsOneLineEach)
{
    // Six questions over one input; bit i of the exit status is answer i.
    static const char input[] = "y\nno\n \t Yes please\n\nyy";
    // The lines answer 1, 0, 1, 0, 1, judged by the first character after leading blanks; the
    // empty line is a no. The sixth question meets the end of input, also a no, which leaves bits
    // 0, 2 and 4 set.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ASSERT_EQ(write(p[1], input, sizeof input - 1), ssize_t(sizeof input - 1));
    // Closed before the child starts, so that no writer remains and the sixth question sees the
    // end of input instead of waiting.
    close(p[1]);
    EXPECT_EXIT(
        {
            dup2(p[0], STDIN_FILENO);
            int bits = 0;
            for (int i = 0; i < 6; ++i)
                bits |= kx_ask_confirmation() << i;
            exit(bits);
        },
        testing::ExitedWithCode(0b010101), "");
    close(p[0]);
}

TEST(Helpers, Crc32Table)
{
    // The second argument picks the bit order. With 1 the table is built for the most significant
    // bit first, so entry 1 is the polynomial 0x04C11DB7 and entry 2 is that shifted left by one.
    uint32_t table[256];
    EXPECT_EQ(crc32_filltable(table, 1), table);
    struct {
        int index;
        uint32_t value;
    } big[] = {{0, 0}, {1, 0x04C11DB7}, {2, 0x09823B6E}, {128, 0x690CE0EE}, {255, 0xB1F740B4}};
    for (const auto& c : big)
        EXPECT_EQ(table[c.index], c.value) << c.index;

    // The check value of the bzip2 CRC over "123456789".
    uint32_t crc = 0xFFFFFFFF;
    // In this bit order the top byte of the remainder, combined with the input byte, selects the
    // entry, and the rest shifts left.
    for (const char* p = "123456789"; *p; ++p)
        crc = (crc << 8) ^ table[(crc >> 24) ^ static_cast<unsigned char>(*p)];
    EXPECT_EQ(~crc, 0xFC891918u);

    // A null table makes the function allocate one, which the caller frees. With 0 the order is
    // reversed, so the polynomial appears as 0xEDB88320 at entry 128.
    uint32_t* made = crc32_filltable(nullptr, 0);
    EXPECT_EQ(made[1], 0x77073096u);
    EXPECT_EQ(made[128], 0xEDB88320u);
    EXPECT_EQ(made[255], 0x2D02EF8Du);
    free(made);
}

} // namespace
