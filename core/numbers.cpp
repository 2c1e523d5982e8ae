// Number conversion with the gateway's 32-bit `long`, checked decimal
// conversion for option and operand values, and decimal formatting.
#include "core/libkx.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>

namespace {

bool valid_base(int base) { return base == 0 || (base >= 2 && base <= 36); }

// The all-ones result with ERANGE: how the checked conversions refuse a text.
template <class T> T refuse()
{
    errno = ERANGE;
    return T(~T(0));
}

// Shared tail of kx_strtoul and kx_strtol: judges what the conversion left
// behind. `stop` is where it ended; errno holds its own verdict.
template <class T> T judge(T value, const char* text, const char* stop, char** end)
{
    if (end)
        *end = const_cast<char*>(stop);
    // No digit used: "-" alone, or a sign before something that is no number.
    // Reporting 0 here would pass a non-number off as a value.
    if (stop == text)
        return refuse<T>();
    if (*stop) {
        if (isalnum(static_cast<unsigned char>(*stop)) || errno)
            return refuse<T>();
        errno = EINVAL; // a number, followed by something such as a blank or a dot
    }
    return value;
}

} // namespace

namespace kx {

ulong_t strtoul32(const char* text, char** end, int base)
{
    if (!valid_base(base)) {
        if (end)
            *end = const_cast<char*>(text);
        errno = EINVAL;
        return 0;
    }
    // The host's conversion is 64 bits wide; it does the white space, sign,
    // prefix and end-position work, and the magnitude is judged here.
    const char* p = text;
    while (isspace(static_cast<unsigned char>(*p)))
        ++p;
    bool negative = *p == '-';
    int saved = errno;
    errno = 0;
    unsigned long long wide = strtoull(text, end, base);
    bool wide_overflow = errno == ERANGE;
    errno = saved;
    unsigned long long magnitude = negative ? 0ull - wide : wide;
    if (wide_overflow || magnitude > ulong_max) {
        errno = ERANGE;
        return ulong_max;
    }
    // A negative text wraps as it does in the 32-bit platform's strtoul.
    ulong_t value = static_cast<ulong_t>(magnitude);
    return negative ? ulong_t(0u - value) : value;
}

long_t strtol32(const char* text, char** end, int base)
{
    if (!valid_base(base)) {
        if (end)
            *end = const_cast<char*>(text);
        errno = EINVAL;
        return 0;
    }
    int saved = errno;
    errno = 0;
    long long wide = strtoll(text, end, base);
    bool wide_overflow = errno == ERANGE;
    errno = saved;
    if (wide_overflow || wide > long_max || wide < long_min) {
        errno = ERANGE;
        return wide < 0 ? long_min : long_max;
    }
    return static_cast<long_t>(wide);
}

ulong_t parse_unsigned_in_range(const char* text, ulong_t lower, ulong_t upper)
{
    unsigned char first = static_cast<unsigned char>(text[0]);
    if (first != '-' && first != '+' && !isspace(first)) {
        int saved = errno;
        errno = 0;
        char* stop;
        ulong_t value = strtoul32(text, &stop, 10);
        if (errno == 0 && stop != text && *stop == '\0') {
            errno = saved;
            if (value < lower || value > upper)
                kx_error_msg_and_die("number %s is not in %llu..%llu range", text,
                                     static_cast<unsigned long long>(lower),
                                     static_cast<unsigned long long>(upper));
            return value;
        }
    }
    kx_error_msg_and_die("invalid number '%s'", text);
}

} // namespace kx

kx::ulong_t kx_strtoul(const char* text, char** end, int base)
{
    // No sign and no leading blank: the callers want a bare number.
    if (!isalnum(static_cast<unsigned char>(text[0]))) {
        if (end)
            *end = const_cast<char*>(text);
        return refuse<kx::ulong_t>();
    }
    errno = 0;
    char* stop;
    kx::ulong_t value = kx::strtoul32(text, &stop, base);
    return judge(value, text, stop, end);
}

kx::long_t kx_strtol(const char* text, char** end, int base)
{
    if (text[0] != '-' && !isalnum(static_cast<unsigned char>(text[0]))) {
        if (end)
            *end = const_cast<char*>(text);
        return refuse<kx::long_t>();
    }
    errno = 0;
    char* stop;
    kx::long_t value = kx::strtol32(text, &stop, base);
    return judge(value, text, stop, end);
}

kx::ulong_t xatoul(const char* text) { return kx::parse_unsigned_in_range(text, 0, kx::ulong_max); }

kx::ulong_t xatoul_range(const char* text, kx::ulong_t lower, kx::ulong_t upper)
{
    return kx::parse_unsigned_in_range(text, lower, upper);
}

uint16_t xatou16(const char* text)
{
    return static_cast<uint16_t>(kx::parse_unsigned_in_range(text, 0, UINT16_MAX));
}

unsigned xatoi_u(const char* text) { return kx::parse_unsigned_in_range(text, 0, INT_MAX); }

char* uint_to_text(char* buf, unsigned n, int size)
{
    if (size <= 0)
        return buf;
    int room = size - 1;
    char* p = buf;
    bool started = false;
    for (unsigned place = 1000000000u; place != 0; place /= 10) {
        unsigned digit = n / place;
        n %= place;
        if (!started && digit == 0 && place != 1)
            continue;
        if (room == 0)
            break; // keep the leading digits of what does not fit
        *p++ = static_cast<char>('0' + digit);
        --room;
        started = true;
    }
    *p = '\0';
    return p;
}

char* int_to_text(char* buf, int n, int size)
{
    if (n >= 0)
        return uint_to_text(buf, unsigned(n), size);
    if (size <= 1)
        return uint_to_text(buf, 0, size > 0 ? 1 : 0); // room for the NUL alone
    *buf = '-';
    // Unsigned negation: the magnitude of INT_MIN does not fit an int.
    return uint_to_text(buf + 1, 0u - unsigned(n), size - 1);
}

char* itoa(int n)
{
    static char buf[12]; // "-2147483648" and the NUL
    int_to_text(buf, n, sizeof buf);
    return buf;
}
