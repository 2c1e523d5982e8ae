// The parsers of wget's server input (transfer/wget.cpp), apart so that
// they can be tested and fuzzed on their own.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transfer/http_auth.h"

// The status of a status line: the number after its first word; 0 when
// there is none.
int http_status_of(const char* line);

// Splits a header line in place: false for the empty line that ends the
// headers; else true with *name (lower-cased) and *value (without leading
// blanks, cut at CR or LF) pointing into the line. Dies "bad header line:
// %s" for a name with other characters than letters, digits, '-' and '.'.
bool http_split_header(char* line, char** name, char** value);

// The size of a chunk-size line (hex digits, then an optional extension or
// blanks, then the line end), or -1 when it is none or too large.
int64_t http_chunk_size(const char* line);

// Parses an absolute "http://" or "https://" URL into the target's host
// (with "[...]" kept for an IPv6 literal), port and path (which always
// begins with "/"); a user part is split off and dropped. Dies "not an
// https or http url: %s" for another scheme or a bad port.
void http_parse_url(const char* url, http_target* target);

// The text of s up to its first control character, as a new string: what
// the server said, fit for a message line.
[[nodiscard]] char* http_printable(const char* s);
