// The TLS and MD5 layer over OpenSSL 3, loaded with dlopen when first used.
// The prototypes come from OpenSSL's headers; no call goes through the
// linker, so the binary does not depend on the library.
#include "platform/tls.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <iterator>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

// The headers must be this platform's own OpenSSL: a cross build that found
// the build machine's would lay out the library's types for another word size.
#if defined(SIXTY_FOUR_BIT_LONG) != (__SIZEOF_LONG__ == 8)
#error "OpenSSL's headers are not the ones of the platform built for"
#endif

namespace {
// The library's entry points, resolved once. Each member is named after
// the function it holds.
struct crypto_api {
    decltype(&::ERR_get_error) ERR_get_error;
    decltype(&::ERR_error_string_n) ERR_error_string_n;
    decltype(&::ERR_clear_error) ERR_clear_error;
    decltype(&::X509_verify_cert_error_string) X509_verify_cert_error_string;
    decltype(&::X509_VERIFY_PARAM_set1_ip_asc) X509_VERIFY_PARAM_set1_ip_asc;
    decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new;
    decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free;
    decltype(&::EVP_md5) EVP_md5;
    decltype(&::EVP_DigestInit_ex) EVP_DigestInit_ex;
    decltype(&::EVP_DigestUpdate) EVP_DigestUpdate;
    decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex;
};
// The order must match the members of crypto_api: load_library writes the i-th symbol into the
// i-th pointer slot, so two swapped names would call one function through the other's type, and
// the compiler could not tell.
constexpr const char* crypto_names[] = {
    "ERR_get_error",     "ERR_error_string_n", "ERR_clear_error",  "X509_verify_cert_error_string",
    "X509_VERIFY_PARAM_set1_ip_asc", "EVP_MD_CTX_new", "EVP_MD_CTX_free", "EVP_md5",
    "EVP_DigestInit_ex", "EVP_DigestUpdate",   "EVP_DigestFinal_ex",
};
// Catches a member without a name or the reverse, not a wrong order: 11 names times 8 bytes make
// the 88 bytes of the struct on a 64-bit target.
static_assert(sizeof(crypto_api) == sizeof(crypto_names) / sizeof(crypto_names[0]) * sizeof(void*));

// Kept apart from crypto_api so that MD5 alone needs only libcrypto. The same pairing by position
// holds between this struct and ssl_names.
struct ssl_api {
    decltype(&::TLS_client_method) TLS_client_method;
    decltype(&::SSL_CTX_new) SSL_CTX_new;
    decltype(&::SSL_CTX_free) SSL_CTX_free;
    decltype(&::SSL_CTX_set_verify) SSL_CTX_set_verify;
    decltype(&::SSL_CTX_set_default_verify_paths) SSL_CTX_set_default_verify_paths;
    // The two ctrl entries stand in for SSL_CTX_set_min_proto_version and
    // SSL_set_tlsext_host_name, which are macros in OpenSSL's headers and so have no symbol for
    // dlsym to find.
    decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl;
    decltype(&::SSL_new) SSL_new;
    decltype(&::SSL_free) SSL_free;
    decltype(&::SSL_set_fd) SSL_set_fd;
    decltype(&::SSL_ctrl) SSL_ctrl;
    decltype(&::SSL_set1_host) SSL_set1_host;
    decltype(&::SSL_get0_param) SSL_get0_param;
    decltype(&::SSL_connect) SSL_connect;
    decltype(&::SSL_read) SSL_read;
    decltype(&::SSL_write) SSL_write;
    decltype(&::SSL_get_error) SSL_get_error;
    decltype(&::SSL_get_verify_result) SSL_get_verify_result;
};
constexpr const char* ssl_names[] = {
    "TLS_client_method", "SSL_CTX_new",   "SSL_CTX_free",   "SSL_CTX_set_verify",
    "SSL_CTX_set_default_verify_paths",   "SSL_CTX_ctrl",   "SSL_new",
    "SSL_free",          "SSL_set_fd",    "SSL_ctrl",       "SSL_set1_host",
    "SSL_get0_param",    "SSL_connect",   "SSL_read",       "SSL_write",
    "SSL_get_error",     "SSL_get_verify_result",
};
static_assert(sizeof(ssl_api) == sizeof(ssl_names) / sizeof(ssl_names[0]) * sizeof(void*));

// All slots are null until tls_load succeeds; a call made before that jumps through a null
// pointer.
constinit crypto_api crypto{};
constinit ssl_api ssl{};
// Each flag is set only once its whole table is filled, so after a failed load the next tls_load
// tries again.
constinit bool crypto_ready = false;
constinit bool ssl_ready = false;

// Opens `file` and fills `slots` with the named symbols; the dlerror text
// on failure.
const char* load_library(const char* file, void** slots, const char* const* names, size_t count)
{
    // RTLD_NOW makes an unresolvable dependency fail here, where the caller gets a text, and not
    // in the middle of a later call.
    void* lib = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!lib)
        return dlerror();
    for (size_t i = 0; i < count; ++i) {
        // Drops any older message, so that the text read after a failed lookup belongs to that
        // lookup.
        dlerror();
        slots[i] = dlsym(lib, names[i]);
        if (!slots[i]) {
            const char* why = dlerror();
            // dlsym may yield null without setting an error. The symbol's name is returned then,
            // because a null result would mean success.
            return why ? why : names[i];
        }
    }
    return nullptr;
}

// The library's reason for the last failure, else the verification result.
void failure_reason(SSL* s, char* why, size_t why_size)
{
    // The verification result goes first because it names the precise fault, such as an expired
    // certificate, where the error queue holds only a general verification failure. There is no
    // connection to ask when the context itself could not be made.
    long verify = s ? ssl.SSL_get_verify_result(s) : X509_V_OK;
    unsigned long err = crypto.ERR_get_error();
    if (verify != X509_V_OK)
        snprintf(why, why_size, "%s", crypto.X509_verify_cert_error_string(verify));
    else if (err)
        crypto.ERR_error_string_n(err, why, why_size);
    else
        snprintf(why, why_size, "handshake failed");
    // The queue outlives this connection; entries left in it could be taken for the cause of a
    // later failure.
    crypto.ERR_clear_error();
}
} // namespace

struct kx::tls_conn {
    SSL_CTX* ctx;
    SSL* ssl;
};

const char* kx::tls_load(bool with_tls)
{
    // libcrypto is needed even for TLS alone, since the error texts and the address check come
    // from it.
    if (!crypto_ready) {
        if (const char* why = load_library("libcrypto.so.3", reinterpret_cast<void**>(&crypto),
                                           crypto_names, std::size(crypto_names)))
            return why;
        crypto_ready = true;
    }
    if (with_tls && !ssl_ready) {
        if (const char* why = load_library("libssl.so.3", reinterpret_cast<void**>(&ssl), ssl_names,
                                           std::size(ssl_names)))
            return why;
        ssl_ready = true;
    }
    return nullptr;
}

kx::tls_conn* kx::tls_connect(int fd, const char* peer_name, char* why, size_t why_size)
{
    SSL_CTX* ctx = ssl.SSL_CTX_new(ssl.TLS_client_method());
    if (!ctx) {
        failure_reason(nullptr, why, why_size);
        return nullptr;
    }
    // Without SSL_VERIFY_PEER a client handshake would go on past a certificate that failed
    // verification.
    ssl.SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL* s = nullptr;
    unsigned char probe[sizeof(in6_addr)];
    // Only the parse result counts; the bytes in probe are discarded. A name such as localhost
    // parses as neither family and is matched as a host name.
    bool numeric = inet_pton(AF_INET, peer_name, probe) == 1 || inet_pton(AF_INET6, peer_name, probe) == 1;
    // The chain stops at the first failure, leaving s null if SSL_new was not reached; the cleanup
    // below relies on that.
    bool ok = ssl.SSL_CTX_set_default_verify_paths(ctx) == 1 &&
              ssl.SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr) == 1 &&
              (s = ssl.SSL_new(ctx)) != nullptr && ssl.SSL_set_fd(s, fd) == 1;
    // The expected identity must be set before SSL_connect, which checks it during the handshake.
    // SNI is sent for names only, as the extension does not admit numeric addresses.
    if (ok && numeric)
        ok = crypto.X509_VERIFY_PARAM_set1_ip_asc(ssl.SSL_get0_param(s), peer_name) == 1;
    else if (ok)
        ok = ssl.SSL_set1_host(s, peer_name) == 1 &&
             ssl.SSL_ctrl(s, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                          const_cast<char*>(peer_name)) == 1;
    if (ok && ssl.SSL_connect(s) == 1)
        return new kx::tls_conn{ctx, s};
    // Must come before SSL_free, as it reads the verification result from s.
    failure_reason(s, why, why_size);
    if (s)
        ssl.SSL_free(s);
    ssl.SSL_CTX_free(ctx);
    return nullptr;
}

bool kx::tls_write(tls_conn* c, const void* buf, size_t len)
{
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        // SSL_write takes an int, so a large buffer goes out in pieces: 2.5 GiB as 1, 1 and 0.5
        // GiB. With a length of 0 the loop is skipped and the result is true.
        int chunk = len > 1u << 30 ? 1 << 30 : int(len);
        int n = ssl.SSL_write(c->ssl, p, chunk);
        if (n <= 0) {
            crypto.ERR_clear_error();
            return false;
        }
        p += n;
        len -= size_t(n);
    }
    return true;
}

ssize_t kx::tls_read(tls_conn* c, void* buf, size_t len)
{
    int chunk = len > 1u << 30 ? 1 << 30 : int(len);
    int n = ssl.SSL_read(c->ssl, buf, chunk);
    if (n > 0)
        return n;
    // SSL_get_error consults the error queue as well as n, so it must run before the queue is
    // cleared.
    int err = ssl.SSL_get_error(c->ssl, n);
    crypto.ERR_clear_error();
    // Only the peer's close_notify counts as the end. A connection cut without it gives -1, so a
    // caller can tell truncated data from complete data.
    return err == SSL_ERROR_ZERO_RETURN ? 0 : -1;
}

void kx::tls_free(tls_conn* c)
{
    if (!c)
        return;
    ssl.SSL_free(c->ssl);
    ssl.SSL_CTX_free(c->ctx);
    delete c;
}

bool md5_starts(md5_context* ctx)
{
    EVP_MD_CTX* m = crypto.EVP_MD_CTX_new();
    // Initialisation can fail even with a context in hand, for instance where the library's
    // configuration disables MD5. A null impl then records the failure for the other two
    // functions.
    if (m && crypto.EVP_DigestInit_ex(m, crypto.EVP_md5(), nullptr) != 1) {
        crypto.EVP_MD_CTX_free(m);
        m = nullptr;
    }
    ctx->impl = m;
    return m != nullptr;
}

void md5_update(md5_context* ctx, const void* data, size_t len)
{
    if (ctx->impl)
        crypto.EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx->impl), data, len);
}

void md5_finish(md5_context* ctx, unsigned char digest[16])
{
    // After a failed md5_starts the caller gets 16 zero bytes and not uninitialised memory.
    memset(digest, 0, 16);
    if (ctx->impl) {
        unsigned len = 16;
        crypto.EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx->impl), digest, &len);
        crypto.EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx->impl));
    }
    // md5_finish releases what md5_starts allocated, so each successful start needs one finish.
    // The null keeps a repeated finish from freeing the context twice.
    ctx->impl = nullptr;
}
