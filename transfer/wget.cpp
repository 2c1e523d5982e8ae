// The wget applet: downloads one file over HTTP or HTTPS, or uploads one as
// a multipart form, for the management software, which reads its exit code.
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>

#include "core/libkx.h"
#include "netcfg/inet_common.h"
#include "platform/tls.h"
#include "transfer/http_auth.h"
#include "transfer/transfer.h"
#include "transfer/wget.h"

namespace {
constexpr char wget_options[] = "gsvu:p:r:l:P:B:A:b:e:m:ca:z:D:";

enum : uint32_t {
    opt_g = kx::opt_bit(wget_options, 'g'),
    opt_s = kx::opt_bit(wget_options, 's'),
    opt_u = kx::opt_bit(wget_options, 'u'),
    opt_p = kx::opt_bit(wget_options, 'p'),
    opt_l = kx::opt_bit(wget_options, 'l'),
    opt_c = kx::opt_bit(wget_options, 'c'),
    opt_a = kx::opt_bit(wget_options, 'a'),
};
static_assert(opt_g == 1u << 0 && opt_c == 1u << 13 && opt_a == 1u << 14);

constexpr int max_requests = 4;
constexpr size_t line_size = 512; // a line handed out: at most 511 characters
constexpr size_t tls_request_max = 4096;
constexpr char boundary[] = "UxaasvXumvbkrDmqjFogarxxy";
// The bytes of the multipart framing around the file name and the data.
constexpr size_t framing_size = 164;

// One connection: the socket, TLS over it when on, and the bytes received
// but not yet handed out.
struct http_conn {
    int fd;
    kx::tls_conn* tls;
    size_t start, fill;
    char buf[4096];
};

// wget's state: the shared transfer settings first.
struct wget_state {
    transfer_state xfer;
    int64_t remaining;   // of the body, when its length is known
    bool length_known;
    bool chunked;
    int8_t tls_mode;     // -a; above 0: HTTPS
    const char* host_override; // -D
};
static_assert(sizeof(wget_state) <= kx_common_bufsiz);

wget_state& G() { return *std::launder(reinterpret_cast<wget_state*>(kx_common_bufsiz1)); }

// ---- Connection ----

// A host text without the brackets of an IPv6 literal, as a new string.
char* unbracketed(const char* host)
{
    size_t len = strlen(host);
    if (len > 1 && host[0] == '[' && host[len - 1] == ']')
        return xasprintf("%.*s", int(len - 2), host + 1);
    return xstrdup(host);
}

ssize_t raw_read(http_conn* c, void* buf, size_t len)
{
    if (c->tls)
        return kx::tls_read(c->tls, buf, len);
    return safe_read(c->fd, buf, len);
}

void conn_close(http_conn* c)
{
    kx::tls_free(c->tls);
    c->tls = nullptr;
    if (c->fd >= 0)
        close(c->fd);
    c->fd = -1;
    c->start = c->fill = 0;
}

void http_connect(http_conn* c, const sized_sockaddr* lsa, const http_target* t)
{
    conn_close(c);
    xfunc_error_retval = transfer_connect_failed;
    c->fd = xbind_connect(lsa, G().xfer.bind_addr);
    xfunc_error_retval = transfer_failed;
    if (G().tls_mode <= 0)
        return;
    // The certificate must name the host asked for (the Host override when
    // given), never the address -A connected to.
    char* peer = unbracketed(G().host_override ? G().host_override : t->host);
    char why[256];
    kx::watchdog_arm(20);
    c->tls = kx::tls_connect(c->fd, peer, why, sizeof why);
    kx::watchdog_off();
    free(peer);
    if (!c->tls)
        kx_error_msg_and_die("ssl connect: %s", why);
}

void conn_send(http_conn* c, const char* data, size_t len)
{
    bool ok = c->tls ? kx::tls_write(c->tls, data, len) : full_write(c->fd, data, len) == ssize_t(len);
    if (!ok) {
        if (c->tls)
            kx_error_msg_and_die("ssl write");
        kx_perror_msg_and_die("%s", kx_msg_write_error);
    }
}

// Refills the buffer; the count read (0 at the end of data).
ssize_t refill(http_conn* c)
{
    if (c->start > 0) {
        memmove(c->buf, c->buf + c->start, c->fill - c->start);
        c->fill -= c->start;
        c->start = 0;
    }
    ssize_t n = raw_read(c, c->buf + c->fill, sizeof c->buf - c->fill);
    if (n < 0) {
        if (c->tls)
            kx_error_msg_and_die("ssl read");
        kx_perror_msg_and_die("%s", kx_msg_read_error);
    }
    c->fill += size_t(n);
    return n;
}

// One line with its "\n" (at most 511 characters; the rest of a longer
// line is read and dropped) into line; false at the end of data before
// any byte. A last line without "\n" is handed out as it is. Over TLS a
// line must fit the receive buffer (with the byte kept for its end): a
// longer one dies "ssl fgets".
bool read_line(http_conn* c, char* line)
{
    size_t used = 0;
    size_t total = 0;
    bool any = false;
    for (;;) {
        char* begin = c->buf + c->start;
        size_t avail = c->fill - c->start;
        char* nl = static_cast<char*>(memchr(begin, '\n', avail));
        size_t take = nl ? size_t(nl - begin) + 1 : avail;
        if (take > 0)
            any = true;
        size_t copy = take < line_size - 1 - used ? take : line_size - 1 - used;
        memcpy(line + used, begin, copy);
        used += copy;
        total += take;
        c->start += take;
        if (c->tls && total > sizeof c->buf - 1)
            kx_error_msg_and_die("ssl fgets");
        if (nl)
            break;
        if (refill(c) == 0)
            break;
    }
    line[used] = '\0';
    return any;
}

// Body bytes: those left in the buffer first, then from the connection.
ssize_t read_body(http_conn* c, char* buf, size_t len)
{
    size_t avail = c->fill - c->start;
    if (avail > 0) {
        size_t n = avail < len ? avail : len;
        memcpy(buf, c->buf + c->start, n);
        c->start += n;
        return ssize_t(n);
    }
    return raw_read(c, buf, len);
}

// ---- Requests ----

// A growing request text.
struct request_text {
    char* text;
    size_t used, size;
};

KX_PRINTF(2, 3) void add(request_text& r, const char* fmt, ...)
{
    for (;;) {
        va_list ap;
        va_start(ap, fmt);
        int n = vsnprintf(r.text + r.used, r.size - r.used, fmt, ap);
        va_end(ap);
        if (n < 0)
            kx_error_msg_and_die("%s", kx_msg_memory_exhausted);
        if (size_t(n) < r.size - r.used) {
            r.used += size_t(n);
            return;
        }
        r.size = r.size * 2 + size_t(n);
        r.text = static_cast<char*>(xrealloc(r.text, r.size));
    }
}

void send_request(http_conn* c, request_text& r)
{
    // Over TLS the request goes out in one record of at most 4096 bytes.
    if (c->tls && r.used > tls_request_max)
        kx_error_msg_and_die("request too long");
    conn_send(c, r.text, r.used);
    r.used = 0;
}

void add_host_line(request_text& r, const http_target* t)
{
    if (G().host_override)
        add(r, "Host: %s\r\nUser-Agent: Wget\r\n", G().host_override);
    else
        add(r, "Host: %s:%d\r\nUser-Agent: Wget\r\n", t->host, t->port);
}

// ---- Responses ----

// The authorization state of a run: the value to send, the number of 401
// answers met, and the origin the credentials belong to.
struct auth_state {
    char* value;
    int counter;
    char* origin_host;
    int origin_port;
    // An upload's body as sent, for a Digest challenge that protects it.
    const char* upload_path;
    const char* head;
    const char* tail;
};

bool same_origin(const auth_state& a, const http_target* t)
{
    return t->port == a.origin_port && strcasecmp(t->host, a.origin_host) == 0;
}

// Reads the status line, passing over 100 answers and lines without a
// status, and returns the status.
int read_status(http_conn* c, char* line)
{
    for (;;) {
        if (!read_line(c, line))
            kx_error_msg_and_die("no response from server");
        int status = http_status_of(line);
        if (status != 0 && status != 100)
            return status;
        while (read_line(c, line) && line[strspn(line, "\r")] != '\n') {
        }
    }
}

// Next header: false at the empty line that ends them.
bool read_header(http_conn* c, char* line, char** name, char** value)
{
    if (!read_line(c, line))
        kx_error_msg_and_die("fgets");
    return http_split_header(line, name, value);
}

[[noreturn]] void die_server_error(const char* line)
{
    char* text = http_printable(line);
    kx_error_msg_and_die("server returned error: %s", text);
}

// What a status asks of the run: the body, another request, or the end.
enum class next_step : uint8_t { body, again };

// A Location value: a path on the same server, or an absolute URL.
void follow_location(const char* value, http_target* t, sized_sockaddr** lsa)
{
    if (value[0] == '/') {
        free(t->path);
        t->path = xstrdup(value);
        return;
    }
    http_parse_url(value, t);
    char* host = unbracketed(t->host);
    free(*lsa);
    *lsa = xhost2sockaddr(host, t->port);
    free(host);
}

// The hex MD5 of the multipart body as it is sent, for a Digest challenge
// with qop auth-int.
void body_md5(const auth_state& a, char hex[33])
{
    if (const char* why = kx::tls_load(false)) {
        xfunc_error_retval = transfer_failed;
        kx_error_msg_and_die("%s", why);
    }
    md5_context ctx;
    if (!md5_starts(&ctx))
        kx_error_msg_and_die("%s", kx_msg_memory_exhausted);
    md5_update(&ctx, a.head, strlen(a.head));
    int fd = xopen(a.upload_path, O_RDONLY);
    char buf[4096];
    ssize_t n;
    while ((n = safe_read(fd, buf, sizeof buf)) > 0)
        md5_update(&ctx, buf, size_t(n));
    if (n < 0)
        kx_perror_msg_and_die("%s", kx_msg_read_error);
    close(fd);
    md5_update(&ctx, a.tail, strlen(a.tail));
    unsigned char d[16];
    md5_finish(&ctx, d);
    md5_to_hex(d, hex);
}

// A WWW-Authenticate challenge on a 401: the next request's Authorization.
void answer_challenge(const char* challenge, http_target* t, auth_state& a, int method)
{
    xfunc_error_retval = transfer_auth_refused;
    if (a.counter == 0 || a.counter > 2 || !t->user || !t->password || !same_origin(a, t))
        kx_error_msg_and_die("auth error");
    if (!a.value || strncasecmp(a.value, "Digest", 6) != 0) {
        char hex[33];
        const char* body = nullptr;
        if (method == http_post && strcasestr(challenge, "auth-int")) {
            body_md5(a, hex);
            body = hex;
        }
        free(a.value);
        a.value = http_make_authorization(challenge, t, method, body);
    }
    xfunc_error_retval = transfer_failed;
    a.counter++;
}

// ---- The body ----

// Where the body's bytes go: all of them, or the wanted part of a whole
// file the server sent although a range was asked.
struct body_sink {
    kx::transfer_output out;
    bool cut;        // the client cuts the range itself
    int64_t lo, hi;  // wanted offsets, hi inclusive (-1: to the end)
    int64_t seen;    // body bytes met so far
    int64_t budget;  // -m left for a body of unannounced length (-1: none)
};

[[noreturn]] void range_missed()
{
    xfunc_error_retval = transfer_refused;
    kx_error_msg_and_die("range beyond the end of the file");
}

void sink_write(body_sink& s, const char* data, size_t len)
{
    if (s.budget >= 0) {
        if (int64_t(len) > s.budget) {
            xfunc_error_retval = transfer_refused;
            kx_error_msg_and_die("file too large");
        }
        s.budget -= int64_t(len);
    }
    int64_t from = s.seen;
    s.seen += int64_t(len);
    if (!s.cut) {
        vxk_zip_write(s.out, data, len);
        return;
    }
    int64_t a = from > s.lo ? from : s.lo;
    int64_t b = s.seen; // exclusive
    if (s.hi >= 0 && b > s.hi + 1)
        b = s.hi + 1;
    if (a < b)
        vxk_zip_write(s.out, data + (a - from), size_t(b - a));
    if (s.hi >= 0 && s.seen > s.hi) {
        kx::close_output(s.out);
        xfunc_error_retval = transfer_ok;
        kx_error_msg_and_die("ok");
    }
}

// The body is over: a range the client cut must have been met.
void sink_finish(body_sink& s)
{
    if (s.cut && (s.hi >= 0 || s.seen <= s.lo))
        range_missed();
    kx::close_output(s.out);
}

[[noreturn]] void short_body()
{
    xfunc_error_retval = transfer_failed;
    kx_error_msg_and_die("unexpected end of file");
}

// Copies `len` bytes of the body (len < 0: to the end of data).
void copy_body(http_conn* c, body_sink& s, char* buf, size_t bufsize, int64_t len)
{
    while (len != 0) {
        size_t want = bufsize;
        if (len > 0 && int64_t(want) > len)
            want = size_t(len);
        kx::watchdog_arm(30);
        // The TLS library may fail without a system error: no stale one
        // is shown then.
        errno = 0;
        ssize_t n = read_body(c, buf, want);
        kx::watchdog_off();
        if (n < 0)
            kx_perror_msg_and_die("%s", kx_msg_read_error);
        if (n == 0) {
            if (len > 0)
                short_body();
            return;
        }
        sink_write(s, buf, size_t(n));
        if (len > 0)
            len -= n;
    }
}

void read_chunked(http_conn* c, body_sink& s, char* buf, size_t bufsize, char* line)
{
    int64_t max_left = G().xfer.max_size;
    for (;;) {
        if (c->tls)
            kx_error_msg_and_die("https not supported");
        kx::watchdog_arm(30);
        bool got = read_line(c, line);
        kx::watchdog_off();
        if (!got)
            short_body();
        int64_t size = http_chunk_size(line);
        if (size < 0)
            kx_error_msg_and_die("bad chunk size");
        if (G().xfer.max_size > 0) {
            max_left -= size;
            if (max_left < 0) {
                xfunc_error_retval = transfer_refused;
                kx_error_msg_and_die("file too large");
            }
        }
        if (size == 0)
            return;
        copy_body(c, s, buf, bufsize, size);
        kx::watchdog_arm(30);
        got = read_line(c, line);
        kx::watchdog_off();
        if (!got)
            short_body();
        if (line[strspn(line, "\r")] != '\n')
            kx_error_msg_and_die("bad chunk size");
    }
}

void receive_body(http_conn* c, const http_target* t, int status, char* line)
{
    wget_state& g = G();
    transfer_state& x = g.xfer;
    kx::watchdog_off();
    body_sink s{};
    s.budget = -1;
    bool range_asked = x.start >= 0 || x.length >= 0;
    if (range_asked && status != 206) {
        // The server sent the whole file: keep the part that was asked for.
        s.cut = true;
        if (x.start >= 0) {
            s.lo = x.start;
            s.hi = x.length >= 0 ? x.range_end : -1;
        } else {
            // The last N bytes: only a known length says where they begin.
            if (g.chunked || !g.length_known || g.remaining < x.length)
                range_missed();
            s.lo = g.remaining - x.length;
            s.hi = g.remaining - 1;
        }
    }
    if (!g.length_known && x.max_size > 0)
        s.budget = x.max_size;
    s.out = kx::open_output(t->local_file, "open zip file", nullptr);
    constexpr size_t bufsize = 64 * 1024;
    char* buf = static_cast<char*>(xmalloc(bufsize));
    if (g.chunked)
        read_chunked(c, s, buf, bufsize, line);
    else
        copy_body(c, s, buf, bufsize, g.length_known ? g.remaining : -1);
    sink_finish(s);
    free(buf);
}

// ---- The runs ----

// Reads the answer's status and headers and says what comes next; dies on
// every answer that ends the run.
next_step read_answer(http_conn* c, http_target* t, sized_sockaddr** lsa, auth_state& a, int method,
                      char* line, int* status_out)
{
    wget_state& g = G();
    const transfer_state& x = g.xfer;
    int status = read_status(c, line);
    *status_out = status;
    bool range_asked = x.start >= 0 || x.length >= 0;
    if (status >= 200 && status <= 204) {
    } else if (status == 206) {
        if (method == http_post) {
            if (!x.start_text)
                a.counter++;
        } else if (!range_asked) {
            xfunc_error_retval = transfer_refused;
            kx_error_msg_and_die("404 error");
        }
    } else if (status >= 300 && status <= 303) {
        a.counter = 0;
    } else if (status == 401) {
        a.counter++;
    } else if (status == 404) {
        xfunc_error_retval = transfer_refused;
        kx_error_msg_and_die("404 error");
    } else {
        die_server_error(line);
    }
    // The status line is gone from `line` after the first header.
    char* name;
    char* value;
    while (read_header(c, line, &name, &value)) {
        // Only the body that is kept has its length and encoding checked:
        // the page of a 401 or a redirection is never read.
        bool kept = method == http_get && status < 300;
        if (kept && strcmp(name, "content-length") == 0) {
            errno = 0;
            char* end;
            unsigned long long n = strtoull(value, &end, 10);
            bool ok = isdigit(static_cast<unsigned char>(value[0])) && !errno &&
                      end[strspn(end, " \t")] == '\0' && n <= uint64_t(INT64_MAX);
            if (!ok || (x.max_size >= 0 && int64_t(n) > x.max_size)) {
                xfunc_error_retval = transfer_refused;
                kx_error_msg_and_die("file too large");
            }
            g.remaining = int64_t(n);
            g.length_known = true;
        } else if (kept && strcmp(name, "transfer-encoding") == 0) {
            str_tolower(value);
            if (strcmp(value, "chunked") != 0) {
                char* text = http_printable(value);
                kx_error_msg_and_die("server wants to do %s transfer encoding", text);
            }
            g.chunked = true;
            g.length_known = true;
        } else if (strcmp(name, "location") == 0 && status >= 300 && status <= 303) {
            follow_location(value, t, lsa);
        } else if (strcmp(name, "www-authenticate") == 0 && status == 401) {
            answer_challenge(value, t, a, method);
        }
    }
    return status >= 300 ? next_step::again : next_step::body;
}

// The credentials and other texts go on the request lines as they are: a
// line break in them would let the text add lines of its own.
void refuse_line_breaks(const char* text, char option)
{
    if (text && strpbrk(text, "\r\n"))
        kx_error_msg_and_die("line break in -%c", option);
}

void add_auth_line(request_text& r, const http_target* t, const auth_state& a)
{
    if (a.value && same_origin(a, t))
        add(r, "Authorization: %s\r\n", a.value);
}

void wget_download(http_conn* c, http_target* t, sized_sockaddr** lsa, auth_state& a)
{
    wget_state& g = G();
    transfer_state& x = g.xfer;
    char line[line_size];
    request_text r{static_cast<char*>(xmalloc(1024)), 0, 1024};
    for (int pass = 0;; ++pass) {
        if (pass >= max_requests)
            kx_error_msg_and_die("too many redirections");
        g.chunked = false;
        g.length_known = false;
        g.remaining = 0;
        http_connect(c, *lsa, t);
        kx::watchdog_arm(30);
        add(r, "GET %s HTTP/1.1\r\n", t->path);
        add_host_line(r, t);
        add_auth_line(r, t, a);
        if (x.length_text && x.range_end >= 0)
            add(r, "Range: bytes=%s-%lld\r\n", x.start_text ? x.start_text : "",
                static_cast<long long>(x.range_end));
        else if (x.start_text)
            add(r, "Range: bytes=%s-\r\n", x.start_text);
        add(r, "Connection: close\r\n\r\n");
        send_request(c, r);
        int status;
        if (read_answer(c, t, lsa, a, http_get, line, &status) == next_step::body) {
            receive_body(c, t, status, line);
            return;
        }
    }
}

void wget_upload(http_conn* c, http_target* t, sized_sockaddr** lsa, auth_state& a)
{
    xfunc_error_retval = transfer_refused;
    int fd = xopen(t->local_file, O_RDONLY);
    struct stat st;
    if (fstat(fd, &st) != 0) {
        close(fd);
        kx_error_msg_and_die("local file does not exist");
    }
    close(fd);
    xfunc_error_retval = transfer_failed;
    const char* name = strrchr(t->local_file, '/');
    name = name ? name + 1 : t->local_file;
    int64_t size = st.st_size;
    long long content_length = static_cast<long long>(strlen(name) + framing_size) + size;
    char* head = xasprintf("--%s\r\nContent-Disposition: form-data; name=\"Morvex\"; filename=\"%s\"\r\n"
                           "Content-Type: application/octet-stream\r\n\r\n",
                           boundary, name);
    char* tail = xasprintf("\r\n--%s--\r\n", boundary);
    a.upload_path = t->local_file;
    a.head = head;
    a.tail = tail;
    char line[line_size];
    request_text r{static_cast<char*>(xmalloc(1024)), 0, 1024};
    for (int pass = 0;; ++pass) {
        if (pass >= max_requests)
            kx_error_msg_and_die("too many redirections");
        http_connect(c, *lsa, t);
        fd = xopen(t->local_file, O_RDONLY);
        kx::watchdog_arm(30);
        add(r, "POST %s HTTP/1.1\r\n", t->path);
        add_host_line(r, t);
        add(r, "Content-Type: multipart/form-data; boundary=%s\r\nCache-Control:no-cache\r\n", boundary);
        add_auth_line(r, t, a);
        // The Host line twice, the second time with the length: the
        // gateway's upload servers read it so.
        if (G().host_override)
            add(r, "Host: %s\r\nUser-Agent: Wget\r\nContent-Length: %lld\r\n\r\n", G().host_override,
                content_length);
        else
            add(r, "Host: %s:%d\r\nUser-Agent: Wget\r\nContent-Length: %lld\r\n\r\n", t->host, t->port,
                content_length);
        send_request(c, r);
        conn_send(c, head, strlen(head));
        int64_t sent;
        if (c->tls) {
            char buf[4096];
            sent = 0;
            for (;;) {
                kx::watchdog_arm(30);
                ssize_t n = safe_read(fd, buf, sizeof buf);
                if (n < 0)
                    kx_perror_msg_and_die("%s", kx_msg_read_error);
                if (n == 0)
                    break;
                conn_send(c, buf, size_t(n));
                kx::watchdog_off();
                sent += n;
                if (sent > size)
                    break;
            }
        } else {
            sent = vxk_copy_fd_with_timeout(fd, c->fd, size + 1);
            if (sent < 0)
                xfunc_die();
        }
        // The length was announced: a file that changed meanwhile fails.
        if (sent != size)
            short_body();
        conn_send(c, tail, strlen(tail));
        kx::watchdog_arm(30);
        close(fd);
        int status;
        next_step step = read_answer(c, t, lsa, a, http_post, line, &status);
        kx::watchdog_off();
        if (step == next_step::body)
            return;
    }
}
} // namespace

// ---- The parsers ----

int http_status_of(const char* line)
{
    const char* p = line;
    while (*p && *p != ' ' && *p != '\t')
        ++p;
    while (*p == ' ' || *p == '\t')
        ++p;
    int status = 0;
    for (int i = 0; i < 9 && *p >= '0' && *p <= '9'; ++i, ++p)
        status = status * 10 + (*p - '0');
    return status;
}

bool http_split_header(char* line, char** name, char** value)
{
    size_t cr = strspn(line, "\r");
    if (line[cr] == '\n' || line[cr] == '\0')
        return false;
    char* p = line;
    for (; *p != ':'; ++p) {
        unsigned char ch = static_cast<unsigned char>(*p);
        if (!isalnum(ch) && ch != '-' && ch != '.') {
            char* text = http_printable(line);
            kx_error_msg_and_die("bad header line: %s", text);
        }
    }
    *p++ = '\0';
    str_tolower(line);
    p += strspn(p, " \t");
    p[strcspn(p, "\r\n")] = '\0';
    if (name)
        *name = line;
    if (value)
        *value = p;
    return true;
}

int64_t http_chunk_size(const char* line)
{
    int64_t size = 0;
    const char* p = line;
    for (int d; (d = hex_digit_value(*p)) >= 0; ++p) {
        if (size > (INT64_MAX >> 4))
            return -1;
        size = size * 16 + d;
    }
    if (p == line)
        return -1;
    p += strspn(p, " \t");
    if (*p == ';')
        p += strcspn(p, "\r\n");
    p += strspn(p, "\r");
    if (*p != '\n')
        return -1;
    return size;
}

char* http_printable(const char* s)
{
    size_t n = 0;
    while (s[n] && static_cast<unsigned char>(s[n]) >= 0x20 && s[n] != 0x7f)
        ++n;
    char* text = static_cast<char*>(xmalloc(n + 1));
    memcpy(text, s, n);
    text[n] = '\0';
    return text;
}

void http_parse_url(const char* url, http_target* t)
{
    const char* p;
    unsigned port;
    if (strncasecmp(url, "https://", 8) == 0) {
        p = url + 8;
        port = kx_lookup_port("https", "tcp", 443);
        t->is_http = 0;
    } else if (strncasecmp(url, "http://", 7) == 0) {
        p = url + 7;
        port = kx_lookup_port("http", "tcp", 80);
        t->is_http = 1;
    } else {
        char* text = http_printable(url);
        kx_error_msg_and_die("not an https or http url: %s", text);
    }
    size_t host_len = strcspn(p, "/?#");
    const char* rest = p + host_len;
    // The user part is never used: the credentials belong to the first server.
    const char* at = static_cast<const char*>(memrchr(p, '@', host_len));
    if (at) {
        host_len -= size_t(at + 1 - p);
        p = at + 1;
    }
    // The port, after the last ':' outside an IPv6 literal's brackets.
    const char* close = static_cast<const char*>(memrchr(p, ']', host_len));
    const char* colon = static_cast<const char*>(memrchr(p, ':', host_len));
    size_t name_len = host_len;
    if (colon && (p[0] != '[' || (close && colon > close))) {
        name_len = size_t(colon - p);
        const char* digits = colon + 1;
        size_t n = host_len - name_len - 1;
        if (n > 0) {
            unsigned v = 0;
            for (size_t i = 0; i < n; ++i) {
                if (digits[i] < '0' || digits[i] > '9' || v > 6553) {
                    char* text = http_printable(url);
                    kx_error_msg_and_die("not an https or http url: %s", text);
                }
                v = v * 10 + unsigned(digits[i] - '0');
            }
            if (v > 65535) {
                char* text = http_printable(url);
                kx_error_msg_and_die("not an https or http url: %s", text);
            }
            port = v;
        }
    }
    free(t->host);
    t->host = static_cast<char*>(xmalloc(name_len + 1));
    memcpy(t->host, p, name_len);
    t->host[name_len] = '\0';
    t->port = int(port);
    free(t->path);
    if (*rest == '/')
        t->path = xstrdup(rest);
    else
        t->path = xasprintf("/%s", rest);
}

int wget_main(int argc, char** argv)
{
    wget_state& g = kx::transfer_common_state<wget_state>();
    transfer_state& x = g.xfer;
    xfunc_error_retval = transfer_failed;
    g.tls_mode = -1;

    http_target t{};
    char *user = nullptr, *password = nullptr, *remote = nullptr, *local = nullptr;
    char *port_text = nullptr, *bind = nullptr, *alt = nullptr, *start = nullptr, *length = nullptr;
    char *max = nullptr, *tls = nullptr, *ignored = nullptr, *host_override = nullptr;
    opt_complementary = "=1";
    uint32_t opts = getopt32(argv, wget_options, &user, &password, &remote, &local, &port_text, &bind,
                             &alt, &start, &length, &max, &tls, &ignored, &host_override);
    (void)argc;
    kx::hide_password(password);
    if (!(opts & (opt_g | opt_s)) || !(opts & opt_l))
        kx_show_usage();
    if (opts & opt_a)
        g.tls_mode = int8_t(kx::strtol32(tls, nullptr, 10));
    kx::transfer_parse_range(start, length, max);
    x.bind_addr = bind;
    x.compress = (opts & opt_c) ? 1 : 0;
    g.host_override = host_override;
    refuse_line_breaks(remote, 'r');
    refuse_line_breaks(host_override, 'D');
    refuse_line_breaks(user, 'u');
    refuse_line_breaks(password, 'p');

    const char* host = argv[optind];
    t.port = int(kx_lookup_port(port_text, "tcp", g.tls_mode > 0 ? 443 : 80));
    unsigned char probe[sizeof(in6_addr)];
    t.host = inet_pton(AF_INET6, host, probe) == 1 ? xasprintf("[%s]", host) : xstrdup(host);
    t.path = xstrdup(remote ? remote : "/");
    t.user = (opts & opt_u) ? user : nullptr;
    t.password = (opts & opt_p) ? password : nullptr;
    t.local_file = local;
    t.is_http = g.tls_mode > 0 ? 0 : 1;

    if (g.tls_mode > 0) {
        if (const char* why = kx::tls_load(true))
            kx_error_msg_and_die("%s", why);
    }

    const char* target_host = alt ? alt : host;
    char ip[64];
    int ipv6 = 0;
    if (!VXK_TransHostname2IP(target_host, ip, sizeof ip, &ipv6)) {
        char* text = http_printable(target_host);
        printf("Please check your Http URL %s! \n", text);
        return transfer_failed;
    }
    printf("The IP is [%s]\n", ip);
    sized_sockaddr* lsa = xhost2sockaddr(ip, t.port);

    kx::watchdog_off();
    vxk_setup_alarm();

    auth_state a{};
    a.origin_host = xstrdup(t.host);
    a.origin_port = t.port;
    http_conn* c = static_cast<http_conn*>(xzalloc(sizeof(http_conn)));
    c->fd = -1;
    if (opts & opt_s)
        wget_upload(c, &t, &lsa, a);
    else
        wget_download(c, &t, &lsa, a);
    return transfer_ok;
}
