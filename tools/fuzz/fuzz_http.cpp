// Fuzz target for wget's parsers of server input: the status line and
// header lines, chunk-size lines, WWW-Authenticate challenges and the URLs
// of redirections. The first byte picks the parser, the rest is the text.
// Run with ASAN_OPTIONS=detect_leaks=0, like every target of this tree.
#include "core/libkx.h"
#include "tools/fuzz/fuzz_common.h"
#include "transfer/http_auth.h"
#include "transfer/wget.h"

#include <cstdlib>
#include <cstring>

namespace {

// Each line of the text as a header line, the first as the status line.
void headers(char* text)
{
    int status = http_status_of(text);
    check(status >= 0);
    for (char* line = text; line && *line;) {
        char* next = strchr(line, '\n');
        if (next)
            *next++ = '\0';
        size_t len = strlen(line);
        char* name;
        char* value;
        if (http_split_header(line, &name, &value)) {
            check(name == line);
            check(value > name && value <= line + len);
            check(!strpbrk(value, "\r\n"));
            for (char* p = name; *p; ++p)
                check(*p < 'A' || *p > 'Z');
        }
        line = next;
    }
}

void chunk(const char* text)
{
    int64_t size = http_chunk_size(text);
    check(size >= -1);
}

void challenge(const char* text)
{
    http_target t{};
    t.user = const_cast<char*>("admin");
    t.password = const_cast<char*>("s3cret");
    t.path = const_cast<char*>("/a/b");
    char* v = http_make_authorization(text, &t, http_get, nullptr);
    check(strlen(v) <= 511);
    free(v);
}

void url(const char* text)
{
    http_target t{};
    http_parse_url(text, &t);
    check(t.path && t.path[0] == '/');
    check(t.host && t.port >= 0 && t.port <= 65535);
    check(!strchr(t.host, '/') && !strchr(t.host, '@'));
    free(t.host);
    free(t.path);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return run_on_text(data, size, [&](char* text) {
        switch (data[0] % 4) {
        case 0:
            headers(text);
            break;
        case 1:
            chunk(text);
            break;
        case 2:
            challenge(text);
            break;
        case 3:
            url(text);
            break;
        }
    });
}
