// Fuzz target for the text parsers of the helpers: numbers, modes, escapes
// and chown's owner argument. The first byte picks the parser (and a base or
// a start mode), the rest is the text.
// Run with ASAN_OPTIONS=detect_leaks=0, like every target of this tree.
#include "core/libkx.h"
#include "tools/fuzz/fuzz_common.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

void numbers(const char* text, unsigned pick)
{
    int base = int(pick % 38) - 1; // -1 and 37 are bad bases too
    char* end;
    kx_strtoul(text, &end, base);
    check(end >= text && end <= text + strlen(text));
    kx_strtol(text, &end, base);
    check(end >= text && end <= text + strlen(text));
    errno = 0;
    kx::long_t n = kx::strtol32(text, &end, 10);
    // What itoa writes reads back as the same number.
    if (errno == 0 && end != text)
        check(kx::strtol32(itoa(n), nullptr, 10) == n);
    kx::strtoul32(text, &end, base);
    check(end >= text && end <= text + strlen(text));
}

void ranged(const char* text, unsigned pick)
{
    kx::ulong_t upper = pick * 1000u;
    kx::ulong_t value = xatoul_range(text, pick, upper);
    check(value >= pick && value <= upper);
}

void mode(const char* text, unsigned pick)
{
    mode_t start = (pick & 1 ? S_IFDIR : S_IFREG) | ((pick * 0x9E5u) & 07777);
    mode_t m = start;
    if (!kx_parse_mode(text, &m))
        check(m == start);
    check(strlen(kx_mode_string(m)) == 10);
}

void escapes(const char* text)
{
    const char* end = text + strlen(text);
    for (const char* p = text; p < end;) {
        const char* before = p;
        kx_process_escape_sequence(&p);
        check(p >= before && p <= before + 3 && p <= end);
        if (p == before)
            ++p; // an unknown escape uses nothing
    }
}

void owner(char* text, unsigned pick)
{
    uid_gid_pair pair;
    if (pick & 1)
        parse_chown_usergroup_or_die(&pair, text);
    else
        resolve_user_group(&pair, text, pick & 2);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return run_on_text(data, size, [&](char* text) {
        unsigned pick = data[0] >> 3;
        switch (data[0] & 7) {
        case 0:
        case 1:
            numbers(text, pick);
            break;
        case 2:
            ranged(text, pick);
            break;
        case 3:
        case 4:
            mode(text, pick);
            break;
        case 5:
            escapes(text);
            break;
        default:
            owner(text, pick);
            break;
        }
    });
}
