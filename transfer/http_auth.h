// The HTTP client's request target and its authorization values (Basic and
// Digest), shared by wget and its tests.
#pragma once

#include <cstddef>

// The request target of one wget run, updated by redirections.
struct http_target {
    char* host;       // Host header text ("[v6]" for an IPv6 literal)
    char* path;       // as sent on the request line
    char* user;       // -u, or null
    char* password;   // -p (a copy; argv's text is wiped), or null
    char* local_file; // -l
    int port;
    int is_http; // 1 for "http://", 0 for "https://" (set by the URL parser)
};

enum : int { http_get = 1, http_post = 2 };

// The Authorization value for the WWW-Authenticate `challenge`, for the
// target's user, password and path and `method` (http_get or http_post),
// as a new string. `body_md5_hex` is the hex MD5 of the request's body for
// qop "auth-int" (null: the empty body). Dies on a challenge it cannot
// answer ("no response from server", "syntax error", "parse auth header
// error", "lack fields") and with "buffer overflow" when a text would not
// fit its buffer; the caller sets the exit code first.
[[nodiscard]] char* http_make_authorization(const char* challenge, const http_target* target, int method,
                                            const char* body_md5_hex);

// 32 lower-case hex characters and a NUL for a 16-byte digest.
void md5_to_hex(const unsigned char digest[16], char hex[33]);
