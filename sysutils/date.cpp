// The date applet: shows the current time, a given time or a file's time, and sets the clock.
#include "core/libkx.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>

namespace {
// bit i is the i-th letter of "Rs:ud:r:I::D:"
enum : uint32_t {
    opt_R = 1u << 0,
    opt_s = 1u << 1,
    opt_u = 1u << 2,
    opt_d = 1u << 3,
    opt_r = 1u << 4,
    opt_I = 1u << 5,
    opt_D = 1u << 6,
};

// The -I forms, in the order of their words.
enum class iso_form : uint8_t { date, hours, minutes, seconds };

[[noreturn]] void invalid_date(const char* text)
{
    // The shared text takes the date text as its one argument; its content is
    // not visible here, so the compiler cannot check the format.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    kx_error_msg_and_die(kx_msg_invalid_date, text);
#pragma GCC diagnostic pop
}

void use_utc()
{
    setenv("TZ", "UTC0", 1);
    tzset();
}

// `field` = `value` - `bias`, or false when that leaves the range of an int.
bool set_field(int& field, int value, int bias)
{
    return !__builtin_sub_overflow(value, bias, &field);
}

// sscanf over a date text with the conversions "%d" and "%Nd" (N: at most
// that many characters, sign included) and literal characters, except that
// a number that does not fit an int is refused instead of wrapping. Returns
// the number of fields stored, or -1 when a field is out of range.
int scan_fields(const char* text, const char* form, std::initializer_list<int*> fields)
{
    const char* in = text;
    int stored = 0;
    auto field = fields.begin();
    for (const char* f = form; *f; ++f) {
        if (*f != '%') {
            if (*in != *f)
                return stored;
            ++in;
            continue;
        }
        int width = 0;
        while (isdigit(static_cast<unsigned char>(f[1])))
            width = width * 10 + (*++f - '0');
        ++f; // the 'd'
        while (isspace(static_cast<unsigned char>(*in)))
            ++in;
        const char* limit = width ? in + width : nullptr;
        bool negative = *in == '-';
        if (*in == '-' || *in == '+')
            ++in;
        int value = 0;
        const char* digits = in;
        for (; (!limit || in < limit) && isdigit(static_cast<unsigned char>(*in)); ++in) {
            int digit = *in - '0';
            if (__builtin_mul_overflow(value, 10, &value)
                || __builtin_add_overflow(value, negative ? -digit : digit, &value))
                return -1;
        }
        if (in == digits)
            return stored;
        **field++ = value;
        ++stored;
    }
    return stored;
}

// MMDDhhmm[[CC]YY][.ss]; a year below 1900 is counted from 1900.
bool parse_digits(const char* text, struct tm& tm)
{
    int mon, mday, hour, min, year;
    int fields = scan_fields(text, "%2d%2d%2d%2d%d", {&mon, &mday, &hour, &min, &year});
    if (fields < 4 || fields > 5)
        return false;
    tm.tm_mon = mon - 1; // two digits at most: no overflow
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    if (fields == 5)
        tm.tm_year = year >= 1900 ? year - 1900 : year;
    if (const char* dot = strchr(text, '.')) {
        int sec;
        if (scan_fields(dot + 1, "%2d", {&sec}) != 1)
            return false;
        tm.tm_sec = sec;
    }
    return true;
}

// hh:mm[:ss], MM.DD-hh:mm[:ss] or YYYY.MM.DD-hh:mm[:ss]; the first form that
// fills all its fields wins, and a field out of range makes the text invalid.
bool parse_colon_form(const char* text, struct tm& tm)
{
    int year = tm.tm_year + 1900, mon = tm.tm_mon + 1, mday = tm.tm_mday;
    int hour = 0, min = 0, sec = 0;
    struct form {
        const char* text;
        std::initializer_list<int*> fields;
    };
    // A form that fails may have stored some fields; the form that wins
    // stores every field it names, and no other form stores the seconds.
    const form forms[] = {
        {"%d:%d:%d", {&hour, &min, &sec}},
        {"%d:%d", {&hour, &min}},
        {"%d.%d-%d:%d:%d", {&mon, &mday, &hour, &min, &sec}},
        {"%d.%d-%d:%d", {&mon, &mday, &hour, &min}},
        {"%d.%d.%d-%d:%d:%d", {&year, &mon, &mday, &hour, &min, &sec}},
        {"%d.%d.%d-%d:%d", {&year, &mon, &mday, &hour, &min}},
    };
    bool matched = false;
    for (const form& f : forms) {
        int stored = scan_fields(text, f.text, f.fields);
        if (stored < 0)
            return false;
        if (size_t(stored) == f.fields.size()) {
            matched = true;
            break;
        }
    }
    if (!matched)
        return false;
    tm.tm_mday = mday;
    tm.tm_hour = hour;
    tm.tm_min = min;
    tm.tm_sec = sec;
    return set_field(tm.tm_year, year, 1900) && set_field(tm.tm_mon, mon, 1);
}

// Replaces the time of day in `tm` by the one `text` gives (fields it does
// not give keep their values, the time of day is 0) and returns the time.
time_t parse_date(const char* text, const char* hint, struct tm& tm)
{
    tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
    bool parsed;
    if (hint)
        parsed = strptime(text, hint, &tm) != nullptr;
    else if (!strchr(text, ':'))
        parsed = parse_digits(text, tm);
    else
        parsed = parse_colon_form(text, tm);
    if (!parsed)
        invalid_date(text);

    tm.tm_isdst = -1;
    time_t t = mktime(&tm);
    // The gateway's clock counts seconds from 1970 in a signed 32-bit
    // number: a time before 1970, or one it cannot hold, is no date for it.
    if (t < 0 || t > INT32_MAX)
        invalid_date(text);
    return t;
}

// The format of -I: "%Y-%m-%d", then as far as asked "T%H", ":%M", ":%S"
// and the zone; the date alone has no zone.
void build_iso_format(char (&fmt)[32], iso_form form, char zone)
{
    strcpy(fmt, "%Y-%m-%d");
    if (form == iso_form::date)
        return;
    strcat(fmt, "T%H");
    if (form != iso_form::hours)
        strcat(fmt, ":%M");
    if (form == iso_form::seconds)
        strcat(fmt, ":%S");
    size_t len = strlen(fmt);
    fmt[len] = '%';
    fmt[len + 1] = zone;
}

// The output format: the operand's +FORMAT, else -I's, -R's or the default;
// "%f" at its start stands for the whole date in the colon form. `iso_fmt`
// holds the -I format when that is chosen.
const char* output_format(const char* given, uint32_t opts, iso_form iso, bool utc,
                          char (&iso_fmt)[32])
{
    const char* fmt = given;
    if (!fmt) {
        if (opts & opt_I) {
            build_iso_format(iso_fmt, iso, utc ? 'Z' : 'z');
            fmt = iso_fmt;
        } else if (opts & opt_R) {
            fmt = utc ? "%a, %d %b %Y %H:%M:%S %Z" : "%a, %d %b %Y %H:%M:%S %z";
        } else {
            fmt = "%a %b %e %H:%M:%S %Z %Y";
        }
    }
    if (strncmp(fmt, "%f", 2) == 0)
        fmt = "%Y.%m.%d-%H:%M:%S";
    return fmt;
}

// Formats `tm` into the shared buffer; a result that does not fit is empty.
const char* format_time(const char* fmt, const struct tm& tm)
{
    // The format is the user's own (+FORMAT) or one of ours.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    size_t len = strftime(kx_common_bufsiz1, kx_common_bufsiz, fmt, &tm);
#pragma GCC diagnostic pop
    kx_common_bufsiz1[len] = '\0';
    return kx_common_bufsiz1;
}
} // namespace

int date_main(int, char** argv)
{
    char* date_text = nullptr; // -s and -d share it
    char* ref_file = nullptr;
    char* iso_word = nullptr;
    char* hint = nullptr;
    opt_complementary = "d--s:s--d:R--I:I--R";
    uint32_t opts =
        getopt32(argv, "Rs:ud:r:I::D:", &date_text, &date_text, &ref_file, &iso_word, &hint);
    bool utc = opts & opt_u;
    if (utc)
        use_utc();

    iso_form iso = iso_form::date;
    if (opts & opt_I) {
        int word = iso_word ? index_in_strings("date\0hours\0minutes\0seconds\0", iso_word) : 0;
        if (word < 0)
            kx_show_usage();
        iso = iso_form(word);
    }

    // The first operand alone counts: +FORMAT, or a date to set.
    const char* fmt = nullptr;
    bool set_clock = opts & opt_s;
    if (char* operand = argv[optind]) {
        if (operand[0] == '+')
            fmt = operand + 1;
        else if (!date_text) {
            date_text = operand;
            set_clock = true;
        }
    }

    time_t when;
    if (opts & opt_r) {
        struct stat sb;
        xstat(ref_file, &sb);
        when = sb.st_mtime;
    } else {
        when = time(nullptr);
    }
    struct tm tm {};
    if (!localtime_r(&when, &tm))
        kx_perror_nomsg_and_die();

    if (date_text) {
        when = parse_date(date_text, hint, tm);
        if (utc)
            use_utc();
    }

    if (set_clock) {
        struct timespec ts {};
        ts.tv_sec = when;
        if (clock_settime(CLOCK_REALTIME, &ts) != 0)
            kx_perror_msg("cannot set date"); // the time is shown all the same
    }

    char iso_fmt[32] = {};
    fmt = output_format(fmt, opts, iso, utc, iso_fmt);
    puts(*fmt ? format_time(fmt, tm) : "");
    // A time that never reached its reader is a failure, not a success.
    if (fflush(stdout) != 0)
        kx_simple_perror_msg_and_die(kx_msg_standard_output);
    return 0;
}
