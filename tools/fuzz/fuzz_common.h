// What the fuzz targets share: the library's fatal paths (kx::die_hook)
// unwind back to the target instead of ending the process, and a broken
// promise of the code under test stops the run where libFuzzer sees it.
#pragma once

#include "core/libkx.h"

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

// A copy of `len` bytes in a block of exactly that size (one byte for
// none), so that reading past them is caught. Freed with free().
inline unsigned char* fuzz_bytes(const uint8_t* bytes, size_t len)
{
    auto* copy = static_cast<unsigned char*>(malloc(len ? len : 1));
    memcpy(copy, bytes, len);
    return copy;
}

// Runs body() with the library's fatal paths unwinding back here (dying
// is an ordinary end for most inputs) and its messages off (they would be
// noise on nearly every run).
template <class Body> void run_quietly(Body body)
{
    kx::die_hook = throw_exit;
    logmode = LOGMODE_NONE;
    try {
        body();
    } catch (const fuzz_exit&) {
    }
}

// The run of a target whose input is a picking byte and a text: body(text)
// under run_quietly, with the text of fuzz_text freed after it.
template <class Body> int run_on_text(const uint8_t* data, size_t size, Body body)
{
    if (size == 0)
        return 0;
    char* text = fuzz_text(data, size);
    run_quietly([&] { body(text); });
    free(text);
    return 0;
}
