// ftpget and ftpput: one FTP client that downloads (-g) or uploads one file
// over a passive data connection (EPSV when the server's address is IPv6),
// with the byte range, size limit, gzip output, bind address, watchdog and
// exit codes it shares with wget.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

#include "core/libkx.h"
#include "kx_config.h"
#include "transfer/ftp_reply.h"
#include "transfer/transfer.h"

namespace {
struct ftp_conn {
    const char* user;
    const char* password;
    sized_sockaddr* lsa; // the control address; its port changes for data
};

struct ftp_state {
    transfer_state xfer;
    int verbose;
    int ipv6;
    FILE* reply_stream;
    char reply[kx::ftp_reply_size];
};

ftp_state& G() { return *std::launder(reinterpret_cast<ftp_state*>(kx_common_bufsiz1)); }

const char* text_or_null(const char* s) { return s ? s : "(null)"; }

[[noreturn]] void ftp_die_unexpected(const char* command, const char* reply)
{
    kx_error_msg_and_die("unexpected server response%s%s: %.*s", command ? " to " : "", command ? command : "",
                         kx::ftp_printable_length(reply), reply);
}

// Reads one reply line into the reply buffer: its first characters, up
// to the buffer's line length; the rest of a longer line (or of one with
// a zero byte in it) is read and dropped, so that it never passes for a
// reply of its own.
void read_reply_line(FILE* in, char* buf)
{
    size_t n = 0;
    int c = EOF;
    while ((c = getc(in)) != EOF) {
        if (n < size_t(kx::ftp_line_max))
            buf[n++] = char(c);
        if (c == '\n')
            break;
    }
    if (n == 0 && c == EOF)
        kx_perror_msg_and_die("fgets");
    buf[n] = '\0';
    kx::ftp_cut_line(buf);
}

// Reads reply lines up to the final line of a reply; its code.
int read_reply(FILE* in, char* buf)
{
    for (;;) {
        read_reply_line(in, buf);
        int code = kx::ftp_reply_code(buf);
        if (code >= 0)
            return code;
    }
}

void send_command(const char* command, const char* arg, FILE* out)
{
    int rc = arg ? fprintf(out, "%s %s\r\n", command, arg) : fprintf(out, "%s\r\n", command);
    if (rc < 0 || fflush(out) != 0)
        kx_perror_msg_and_die("%s", kx_msg_write_error);
}

// Sends a command (none: only reads a reply, as for the greeting) and
// returns the code of its reply, whose last line stays in buf.
int ftp_command(const char* command, const char* arg, FILE* out, char* buf)
{
    if (G().verbose) {
        // The password never appears in the log.
        bool secret = command && strcmp(command, "PASS") == 0;
        kx_error_msg("cmd %s %s", text_or_null(command), secret ? "***" : text_or_null(arg));
    }
    kx::watchdog_arm(20);
    if (command)
        send_command(command, arg, out);
    int code = read_reply(G().reply_stream, buf);
    kx::watchdog_off();
    return code;
}

int ftp_open_data(ftp_conn* conn, FILE* out, char* buf)
{
    const char* command = G().ipv6 ? "EPSV" : "PASV";
    int code = ftp_command(command, nullptr, out, buf);
    unsigned port = 0;
    if (G().ipv6) {
        if (code != 229 || !kx::ftp_epsv_port(buf, &port))
            ftp_die_unexpected(command, buf);
    } else if (code != 227 || !kx::ftp_pasv_port(buf, &port)) {
        ftp_die_unexpected(command, buf);
    }
    // The data connection goes to the control connection's address.
    set_nport(conn->lsa, htons(uint16_t(port)));
    return xbind_connect(conn->lsa, G().xfer.bind_addr);
}

// After the data: the transfer's closing reply, 225 or 226 (a range ends
// with ABOR, which servers may first answer with a 4xx for the aborted
// transfer).
void expect_transfer_end(FILE* out, char* buf, int code)
{
    if (code != 225 && code != 226) {
        code = ftp_command(nullptr, nullptr, out, buf);
        if (code != 225 && code != 226)
            ftp_die_unexpected(nullptr, buf);
    }
    ftp_command("QUIT", nullptr, out, buf);
}

[[noreturn]] void file_too_big()
{
    xfunc_error_retval = transfer_refused;
    kx_error_msg_and_die("File too big\n");
}

int ftp_receive(ftp_conn* conn, FILE* out, const char* local_path, const char* remote)
{
    char* buf = G().reply;
    transfer_state& t = G().xfer;
    int data = ftp_open_data(conn, out, buf);

    int64_t size = -1;
    if (ftp_command("SIZE", remote, out, buf) == 213) {
        if (!kx::ftp_size_value(buf, &size))
            ftp_die_unexpected("SIZE", buf);
    }
    // The range must lie inside the file: with a start and a length the
    // last byte wanted is range_end.
    bool outside = size < t.range_end;
    if (t.start_text && t.length_text && size <= t.range_end)
        outside = true;
    if (outside) {
        xfunc_error_retval = transfer_refused;
        ftp_die_unexpected("SIZE", buf);
    }

    bool ranged = t.range_end >= 0;
    int64_t count = -1;
    if (ranged) {
        char arg[24];
        const char* rest = arg;
        if (t.start_text) {
            rest = t.start_text;
            count = t.length_text ? t.range_end - t.start + 1 : size - t.start;
        } else {
            snprintf(arg, sizeof(arg), "%" PRId64, size - t.range_end);
            count = t.range_end;
        }
        if (ftp_command("REST", rest, out, buf) != 350)
            ftp_die_unexpected("REST", buf);
    }

    if (t.max_size > 0) {
        bool too_big = ranged ? t.max_size < count : t.max_size < size;
        if (too_big)
            file_too_big();
    }

    if (ftp_command("RETR", remote, out, buf) >= 151) {
        xfunc_error_retval = transfer_refused;
        ftp_die_unexpected("RETR", buf);
    }

    xfunc_error_retval = transfer_refused;
    kx::transfer_output file = kx::open_output(local_path, "Open file err\n", "Open file err\n");
    xfunc_error_retval = transfer_failed;
    // A start at or past the end of the file leaves nothing to copy: the
    // run fails as one that copied nothing, whatever the server sends.
    if (ranged && count <= 0)
        return transfer_failed;

    int64_t budget = ranged ? count : 0;
    // A server that did not tell the size is held to -m as the data comes:
    // one byte more than allowed is enough to know.
    bool capped = !ranged && size < 0 && t.max_size > 0 && t.max_size < INT64_MAX;
    if (capped)
        budget = t.max_size + 1;
    int64_t copied = t.compress ? vxk_copy_to_zipfile(data, file.gz, budget)
                                : vxk_copy_fd_with_timeout(data, file.fd, budget);
    if (capped && copied > t.max_size)
        file_too_big();
    // Nothing copied, an error, or less than the range asked for: no
    // file is reported as complete that is not.
    if (copied <= 0 || (ranged && copied < count))
        return transfer_failed;
    kx::close_output(file);

    int code;
    if (ranged) {
        // The server may still be sending: the data connection is closed
        // at once, so that it stops, before the replies are read.
        kx::watchdog_arm(20);
        if (G().verbose)
            kx_error_msg("cmd %s %s", "ABOR", "(null)");
        send_command("ABOR", nullptr, out);
        close(data);
        code = read_reply(G().reply_stream, buf);
        kx::watchdog_off();
    } else {
        close(data);
        code = ftp_command(nullptr, nullptr, out, buf);
        if (code != 225 && code != 226)
            ftp_die_unexpected(nullptr, buf);
    }
    expect_transfer_end(out, buf, code);
    return transfer_ok;
}

int ftp_send(ftp_conn* conn, FILE* out, const char* local_path, const char* remote)
{
    char* buf = G().reply;
    int data = ftp_open_data(conn, out, buf);

    int fd = STDIN_FILENO;
    if (strcmp(local_path, "-") != 0) {
        xfunc_error_retval = transfer_refused;
        fd = xopen(local_path, O_RDONLY);
        xfunc_error_retval = transfer_failed;
        struct stat st {};
        fstat(fd, &st);
        char arg[24];
        snprintf(arg, sizeof(arg), "%" PRIu64, uint64_t(st.st_size));
        ftp_command("ALLO", arg, out, buf);
    }

    int code = ftp_command("STOR", remote, out, buf);
    if (code == 125 || code == 150) {
        if (vxk_copy_fd_with_timeout(fd, data, 0) == -1)
            return transfer_failed;
        close(data);
        if (ftp_command(nullptr, nullptr, out, buf) != 226)
            ftp_die_unexpected("close", buf);
        ftp_command("QUIT", nullptr, out, buf);
        return transfer_ok;
    }
    if (fd != STDIN_FILENO)
        close(fd);
    xfunc_error_retval = transfer_refused;
    ftp_die_unexpected("STOR", buf);
}

// A line break in a text that goes onto a command line would let it add
// commands of its own.
void refuse_line_breaks(const char* text, char option)
{
    if (text && strpbrk(text, "\r\n"))
        kx_error_msg_and_die("line break in -%c", option);
}

enum : uint32_t {
    opt_g = 1 << 0,
    opt_s = 1 << 1,
    opt_v = 1 << 2,
    opt_u = 1 << 3,
    opt_p = 1 << 4,
    opt_r = 1 << 5,
    opt_l = 1 << 6,
    opt_P = 1 << 7,
    opt_B = 1 << 8,
    opt_A = 1 << 9,
    opt_b = 1 << 10,
    opt_e = 1 << 11,
    opt_m = 1 << 12,
    opt_c = 1 << 13,
};
} // namespace

int ftpgetput_main(int argc, char** argv)
{
    (void)argc;
    ftp_state& g = kx::transfer_common_state<ftp_state>();
    vxk_setup_alarm();
    auto* conn = static_cast<ftp_conn*>(xzalloc(sizeof(ftp_conn)));
    conn->user = "anonymous";
    conn->password = "ftpuser@";
    xfunc_error_retval = transfer_failed;

    char *user = nullptr, *password = nullptr, *remote_path = nullptr, *local_path = nullptr;
    char *port_text = nullptr, *bind = nullptr, *resolve = nullptr;
    char *start = nullptr, *length = nullptr, *max = nullptr;
    opt_complementary = "=1";
    uint32_t opts = getopt32(argv, "gsvu:p:r:l:P:B:A:b:e:m:c", &user, &password, &remote_path, &local_path,
                             &port_text, &bind, &resolve, &start, &length, &max);
    argv += optind;
    kx::hide_password(password);
    if (!local_path || !remote_path)
        kx_show_usage();
    kx::transfer_parse_range(start, length, max);
    g.xfer.compress = (opts & opt_c) ? 1 : 0;
    g.xfer.bind_addr = bind;
    g.verbose = (opts & opt_v) ? 1 : 0;
    if (user)
        conn->user = user;
    if (password)
        conn->password = password;
    refuse_line_breaks(remote_path, 'r');
    refuse_line_breaks(conn->user, 'u');
    refuse_line_breaks(conn->password, 'p');

    char ip[64];
    const char* host = (opts & opt_A) ? resolve : argv[0];
    if (!VXK_TransHostname2IP(host, ip, sizeof(ip), &g.ipv6))
        return puts("Please check your FTP URL! ");
    printf("The IP is [%s]\n", ip);

    unsigned port = kx_lookup_port(port_text ? port_text : "ftp", "tcp", 21);
    conn->lsa = xhost2sockaddr(ip, int(port));
    if (g.verbose) {
        char* dotted = xmalloc_sockaddr2dotted(&conn->lsa->addr.sa);
        printf("Connecting to %s (%s)\n", argv[0], text_or_null(dotted));
        free(dotted);
    }

    while (*remote_path == '/')
        ++remote_path;

    xfunc_error_retval = transfer_connect_failed;
    int fd = xbind_connect(conn->lsa, bind);
    FILE* out = fdopen(fd, "w");
    g.reply_stream = out ? fdopen(fd, "r") : nullptr;
    if (!out || !g.reply_stream)
        kx_perror_nomsg_and_die();
    xfunc_error_retval = transfer_failed;

    char* buf = g.reply;
    if (ftp_command(nullptr, nullptr, out, buf) != 220)
        ftp_die_unexpected(nullptr, buf);

    int code = ftp_command("USER", conn->user, out, buf);
    if (code == 331) {
        if (ftp_command("PASS", conn->password, out, buf) != 230) {
            xfunc_error_retval = transfer_auth_refused;
            ftp_die_unexpected("PASS", buf);
        }
    } else if (code != 230) {
        ftp_die_unexpected("USER", buf);
    }

    ftp_command("TYPE I", nullptr, out, buf);

    char* slash = strrchr(remote_path, '/');
    if (slash && slash != remote_path) {
        char* dir = xstrdup(remote_path);
        dir[slash - remote_path] = '\0';
        code = ftp_command("CWD", dir, out, buf);
        // The older firmware goes on whatever the server says.
        if (!kx_legacy && code != 250)
            ftp_die_unexpected("CWD", buf);
        free(dir);
    } else {
        ftp_command("CWD", "/", out, buf);
    }

    const char* remote = slash ? slash + 1 : remote_path;
    if (!*remote) {
        const char* base = strrchr(local_path, '/');
        remote = base ? base + 1 : local_path;
    }

    xfunc_error_retval = transfer_failed;
    if (opts & opt_g)
        return ftp_receive(conn, out, local_path, remote);
    return ftp_send(conn, out, local_path, remote);
}
