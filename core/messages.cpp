// Messages and the fatal exit: every failure is one line on standard error,
// "applet: text[: system error]", written with a single write.
#include "core/libkx.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <syslog.h>

const char* applet_name = "kaltrop";
uint8_t logmode = LOGMODE_STDIO;
const char* msg_eol = "\n";
int xfunc_error_retval = 1;
int die_sleep;
uint32_t option_mask32;
const char* opt_complementary;
void* ptr_to_globals;
alignas(alignof(std::max_align_t)) char kx_common_bufsiz1[kx_common_bufsiz];

void (*kx::die_hook)();

const char kx_msg_memory_exhausted[] = "memory exhausted";
const char kx_msg_invalid_date[] = "invalid date '%s'";
const char kx_msg_write_error[] = "write error";
const char kx_msg_read_error[] = "read error";
const char kx_msg_can_not_create_raw_socket[] = "can't create raw socket";
const char kx_msg_perm_denied_are_you_root[] = "permission denied. (are you root?)";
const char kx_msg_requires_arg[] = "%s requires an argument";
const char kx_msg_standard_output[] = "standard output";
const char kx_str_default[] = "default";
const char kx_dev_null[] = "/dev/null";
const char kx_kaltrop_exec_path[] = "/proc/self/exe";
const char kx_default_login_shell[] = "-/bin/sh";
const char kx_PATH_root_path[] = "PATH=/sbin:/usr/sbin:/bin:/usr/bin";
const char kx_path_mtab_file[] = "/proc/mounts";

void xfunc_die()
{
    if (kx::die_hook)
        kx::die_hook();
    if (die_sleep)
        sleep(unsigned(die_sleep));
    exit(xfunc_error_retval);
}

void kx_verror_msg(const char* fmt, va_list p, const char* strerr)
{
    if (!logmode)
        return;
    if (!fmt)
        fmt = "";
    char* text;
    int used = vasprintf(&text, fmt, p);
    if (used < 0)
        return;
    size_t name_len = strlen(applet_name);
    size_t err_len = strerr ? strlen(strerr) : 0;
    size_t eol_len = strlen(msg_eol);
    size_t total = name_len + 2 + size_t(used) + (strerr ? err_len + 2 : 0) + eol_len;
    char* line = static_cast<char*>(xrealloc(text, total + 1));
    // Shift the formatted text right to make room for the prefix.
    memmove(line + name_len + 2, line, size_t(used));
    memcpy(line, applet_name, name_len);
    memcpy(line + name_len, ": ", 2);
    char* at = line + name_len + 2 + used;
    if (strerr) {
        if (fmt[0]) {
            memcpy(at, ": ", 2);
            at += 2;
        }
        memcpy(at, strerr, err_len);
        at += err_len;
    }
    memcpy(at, msg_eol, eol_len);
    at += eol_len;
    *at = '\0';
    if (logmode & LOGMODE_STDIO) {
        fflush(stdout);
        // A message that cannot be written has nowhere else to go.
        (void)full_write(STDERR_FILENO, line, size_t(at - line));
    }
    if (logmode & LOGMODE_SYSLOG)
        syslog(LOG_ERR, "%s", line + name_len + 2);
    free(line);
}

namespace {
// The system's text for errno, or none when errno is 0.
const char* error_text(int err) { return err ? strerror(err) : nullptr; }
} // namespace

void kx_error_msg(const char* fmt, ...)
{
    va_list p;
    va_start(p, fmt);
    kx_verror_msg(fmt, p, nullptr);
    va_end(p);
}

void kx_error_msg_and_die(const char* fmt, ...)
{
    va_list p;
    va_start(p, fmt);
    kx_verror_msg(fmt, p, nullptr);
    va_end(p);
    xfunc_die();
}

void kx_perror_msg(const char* fmt, ...)
{
    const char* err = error_text(errno);
    va_list p;
    va_start(p, fmt);
    kx_verror_msg(fmt, p, err);
    va_end(p);
}

void kx_perror_msg_and_die(const char* fmt, ...)
{
    const char* err = error_text(errno);
    va_list p;
    va_start(p, fmt);
    kx_verror_msg(fmt, p, err);
    va_end(p);
    xfunc_die();
}

void kx_simple_perror_msg(const char* s) { kx_perror_msg("%s", s); }

void kx_simple_perror_msg_and_die(const char* s) { kx_perror_msg_and_die("%s", s); }

void kx_perror_nomsg_and_die()
{
    // An empty format: the line is the applet name and the error text alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
    kx_perror_msg("");
#pragma GCC diagnostic pop
    xfunc_die();
}

void kx_herror_msg_and_die(const char* fmt, ...)
{
    va_list p;
    va_start(p, fmt);
    kx_verror_msg(fmt, p, hstrerror(h_errno));
    va_end(p);
    xfunc_die();
}

namespace {
// A line for signal context, built on the stack: each piece is cut to the
// room left, keeping space for msg_eol, so the line always ends properly.
struct sig_line {
    char buf[256];
    size_t len = 0;

    void add(const char* text, size_t reserve)
    {
        while (*text && len + reserve < sizeof buf)
            buf[len++] = *text++;
    }
    void write_out()
    {
        if (!(logmode & LOGMODE_STDIO))
            return;
        int saved = errno;
        add(msg_eol, 0);
        ssize_t ignored = write(STDERR_FILENO, buf, len);
        (void)ignored;
        errno = saved;
    }
};

size_t eol_room() { return strlen(msg_eol); }

// The decimal text of n, written backwards into the end of `digits`.
const char* long_text(char (&digits)[24], long n)
{
    char* p = digits + sizeof digits - 1;
    *p = '\0';
    unsigned long u = n < 0 ? 0ul - (unsigned long)n : (unsigned long)n;
    do
        *--p = char('0' + u % 10);
    while (u /= 10);
    if (n < 0)
        *--p = '-';
    return p;
}
} // namespace

void kx_sig_error_msg2(const char* a, const char* b)
{
    sig_line line;
    size_t room = eol_room();
    line.add(applet_name, room);
    line.add(": ", room);
    line.add(a, room);
    line.add(b, room);
    line.write_out();
}

void kx_sig_error_msg(const char* text) { kx_sig_error_msg2(text, ""); }

void kx_sig_error_msg_num(const char* text, long n)
{
    char digits[24];
    kx_sig_error_msg2(text, long_text(digits, n));
}

void kx_info_msg(const char* fmt, ...)
{
    va_list p;
    if (logmode & LOGMODE_STDIO) {
        va_start(p, fmt);
        vprintf(fmt, p);
        va_end(p);
        fputs(msg_eol, stdout);
    }
    if (logmode & LOGMODE_SYSLOG) {
        va_start(p, fmt);
        vsyslog(LOG_INFO, fmt, p);
        va_end(p);
    }
}
