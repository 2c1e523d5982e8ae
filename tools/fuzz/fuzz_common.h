// What the fuzz targets share: the library's fatal paths (kx::die_hook)
// unwind back to the target instead of ending the process, and a broken
// promise of the code under test stops the run where libFuzzer sees it.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

struct fuzz_exit {}; // a fatal path, unwound back to the target

[[noreturn]] inline void throw_exit()
{
    throw fuzz_exit{};
}

inline void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// The input after its first byte, as a NUL-terminated text of exactly the
// input's size, so that reading past its end is caught. Freed with free().
inline char* fuzz_text(const uint8_t* data, size_t size)
{
    char* text = static_cast<char*>(malloc(size));
    memcpy(text, data + 1, size - 1);
    text[size - 1] = '\0';
    return text;
}
