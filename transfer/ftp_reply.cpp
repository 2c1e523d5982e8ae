// Readers of the FTP server's reply lines; server text is never trusted to
// be well formed, so each reader checks every character it uses.
#include "transfer/ftp_reply.h"

#include <cstring>

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The decimal in [from, to), at most `limit`; false for an empty, non-digit
// or too large text.
bool decimal(const char* from, const char* to, uint64_t limit, uint64_t* value)
{
    if (from >= to)
        return false;
    uint64_t v = 0;
    for (const char* p = from; p < to; ++p) {
        if (!is_digit(*p))
            return false;
        unsigned d = unsigned(*p - '0');
        if (v > (limit - d) / 10)
            return false;
        v = v * 10 + d;
    }
    *value = v;
    return true;
}

// The last `c` in [from, to), or null.
const char* last_of(const char* from, const char* to, char c)
{
    while (to > from) {
        --to;
        if (*to == c)
            return to;
    }
    return nullptr;
}
} // namespace

namespace kx {
void ftp_cut_line(char* line)
{
    char* crlf = strstr(line, "\r\n");
    if (crlf) {
        *crlf = '\0';
        return;
    }
    size_t n = strlen(line);
    if (n && line[n - 1] == '\n')
        line[n - 1] = '\0';
}

int ftp_reply_code(const char* line)
{
    if (!is_digit(line[0]) || !line[1] || !line[2] || line[3] != ' ')
        return -1;
    int code = 0;
    for (int i = 0; i < 3 && is_digit(line[i]); ++i)
        code = code * 10 + (line[i] - '0');
    return code;
}

bool ftp_pasv_port(const char* line, unsigned* port)
{
    const char* end = line + strlen(line);
    const char* close = last_of(line, end, ')');
    if (!close)
        return false;
    const char* c2 = last_of(line, close, ',');
    if (!c2)
        return false;
    const char* c1 = last_of(line, c2, ',');
    if (!c1)
        return false;
    uint64_t p1, p2;
    if (!decimal(c1 + 1, c2, 255, &p1) || !decimal(c2 + 1, close, 255, &p2))
        return false;
    *port = unsigned(p1 * 256 + p2);
    return true;
}

bool ftp_epsv_port(const char* line, unsigned* port)
{
    const char* end = line + strlen(line);
    const char* bar2 = last_of(line, end, '|');
    if (!bar2)
        return false;
    const char* bar1 = last_of(line, bar2, '|');
    if (!bar1)
        return false;
    uint64_t p;
    if (!decimal(bar1 + 1, bar2, 65535, &p))
        return false;
    *port = unsigned(p);
    return true;
}

bool ftp_size_value(const char* line, int64_t* size)
{
    size_t n = strlen(line);
    if (n < 5)
        return false;
    uint64_t v;
    if (!decimal(line + 4, line + n, uint64_t(INT64_MAX), &v))
        return false;
    *size = int64_t(v);
    return true;
}

int ftp_printable_length(const char* text)
{
    int n = 0;
    while (text[n] >= 32 && text[n] <= 126)
        ++n;
    return n;
}
} // namespace kx
