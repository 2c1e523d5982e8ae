// Small string utilities: backslash escapes, white-space scanning, word
// lists, the string list, the yes/no prompt and the CRC-32 table.
#include "core/libkx.h"

#include <cctype>
#include <cstring>

namespace {

// Value of `c` as a digit of `base` (8 or 16), or -1.
int digit_value(char c, unsigned base)
{
    int d = hex_digit_value(c);
    return unsigned(d) < base ? d : -1;
}

} // namespace

int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

char kx_process_escape_sequence(const char** cursor)
{
    const char* start = *cursor;
    const char* p = start;
    unsigned base = 8;
    int room = 3; // digits in all, the `x` of a hex escape counting as one
    if (*p == 'x') {
        base = 16;
        ++p;
        --room;
    }
    unsigned value = 0;
    int used = 0;
    for (; used < room; ++used, ++p) {
        int d = digit_value(*p, base);
        if (d < 0 || value * base + unsigned(d) > 255)
            break; // that digit stays for the caller
        value = value * base + unsigned(d);
    }
    if (used > 0) {
        *cursor = p;
        return static_cast<char>(value);
    }

    // No digit: an `x` is given back and judged like any other letter.
    static constexpr char letters[] = "abfnrtv\\";
    static constexpr char controls[] = "\a\b\f\n\r\t\v\\";
    const char* hit = *start ? strchr(letters, *start) : nullptr;
    if (!hit) {
        *cursor = start;
        return '\\'; // the backslash stands for itself; the letter follows as text
    }
    *cursor = start + 1;
    return controls[hit - letters];
}

char* skip_whitespace(const char* s)
{
    while (isspace(static_cast<unsigned char>(*s)))
        ++s;
    return const_cast<char*>(s);
}

char* skip_non_whitespace(const char* s)
{
    while (*s && !isspace(static_cast<unsigned char>(*s)))
        ++s;
    return const_cast<char*>(s);
}

char* str_tolower(char* s)
{
    for (char* p = s; *p; ++p)
        *p = static_cast<char>(tolower(static_cast<unsigned char>(*p)));
    return s;
}

char* safe_strncpy(char* dst, const char* src, size_t size)
{
    if (size == 0)
        return dst;
    size_t n = strnlen(src, size - 1);
    memcpy(dst, src, n);
    dst[n] = '\0';
    return dst;
}

int index_in_strings(const char* list, const char* key)
{
    for (int index = 0; *list; ++index) {
        if (strcmp(list, key) == 0)
            return index;
        list += strlen(list) + 1;
    }
    return -1;
}

llist* llist_add_to_end(llist** list, char* item)
{
    llist* node = static_cast<llist*>(xmalloc(sizeof(llist)));
    node->item = item;
    node->next = nullptr;
    llist** tail = list;
    while (*tail)
        tail = &(*tail)->next;
    *tail = node;
    return node;
}

int kx_ask_confirmation()
{
    // The answer is the first non-blank character of the line; a line of
    // blanks alone, or end of file, is a no. The whole line is consumed so
    // that the next question reads the next answer.
    int answer = -1;
    int c;
    while ((c = getchar()) != EOF && c != '\n')
        if (answer < 0 && !isspace(c))
            answer = (c == 'y' || c == 'Y');
    return answer == 1;
}

uint32_t* crc32_filltable(uint32_t* table, int big_endian)
{
    if (!table)
        table = static_cast<uint32_t*>(xmalloc(256 * sizeof(uint32_t)));
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c;
        if (big_endian) {
            c = i << 24;
            for (int bit = 0; bit < 8; ++bit)
                c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
        } else {
            // The same polynomial, bit-reversed, for the least significant
            // bit first (the gzip and Ethernet order).
            c = i;
            for (int bit = 0; bit < 8; ++bit)
                c = (c & 1u) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        }
        table[i] = c;
    }
    return table;
}
