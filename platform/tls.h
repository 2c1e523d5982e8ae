// Our layer over the platform's TLS and MD5 library (OpenSSL 3), the only
// code that names it. The library is loaded with dlopen on first use, so
// that no applet but the HTTPS client maps it. Nothing here prints or exits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

namespace kx {
// Loads libcrypto.so.3 (and libssl.so.3 when `with_tls`); null when ready,
// else the loader's text (dlerror) for the caller to report. Repeated calls
// are cheap.
[[nodiscard]] const char* tls_load(bool with_tls);

// One client connection over a connected socket.
struct tls_conn;

// Handshakes as a client over `fd`: TLS 1.2 or later, the peer's chain
// verified against the system store (or the file SSL_CERT_FILE names) and
// its certificate against `peer_name`: a host name (also sent as SNI) or a
// numeric address (checked against the certificate's addresses). Null on
// failure with the reason in `why`. The library must have been loaded.
[[nodiscard]] tls_conn* tls_connect(int fd, const char* peer_name, char* why, size_t why_size);
// Sends all `len` bytes; false on failure.
[[nodiscard]] bool tls_write(tls_conn* c, const void* buf, size_t len);
// Up to `len` bytes read; 0 at the peer's orderly end, -1 on failure.
[[nodiscard]] ssize_t tls_read(tls_conn* c, void* buf, size_t len);
// Frees the connection (the socket stays the caller's); null is allowed.
void tls_free(tls_conn* c);
} // namespace kx

// MD5 through the library, for HTTP Digest authentication. The library must
// have been loaded (kx::tls_load(false)).
struct md5_context {
    void* impl;
};
// false when the library could not allocate its context.
[[nodiscard]] bool md5_starts(md5_context* ctx);
void md5_update(md5_context* ctx, const void* data, size_t len);
void md5_finish(md5_context* ctx, unsigned char digest[16]);
