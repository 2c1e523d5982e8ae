// Authorization values for a 401 answer: Basic, and Digest with MD5 or
// md5-sess and qop auth or auth-int.
#include "transfer/http_auth.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <iterator>
#include <string_view>
#include <strings.h>

#include "core/libkx.h"
#include "platform/tls.h"
#include "transfer/transfer.h"

namespace {
constexpr size_t field_name_max = 32;
constexpr size_t field_value_max = 127;
constexpr size_t credentials_max = 255;
constexpr size_t header_max = 511;

// The challenge's fields, in the order the slots are searched.
constexpr const char* slot_names[] = {"realm",    "nonce", "qop",      "username",  "uri",
                                      "cnonce",   "nc",    "response", "algorithm", "opaque"};
enum slot : unsigned { s_realm, s_nonce, s_qop, s_username, s_uri, s_cnonce, s_nc, s_response,
                       s_algorithm, s_opaque, s_count };
static_assert(std::size(slot_names) == s_count);

[[noreturn]] void overflow() { kx_error_msg_and_die("buffer overflow"); }

void base64_encode(const unsigned char* in, size_t len, char* out)
{
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (size_t i = 0; i < len; i += 3) {
        unsigned v = unsigned(in[i]) << 16;
        if (i + 1 < len)
            v |= unsigned(in[i + 1]) << 8;
        if (i + 2 < len)
            v |= in[i + 2];
        *out++ = alphabet[(v >> 18) & 63];
        *out++ = alphabet[(v >> 12) & 63];
        *out++ = i + 1 < len ? alphabet[(v >> 6) & 63] : '=';
        *out++ = i + 2 < len ? alphabet[v & 63] : '=';
    }
    *out = '\0';
}

// "user:password", refusing (not cutting) a text over 255 characters.
void credentials(const http_target* t, char (&buf)[credentials_max + 1])
{
    const char* user = t->user ? t->user : "";
    const char* pass = t->password ? t->password : "";
    if (strlen(user) + 1 + strlen(pass) > credentials_max)
        overflow();
    snprintf(buf, sizeof buf, "%s:%s", user, pass);
}

char* basic(const http_target* t)
{
    char plain[credentials_max + 1];
    credentials(t, plain);
    char out[header_max + 1];
    size_t len = strlen(plain);
    if (6 + (len + 2) / 3 * 4 > header_max)
        overflow();
    memcpy(out, "Basic ", 6);
    base64_encode(reinterpret_cast<const unsigned char*>(plain), len, out + 6);
    return xstrdup(out);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Splits the challenge after "Digest" into the slots.
void parse_digest(const char* p, char* (&slots)[s_count])
{
    while (*p) {
        while (is_space(*p))
            ++p;
        if (!*p)
            kx_error_msg_and_die("syntax error");
        char name[field_name_max + 1];
        size_t n = 0;
        while (*p && *p != '=' && !is_space(*p) && n < field_name_max)
            name[n++] = *p++;
        name[n] = '\0';
        while (is_space(*p))
            ++p;
        if (*p == '=')
            ++p;
        while (is_space(*p))
            ++p;
        if (!*p)
            kx_error_msg_and_die("syntax error");
        const char* value;
        size_t len;
        if (*p == '"') {
            value = ++p;
            const char* close = strchr(p, '"');
            if (!close)
                kx_error_msg_and_die("syntax error");
            len = size_t(close - value);
            p = close + 1;
            while (is_space(*p))
                ++p;
        } else {
            value = p;
            while (*p && *p != ',' && !is_space(*p))
                ++p;
            len = size_t(p - value);
        }
        if (len > field_value_max)
            kx_error_msg_and_die("parse auth header error");
        for (unsigned i = 0; i < s_count; ++i) {
            if (!slots[i] && strncasecmp(name, slot_names[i], strlen(slot_names[i])) == 0) {
                slots[i] = static_cast<char*>(malloc(len + 1));
                if (!slots[i])
                    kx_error_msg_and_die("parse auth header error");
                memcpy(slots[i], value, len);
                slots[i][len] = '\0';
                break;
            }
        }
        if (*p == ',')
            ++p;
    }
}

// MD5 over the pieces, separated by single colons.
void md5_join(unsigned char digest[16], std::initializer_list<std::string_view> pieces)
{
    md5_context ctx;
    if (!md5_starts(&ctx))
        kx_error_msg_and_die("%s", kx_msg_memory_exhausted);
    bool first = true;
    for (std::string_view piece : pieces) {
        if (!first)
            md5_update(&ctx, ":", 1);
        first = false;
        md5_update(&ctx, piece.data(), piece.size());
    }
    md5_finish(&ctx, digest);
}

// Whether the comma- or blank-separated list holds `word` (any case).
bool list_has(const char* list, const char* word)
{
    size_t wl = strlen(word);
    for (const char* p = list; *p;) {
        while (*p == ',' || is_space(*p))
            ++p;
        const char* start = p;
        while (*p && *p != ',' && !is_space(*p))
            ++p;
        if (size_t(p - start) == wl && strncasecmp(start, word, wl) == 0)
            return true;
    }
    return false;
}

// The header value being built; a piece that does not fit is refused.
struct header_text {
    char text[header_max + 1];
    size_t used = 0;
};
KX_PRINTF(2, 3) void add(header_text& b, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(b.text + b.used, sizeof b.text - b.used, fmt, ap);
    va_end(ap);
    if (n < 0 || size_t(n) >= sizeof b.text - b.used)
        overflow();
    b.used += size_t(n);
}

char* digest(const char* challenge, const http_target* t, int method, const char* body_md5_hex)
{
    char* slots[s_count] = {};
    parse_digest(challenge, slots);
    const char* algorithm = slots[s_algorithm] ? slots[s_algorithm] : "MD5";
    if (!slots[s_realm] || !slots[s_nonce])
        kx_error_msg_and_die("lack fields");
    if (const char* why = kx::tls_load(false)) {
        xfunc_error_retval = transfer_failed;
        kx_error_msg_and_die("%s", why);
    }
    const char* user = t->user ? t->user : "";
    const char* pass = t->password ? t->password : "";
    char check[credentials_max + 1];
    credentials(t, check);
    const char* path = t->path ? t->path : "";

    // The protection as the server named it; of a list of several, one
    // of them (a list sent back would make the response one no server
    // checks).
    const char* qop = nullptr;
    if (slots[s_qop] && *slots[s_qop]) {
        qop = slots[s_qop];
        if (strpbrk(qop, ", \t")) {
            if (list_has(qop, "auth"))
                qop = "auth";
            else if (list_has(qop, "auth-int"))
                qop = "auth-int";
        }
    }

    const char* nc = "00000001"; // one request per challenge: the count stays 1
    char cnonce[33];
    {
        time_t now = time(nullptr);
        srand(unsigned(now));
        int r = rand();
        char seed[64];
        snprintf(seed, sizeof seed, "%lld:%d:Morvex", static_cast<long long>(now), r);
        unsigned char d[16];
        md5_join(d, {seed});
        md5_to_hex(d, cnonce);
    }

    unsigned char d[16];
    char ha1[33], ha2[33], response[33];
    md5_join(d, {user, slots[s_realm], pass});
    if (strcasecmp(algorithm, "md5-sess") == 0) {
        unsigned char first[16];
        memcpy(first, d, 16);
        md5_join(d, {std::string_view(reinterpret_cast<const char*>(first), 16), slots[s_nonce], cnonce});
    }
    md5_to_hex(d, ha1);
    const char* method_text = method == http_post ? "POST" : "GET";
    if (qop && strcasecmp(qop, "auth-int") == 0) {
        char empty[33];
        if (!body_md5_hex) {
            md5_join(d, {""});
            md5_to_hex(d, empty);
            body_md5_hex = empty;
        }
        md5_join(d, {method_text, path, body_md5_hex});
    } else {
        md5_join(d, {method_text, path});
    }
    md5_to_hex(d, ha2);
    if (qop)
        md5_join(d, {ha1, slots[s_nonce], nc, cnonce, qop, ha2});
    else
        md5_join(d, {ha1, slots[s_nonce], ha2});
    md5_to_hex(d, response);

    header_text out;
    add(out, "%s %s=\"%s\", %s=\"%s\", %s=\"%s\", %s=\"%s\", ", "Digest", "username", user, "realm",
        slots[s_realm], "nonce", slots[s_nonce], "uri", path);
    if (qop)
        add(out, "%s=%s, %s=\"%s\", %s=\"%s\", ", "nc", nc, "cnonce", cnonce, "qop", qop);
    add(out, "%s=\"%s\", ", "algorithm", algorithm);
    if (slots[s_opaque])
        add(out, "%s=\"%s\", ", "opaque", slots[s_opaque]);
    add(out, "%s=\"%s\"", "response", response);
    for (char* s : slots)
        free(s);
    return xstrdup(out.text);
}
} // namespace

void md5_to_hex(const unsigned char digest[16], char hex[33])
{
    static constexpr char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) {
        hex[2 * i] = digits[digest[i] >> 4];
        hex[2 * i + 1] = digits[digest[i] & 15];
    }
    hex[32] = '\0';
}

char* http_make_authorization(const char* challenge, const http_target* target, int method,
                              const char* body_md5_hex)
{
    if (strncasecmp(challenge, "Basic", 5) == 0)
        return basic(target);
    if (strncasecmp(challenge, "Digest", 6) == 0)
        return digest(challenge + 6, target, method, body_md5_hex);
    kx_error_msg_and_die("no response from server");
}
