// Authorization values for 401 answers: Basic, Digest and their refusals.
#include "transfer/http_auth.h"

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gtest/gtest.h>
#include <string>

#include "core/libkx.h"
#include "platform/tls.h"

namespace {

// Pins the Authorization values that http_make_authorization builds from a server's challenge, a
// target, a method and an optional body digest. Accepted challenges go through make(), which
// copies the returned heap text and frees it; field() then picks single values out of it, and
// md5_hex rebuilds the digests to compare with. Refusals end the process, so they run in child
// processes and are matched by exit code and message. A target keeps bare pointers, so the strings
// behind it must outlive the call.
http_target target(const char* user, const char* pass, const char* path = "/dir/index.html")
{
    http_target t{};
    t.user = const_cast<char*>(user);
    t.password = const_cast<char*>(pass);
    t.path = const_cast<char*>(path);
    return t;
}

std::string md5_hex(const std::string& s)
{
    // The hash functions are reached through tls_load, where null means success. Each call loads
    // again, so repeated loading has to succeed too.
    EXPECT_EQ(kx::tls_load(false), nullptr);
    md5_context c;
    EXPECT_TRUE(md5_starts(&c));
    md5_update(&c, s.data(), s.size());
    unsigned char d[16];
    md5_finish(&c, d);
    // Two digits for each of the 16 bytes, plus the NUL that the conversion to std::string relies
    // on.
    char hex[33];
    md5_to_hex(d, hex);
    return hex;
}

std::string make(const char* challenge, const http_target& t, int method = http_get,
                 const char* body = nullptr)
{
    char* v = http_make_authorization(challenge, &t, method, body);
    std::string s = v;
    free(v);
    return s;
}

// The value of `name="..."` or `name=...` in a Digest header value.
std::string field(const std::string& h, const std::string& name)
{
    // The leading space keeps a search for nonce from stopping inside cnonce.
    size_t at = h.find(" " + name + "=");
    if (at == std::string::npos)
        return "<none>";
    // Steps over the space before the name and the equals sign after it.
    at += name.size() + 2;
    bool quoted = h[at] == '"';
    if (quoted)
        ++at;
    // A bare value in last place has no comma after it; end is then npos and substr takes the
    // rest.
    size_t end = h.find(quoted ? '"' : ',', at);
    return h.substr(at, end - at);
}

TEST(HttpAuth, Md5KnownAnswers)
{
    EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
    // The Digest tests below start from this same user:realm:password text, so a failure here
    // explains theirs.
    EXPECT_EQ(md5_hex("Mufasa:testrealm@host.com:Circle Of Life"), "939e7578ed9e3c518a452acee763bce9");
}

TEST(HttpAuth, Basic)
{
    EXPECT_EQ(make("Basic realm=\"x\"", target("Aladdin", "open sesame")),
              "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
    // The scheme matches in any case but is answered as "Basic". An empty password keeps its
    // colon: the two bytes "u:" become "dTo=".
    EXPECT_EQ(make("basic", target("u", "")), "Basic dTo=");
    std::string user(127, 'u'), pass(127, 'p'); // 255 characters in all: still fits
    std::string v = make("BASIC", target(user.c_str(), pass.c_str()));
    // 127 + 1 + 127 = 255 bytes make 85 groups of three, hence 340 characters without padding,
    // after the 6 of "Basic ".
    EXPECT_EQ(v.size(), 6u + 340u);
}

TEST(HttpAuth, DigestWithoutQop)
{
    // Without qop no cnonce enters the value, so nothing varies between runs and the whole text
    // can be compared.
    std::string v = make("Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\"",
                         target("Mufasa", "Circle Of Life"));
    EXPECT_EQ(v, "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
                 "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
                 "algorithm=\"MD5\", response=\"670fd8c2df070c60b045671b8b24ff02\"");
    // POST hashes its own method; an opaque value is echoed; bare values parse.
    v = make("Digest nonce=dcd98b7102dd2f0e8b11d0f600bfb0c093,realm=\"testrealm@host.com\",opaque=\"5ccc\"",
             target("Mufasa", "Circle Of Life", "/up"), http_post);
    EXPECT_EQ(field(v, "response"), "458a4aff5a0aeda7655b2adbe28b0d8a");
    EXPECT_EQ(field(v, "opaque"), "5ccc");
    EXPECT_EQ(field(v, "uri"), "/up");
    EXPECT_EQ(field(v, "nc"), "<none>");
}

// The cnonce a run at `t` makes.
std::string cnonce_at(time_t t)
{
    // The same seed gives the same first rand(), so the cnonce can be rebuilt from the second it
    // was made in. This reseeds the generator of the whole process.
    srand(unsigned(t));
    int r = rand();
    return md5_hex(std::to_string(t) + ":" + std::to_string(r) + ":Morvex");
}

TEST(HttpAuth, DigestWithQop)
{
    struct row {
        const char* qop;
        const char* chosen;
        const char* algorithm;
    };
    // Where a list offers auth, it wins over auth-int whatever the order.
    const row rows[] = {
        {"auth", "auth", "MD5"},
        {"auth,auth-int", "auth", "MD5"},
        {"auth-int, auth", "auth", "MD5-sess"},
        {"auth-int", "auth-int", "MD5"},
        {"auth-int", "auth-int", "md5-sess"},
        // One option alone goes back as the server wrote it.
        {"AUTH", "AUTH", "MD5"},
        {"Auth-Int", "Auth-Int", "MD5"},
        {"auth-conf", "auth-conf", "MD5"},
    };
    const std::string nonce = "dcd98b7102dd2f0e8b11d0f600bfb0c093";
    for (const row& r : rows) {
        std::string challenge = "Digest realm=\"testrealm@host.com\", qop=\"" + std::string(r.qop) +
                                "\", nonce=\"" + nonce + "\", algorithm=" + r.algorithm;
        // The call may cross into the next second, so the cnonce may match the clock read before
        // it or after it.
        time_t before = time(nullptr);
        std::string v = make(challenge.c_str(), target("Mufasa", "Circle Of Life"));
        time_t after = time(nullptr);
        std::string cnonce = field(v, "cnonce");
        EXPECT_TRUE(cnonce == cnonce_at(before) || cnonce == cnonce_at(after)) << v;
        EXPECT_EQ(field(v, "qop"), r.chosen);
        EXPECT_EQ(field(v, "nc"), "00000001");
        EXPECT_EQ(field(v, "algorithm"), r.algorithm);
        std::string ha1 = md5_hex("Mufasa:testrealm@host.com:Circle Of Life");
        // The session form hashes the 16 raw digest bytes, not their 32 hex digits: "939e..."
        // becomes 0x93, 0x9e and so on. A zero byte among them does no harm, as md5_hex passes the
        // length along.
        if (strcasecmp(r.algorithm, "md5-sess") == 0) {
            std::string raw;
            for (size_t i = 0; i < 32; i += 2)
                raw += char(std::stoi(ha1.substr(i, 2), nullptr, 16));
            ha1 = md5_hex(raw + ":" + nonce + ":" + cnonce);
        }
        std::string a2 = "GET:/dir/index.html";
        // auth-int adds the body's digest to ha2; make() passed no body, so that of empty input is
        // expected.
        if (strcasecmp(r.chosen, "auth-int") == 0)
            a2 += ":" + md5_hex("");
        // The qop is hashed in the server's spelling, so "AUTH" does not turn into "auth" here.
        std::string expect =
            md5_hex(ha1 + ":" + nonce + ":00000001:" + cnonce + ":" + r.chosen + ":" + md5_hex(a2));
        EXPECT_EQ(field(v, "response"), expect) << v;
        EXPECT_EQ(v.find("Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"" + nonce +
                         "\", uri=\"/dir/index.html\", nc=00000001, cnonce=\""),
                  0u)
            << v;
    }
}

TEST(HttpAuth, DigestOfABody)
{
    // The body argument is the hex digest of the body, not its bytes, and goes into ha2 unchanged.
    std::string body = md5_hex("the body");
    std::string v = make("Digest realm=r, nonce=n, qop=auth-int", target("u", "p", "/x"), http_post,
                         body.c_str());
    std::string ha1 = md5_hex("u:r:p");
    std::string ha2 = md5_hex("POST:/x:" + body);
    EXPECT_EQ(field(v, "response"),
              md5_hex(ha1 + ":n:00000001:" + field(v, "cnonce") + ":auth-int:" + ha2));
}

TEST(HttpAuthDeath, Refusals)
{
    std::string long_value = "Digest realm=\"" + std::string(128, 'r') + "\", nonce=n";
    std::string ok_value = "Digest realm=\"" + std::string(127, 'r') + "\", nonce=n";
    std::string user(128, 'u'), pass(127, 'p'); // 256 characters: refused, never cut
    // user:realm:password is only 100 + 1 + 127 + 1 + 1 = 230 characters here, below the refused
    // 256; it is the assembled header that grows too long.
    std::string long_nonce = "Digest realm=\"" + std::string(127, 'r') + "\", nonce=\"" +
                             std::string(127, 'n') + "\", opaque=\"" + std::string(127, 'o') + "\"";
    std::string user100(100, 'u');
    struct row {
        std::string challenge;
        http_target t;
        const char* message;
    };
    const row rows[] = {
        {"Negotiate abc", target("u", "p"), "no response from server"},
        {"Digest realm=\"x\"", target("u", "p"), "lack fields"},
        {"Digest nonce=\"x\"", target("u", "p"), "lack fields"},
        {"Digest realm=\"x\", ", target("u", "p"), "syntax error"},
        {"Digest realm=", target("u", "p"), "syntax error"},
        {"Digest realm=\"x", target("u", "p"), "syntax error"},
        {long_value, target("u", "p"), "parse auth header error"},
        {"Basic", target(user.c_str(), pass.c_str()), "buffer overflow"},
        {"Digest realm=r, nonce=n", target(user.c_str(), pass.c_str()), "buffer overflow"},
        {long_nonce, target(user100.c_str(), "p"), "buffer overflow"},
    };
    for (const row& r : rows) {
        // The globals are set in the child, so the parent keeps its own. If the call returns
        // instead of refusing, _exit(0) turns that into a wrong exit code.
        EXPECT_EXIT(
            {
                applet_name = "wget";
                xfunc_error_retval = 244;
                (void)http_make_authorization(r.challenge.c_str(), &r.t, http_get, nullptr);
                _exit(0);
            },
            testing::ExitedWithCode(244), "^wget: " + std::string(r.message) + "\n$")
            << r.challenge;
    }
    // The longest accepted value must come back uncut; one character more is refused above.
    EXPECT_EQ(field(make(ok_value.c_str(), target("u", "p")), "realm"), std::string(127, 'r'));
}

} // namespace
