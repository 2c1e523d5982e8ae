// The support library every applet stands on: process-wide settings, the
// message functions, checked wrappers, I/O primitives, path functions, the
// option parser and the parsing helpers.
//
// Naming: `x…` succeeds or reports and exits through xfunc_die; `…_or_warn`
// reports and returns a failure value; `…_and_die` reports and exits.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <new>
#include <poll.h>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <type_traits>
#include <unistd.h>
#include <utility>

#include "kx_config.h"

#define KX_PRINTF(f, a) __attribute__((format(printf, f, a)))

// The gateway's `long` is 32 bits wide. Conversions keep its range and its
// overflow behaviour on any host.
namespace kx {
using ulong_t = uint32_t;
using long_t = int32_t;
inline constexpr ulong_t ulong_max = UINT32_MAX;
inline constexpr long_t long_max = INT32_MAX;
inline constexpr long_t long_min = INT32_MIN;
} // namespace kx

// ---- Process-wide settings ----

extern const char* applet_name;       // prefix of every error line
extern uint8_t logmode;               // 1: standard error, 2: system log, 0: silent
extern const char* msg_eol;           // appended to every message
extern int xfunc_error_retval;        // exit status of every fatal path
extern int die_sleep;                 // seconds a fatal path sleeps before it exits
extern uint32_t option_mask32;        // last result of getopt32
extern const char* opt_complementary; // relation string for the next getopt32
extern void* ptr_to_globals;          // an applet's private global block, if allocated

enum : uint8_t { LOGMODE_NONE = 0, LOGMODE_STDIO = 1, LOGMODE_SYSLOG = 2 };

// One shared scratch buffer per process, for the running applet alone.
inline constexpr size_t kx_common_bufsiz = 4097;
alignas(alignof(std::max_align_t)) extern char kx_common_bufsiz1[kx_common_bufsiz];

namespace kx {
// Places an applet's state block in the shared buffer: zeroed, checked to fit.
template <class T> T& common_state()
{
    static_assert(sizeof(T) <= kx_common_bufsiz, "state block does not fit the shared buffer");
    static_assert(std::is_trivially_destructible_v<T>);
    return *new (kx_common_bufsiz1) T{};
}
} // namespace kx

// ---- Shared texts ----

extern const char kx_msg_memory_exhausted[];
extern const char kx_msg_invalid_date[];
extern const char kx_msg_write_error[];
extern const char kx_msg_read_error[];
extern const char kx_msg_can_not_create_raw_socket[];
extern const char kx_msg_perm_denied_are_you_root[];
extern const char kx_msg_requires_arg[];
extern const char kx_msg_standard_output[];
extern const char kx_str_default[];
extern const char kx_dev_null[];
extern const char kx_kaltrop_exec_path[];
extern const char kx_default_login_shell[];
extern const char kx_PATH_root_path[];
extern const char kx_path_mtab_file[];
extern const char kx_banner[];

// ---- Applet dispatch (core/applets.cpp) ----

// Index of `name` in the applet table, or -1.
int lookup_applet(const char* name);
// Runs the applet at `index` in a freshly started process, whose globals
// still hold their initial values, and exits with its result (see
// kx::exit_applet).
[[noreturn]] void run_applet_by_index(int index, char** argv);
// Runs the applet `name`, or acts on the multi-call binary's own arguments;
// returns only when nothing could be run.
void dispatch_applet(const char* name, char** argv);
// Prints the running applet's usage on standard error and dies.
[[noreturn]] void kx_show_usage();
namespace kx {
// Resets the settings the message functions and the fatal paths read, and
// nothing else: applet_name = name, xfunc_error_retval = 1, logmode,
// msg_eol, die_sleep and standard output's error flag. This is all kill_main
// needs when the shell runs it in its own process, where the shared buffer
// holds the shell's input and must not be touched. Never fails.
void reset_message_state(const char* name);
// Resets every process-wide setting an applet entry may leave behind, so
// that any entry can run again in a process that keeps nothing of its own
// there (the tests, the fuzz targets): reset_message_state(name), optind = 1
// with the C library's scanner restarted, option_mask32, opt_complementary,
// ptr_to_globals (dropped, not freed: the block is its applet's) and the
// shared buffer (zeroed). The settings the caller owns (die_hook,
// eintr_hook) stay. Never inside the shell. Never fails.
void reset_applet_state(const char* name);
// Flushes standard output and exits with `status`; when the entry returned 0
// but its output could not be written, reports "write error" (with the
// system's text when the flush failed) and exits 1.
[[noreturn]] void exit_applet(int status);
} // namespace kx

// ---- Messages (core/messages.cpp) ----

// None of these may be called from a signal handler (they allocate and use
// stdio); see kx_sig_error_msg. A line that cannot be formatted is dropped.

// Composes "applet: text[: error text]" + msg_eol and writes it in one write
// to standard error (after flushing standard output) and/or the system log,
// as logmode says.
void kx_verror_msg(const char* fmt, va_list p, const char* strerr) KX_PRINTF(1, 0);
// The line without the system's error text; returns.
void kx_error_msg(const char* fmt, ...) KX_PRINTF(1, 2);
// The line without the system's error text, then xfunc_die.
[[noreturn]] void kx_error_msg_and_die(const char* fmt, ...) KX_PRINTF(1, 2);
// The line with strerror(errno) (none when errno is 0); returns.
void kx_perror_msg(const char* fmt, ...) KX_PRINTF(1, 2);
// The line with strerror(errno), then xfunc_die.
[[noreturn]] void kx_perror_msg_and_die(const char* fmt, ...) KX_PRINTF(1, 2);
// kx_perror_msg("%s", s): an empty s still gets its ": ".
void kx_simple_perror_msg(const char* s);
// kx_perror_msg_and_die("%s", s).
[[noreturn]] void kx_simple_perror_msg_and_die(const char* s);
// "applet: error text" alone, then xfunc_die.
[[noreturn]] void kx_perror_nomsg_and_die();
// The line with the resolver's text for h_errno, then xfunc_die.
[[noreturn]] void kx_herror_msg_and_die(const char* fmt, ...) KX_PRINTF(1, 2);
// Informational line on standard output, without the applet prefix.
void kx_info_msg(const char* fmt, ...) KX_PRINTF(1, 2);
// Calls kx::die_hook when set; then sleeps die_sleep seconds if set and exits
// with xfunc_error_retval.
[[noreturn]] void xfunc_die();

// The signal-context message path, for init, the transfer watchdog and ping:
// "applet: text" + msg_eol written to standard error in one write(2) from a
// stack buffer (the text is cut to fit 255 bytes before msg_eol, which is
// always written). No allocation, no stdio, no system log; errno is
// preserved; silent when logmode has no standard-error bit.
void kx_sig_error_msg(const char* text);
// As kx_sig_error_msg with the text `a` followed directly by `b`.
void kx_sig_error_msg2(const char* a, const char* b);
// As kx_sig_error_msg with the text followed by n in decimal.
void kx_sig_error_msg_num(const char* text, long n);

namespace kx {
// How the shell gets control back from a fatal path deep in library code.
//
// The shell sets die_hook to a function that throws its own exception type;
// xfunc_die calls it first, so every fatal path (xmalloc ->
// kx_error_msg_and_die -> xfunc_die, getopt32 -> kx_show_usage ->
// xfunc_die, and the rest) unwinds back to the shell's handler with the
// destructors of the frames on the way run. For that the support library
// (core/, platform/) and shell/ are compiled with exceptions and every other
// folder with unwind tables only: a throw passes through an applet's frames
// (the shell's kill built-in calls kill_main in-process), but the holders
// of those frames are not run, so an entry the shell calls keeps nothing
// that needs a cleanup across a fatal path. The binary carries its own
// terminate handler (abort, no message) instead of libstdc++'s verbose one.
// An exception never leaves through an applet entry other than the shell's.
// A hook that returns lets xfunc_die exit as before; unset (every applet
// outside the shell), nothing changes. The fuzz targets use it the same way.
extern void (*die_hook)();

// Set by the shell so that a blocking read, write or poll can be abandoned
// on an interrupt: when set, safe_read, safe_write and safe_poll (and so
// full_write, read_fully and the copy loop) call it on EINTR, and if it
// returns true they give up with -1 and errno EINTR instead of retrying.
// Unset, EINTR is retried as always.
extern bool (*eintr_hook)();
} // namespace kx

// ---- Checked wrappers (core/xfuncs.cpp): succeed or die ----

// Each one dies in the standard form when the call fails (messages in
// core/xfuncs.cpp); a result it returns is always valid.

// malloc; size 0 may give null. Dies "memory exhausted".
[[nodiscard]] void* xmalloc(size_t size);
// xmalloc, then zero-filled.
[[nodiscard]] void* xzalloc(size_t size);
// realloc; size 0 may give null. Dies "memory exhausted".
[[nodiscard]] void* xrealloc(void* block, size_t size);
// strdup; null gives null.
[[nodiscard]] char* xstrdup(const char* s);
// vasprintf into a new text.
[[nodiscard]] char* xasprintf(const char* fmt, ...) KX_PRINTF(1, 2);
// open with mode 0666; dies "can't open '%s'" with the error text.
[[nodiscard]] int xopen(const char* path, int flags);
// open with `mode`; dies as xopen.
[[nodiscard]] int xopen_with_mode(const char* path, int flags, mode_t mode);
// fopen; dies as xopen.
[[nodiscard]] FILE* xfopen(const char* path, const char* mode);
// opendir; dies as xopen.
[[nodiscard]] DIR* xopendir(const char* path);
// stat; dies "can't stat '%s'".
void xstat(const char* path, struct stat* buf);
// chdir; dies "chdir(%s)".
void xchdir(const char* path);
// lseek; dies "lseek(%lu)" for SEEK_SET, else "lseek".
off_t xlseek(int fd, off_t offset, int whence);
// full_write of all count bytes (none for 0); dies "short write".
void xwrite(int fd, const void* buf, size_t count);
// setuid; dies "setuid".
void xsetuid(uid_t uid);
// setgid; dies "setgid".
void xsetgid(gid_t gid);
// socket; dies "socket".
[[nodiscard]] int xsocket(int domain, int type, int protocol);
// bind; dies "bind".
void xbind(int fd, const struct sockaddr* addr, socklen_t len);
// sendto with flags 0; dies "sendto". Returns the count sent.
ssize_t xsendto(int fd, const void* buf, size_t len, const struct sockaddr* to, socklen_t tolen);
// ioctl; dies with `name` and the error text.
int kx_xioctl(int fd, unsigned long request, void* arg, const char* name);
// ioctl; dies with the formatted line and the error text.
int ioctl_or_perror_and_die(int fd, unsigned long request, void* arg, const char* fmt, ...)
    KX_PRINTF(4, 5);

// ---- Warning variants: report and return the failure ----

// malloc; null (size not 0) after "memory exhausted".
[[nodiscard]] void* malloc_or_warn(size_t size);
// open; a negative descriptor after "can't open '%s'" with the error text.
[[nodiscard]] int open3_or_warn(const char* path, int flags, mode_t mode);
// open3_or_warn with mode 0666.
[[nodiscard]] int open_or_warn(const char* path, int flags);
// opendir; null after "can't open '%s'".
[[nodiscard]] DIR* warn_opendir(const char* path);
// ioctl; a negative result after `name` with the error text.
int kx_ioctl_or_warn(int fd, unsigned long request, void* arg, const char* name);
// xmalloc_readlink; null after "%s: cannot read link (not a symlink?)".
[[nodiscard]] char* xmalloc_readlink_or_warn(const char* path);
// The working directory in buf, grown as needed (null to start); null after
// "getcwd" with the error text (buf is then freed).
[[nodiscard]] char* xrealloc_getcwd_or_warn(char* buf);

// ---- I/O primitives (core/io.cpp): none reports unless stated ----

// read, retried on EINTR (see kx::eintr_hook); the system call's result.
[[nodiscard]] ssize_t safe_read(int fd, void* buf, size_t count);
// write, retried on EINTR (see kx::eintr_hook); the system call's result.
[[nodiscard]] ssize_t safe_write(int fd, const void* buf, size_t count);
// All count bytes, or -1 as soon as one write fails.
[[nodiscard]] ssize_t full_write(int fd, const void* buf, size_t count);
// Up to count bytes until end of file; the number read, or -1 on an error.
[[nodiscard]] ssize_t read_fully(int fd, void* buf, size_t count);
// read_fully, then close (errno of the read kept).
[[nodiscard]] ssize_t read_fully_and_close(int fd, void* buf, size_t count);
// Opens read-only: the negative descriptor, else read_fully_and_close.
[[nodiscard]] ssize_t open_read_close(const char* path, void* buf, size_t count);
// Whole file into a new NUL-terminated buffer (at most *size bytes when size
// is given, and the count read stored there); dies on failure.
[[nodiscard]] char* xmalloc_open_read_close(const char* path, size_t* size);
// The target of a symbolic link in a new buffer, or null (no message).
[[nodiscard]] char* xmalloc_readlink(const char* path);
// Copies until end of file (a negative `to` discards); the count copied, or
// -1 after reporting "read error" / "write error".
off_t kx_copyfd_eof(int from, int to);
// One line with its "\n" in a new buffer; null at end of file.
[[nodiscard]] char* xmalloc_fgets(FILE* stream);
// One line without its "\n" in a new buffer; null at end of file.
[[nodiscard]] char* xmalloc_getline(FILE* stream);
// poll, retried on EINTR and ENOMEM (see kx::eintr_hook); another failure
// reports "poll" and returns the negative result.
int safe_poll(struct pollfd* fds, nfds_t count, int timeout);
// Opens a device node, five attempts, non-blocking while it opens; -1 fails.
[[nodiscard]] int device_open(const char* path, int flags);
// Sets FD_CLOEXEC; never reports.
void close_on_exec_on(int fd);
// fputc to standard output.
void kx_putchar(int c);
// Flushes standard output and exits; a failed flush dies "standard output".
[[noreturn]] void fflush_stdout_and_exit(int status);
// The terminal's size, else LINES/COLUMNS, else 80x24; the ioctl's result.
int get_terminal_width_height(int fd, unsigned* width, unsigned* height);
// Wall-clock time in microseconds (follows changes of the clock).
uint64_t monotonic_us();
// Makes sure descriptors 0 to 2 are open: a closed one is opened read-only
// onto /dev/null, so that no file opened later takes its place and writes
// to it still fail as they did. Called by main for every applet (it lives
// beside the dispatcher, in core/applets.cpp).
void kx_sanitize_stdio();

// ---- Path functions (core/paths.cpp) ----

// None of them reports; the new texts are xmalloc'd (dying when out of memory).

// The text after the last '/', or path itself ("a/b/" gives "").
const char* kx_basename(const char* path);
// The text after the last '/'; path itself without one or for "/".
char* kx_get_last_path_component_nostrip(const char* path);
// Strips trailing '/' in place (never the first character), then as above.
char* kx_get_last_path_component_strip(char* path);
// The last character of s when it is c; null otherwise or for a null/empty s.
char* last_char_is(const char* s, int c);
// New text dir + "/" (unless dir ends in one) + name without leading '/'.
[[nodiscard]] char* concat_path_file(const char* dir, const char* name);
// Null for "." and ".."; otherwise concat_path_file.
[[nodiscard]] char* concat_subpath_file(const char* dir, const char* name);
// New absolute text without ".", ".." and repeated '/'; a relative path
// whose working directory cannot be read is taken from the root (reported).
[[nodiscard]] char* kx_simplify_path(const char* path);

// ---- Option parser (core/getopt32.cpp) ----

// One node of a list of texts; the texts are not owned, the nodes are the
// owner's to free.
struct llist {
    char* item;
    llist* next;
};
// Parses the options of argv (null-terminated) by option_string and the
// relation string in opt_complementary; the variable arguments are the
// argument sinks, then the counters. Returns the mask (also in option_mask32)
// and leaves optind at the first operand. Violations end in kx_show_usage.
uint32_t getopt32(char** argv, const char* option_string, ...);
namespace kx {
// The bit getopt32 sets for `letter` in `options` (bit n for the n-th
// letter, argument colons not counted), or 0 when the letter is absent; for
// naming option bits at compile time.
constexpr uint32_t opt_bit(const char* options, char letter)
{
    uint32_t bit = 1;
    for (; *options; ++options) {
        if (*options == ':')
            continue;
        if (*options == letter)
            return bit;
        bit <<= 1;
    }
    return 0;
}
} // namespace kx

// ---- Parsing and formatting helpers ----

// core/numbers.cpp
namespace kx {
// The 32-bit platform's strtoul: white space, sign, base prefix; a negative
// text wraps ("-5" is 4294967291); past 4294967295 gives that with ERANGE.
// A bad base gives 0 with EINVAL and *end at text. Sets errno only on error.
ulong_t strtoul32(const char* text, char** end, int base);
// The 32-bit platform's strtol: saturates at long_min/long_max with ERANGE.
long_t strtol32(const char* text, char** end, int base);
// Bare decimal within lower..upper; dies "invalid number '%s'" or with the
// range message. errno is left as it was.
ulong_t parse_unsigned_in_range(const char* text, ulong_t lower, ulong_t upper);
} // namespace kx
// Bare unsigned number (no sign, no leading blank). errno 0: whole text;
// EINVAL: the value, followed by a character that is no letter or digit;
// ERANGE: all-ones (overflow, junk, no digits). Never prints.
kx::ulong_t kx_strtoul(const char* text, char** end, int base);
// As kx_strtoul, also accepting a leading '-'; an overflow that ends the text
// saturates with ERANGE, any other refusal gives -1 with ERANGE.
kx::long_t kx_strtol(const char* text, char** end, int base);
// Decimal 0..4294967295; dies on anything else.
kx::ulong_t xatoul(const char* text);
// Decimal lower..upper; dies on anything else.
kx::ulong_t xatoul_range(const char* text, kx::ulong_t lower, kx::ulong_t upper);
// Decimal 0..65535; dies on anything else.
uint16_t xatou16(const char* text);
// Decimal 0..2147483647; dies on anything else.
unsigned xatoi_u(const char* text);
// Decimal text of n in a static buffer, overwritten by the next call.
char* itoa(int n);
// Writes n in decimal: at most size - 1 characters (the leading digits when
// it does not fit) and a NUL; returns the position of the NUL (buf when
// size <= 0, nothing written).
char* uint_to_text(char* buf, unsigned n, int size);
// As uint_to_text, with a '-' in front of a negative n.
char* int_to_text(char* buf, int n, int size);

// core/modes.cpp
// Applies an octal or symbolic (chmod-style) mode to *mode; 1 on success,
// 0 on a syntax error with *mode unchanged. Never prints.
int kx_parse_mode(const char* text, mode_t* mode);
// The ten-character display form ("drwxr-xr-x") in a static buffer.
const char* kx_mode_string(mode_t mode);
// The device number of major and minor in the 64-bit encoding of makedev.
dev_t kx_makedev(unsigned major, unsigned minor);

// core/ugid.cpp
// An id (32 bits each; -1: not given).
struct uid_gid_pair {
    uint32_t uid;
    uint32_t gid;
};
// The number of a whole decimal text, else by_name(text) (which may die).
long get_ug_id(const char* text, long (*by_name)(const char*));
// The user's id; dies "unknown user name: %s".
long xuname2uid(const char* name);
// The group's id; dies "unknown group name: %s".
long xgroup2gid(const char* name);
// size > 0: the user's name (or the id in decimal) into buf, returns buf;
// otherwise the name or null, and with size < 0 an unknown uid dies.
char* kx_getpwuid(char* buf, int size, long uid);
// Parses chown's owner argument ("user", "user:group", ":group", "user.group",
// numbers); may rewrite text. Dies on an unknown name.
void parse_chown_usergroup_or_die(uid_gid_pair* pair, char* text);
// "user[:group]" into pair, numbers for the user when numeric_allowed; 1 on
// success, 0 for an unknown name. Prints nothing; text is left as it was.
int resolve_user_group(uid_gid_pair* pair, char* text, bool numeric_allowed);

// core/strings.cpp
// The value of a hex digit of either case, or -1.
int hex_digit_value(char c);
// Decodes the escape after a backslash at *cursor and moves *cursor past
// what it used; an unknown escape gives '\\' and uses nothing.
char kx_process_escape_sequence(const char** cursor);
// First character of s that is no white space.
char* skip_whitespace(const char* s);
// First white-space character of s, or its end.
char* skip_non_whitespace(const char* s);
// Lowers s in place; returns s.
char* str_tolower(char* s);
// Copies at most size - 1 characters and a NUL (nothing for size 0); returns dst.
char* safe_strncpy(char* dst, const char* src, size_t size);
// Position of key in a list of NUL-ended texts closed by an empty one, or -1.
int index_in_strings(const char* list, const char* key);
// Appends a new node for item (xmalloc: dies when out of memory); returns it.
llist* llist_add_to_end(llist** list, char* item);
// Reads a line from standard input: 1 when its first non-blank is y or Y.
int kx_ask_confirmation();
// Fills table (or a new xmalloc'd one when null) with the 256 CRC-32 entries
// of polynomial 0x04C11DB7, most significant bit first when big_endian;
// returns it.
uint32_t* crc32_filltable(uint32_t* table, int big_endian);

// ---- Small owners ----

namespace kx {
// Owns one file descriptor; closes it at scope end (also while a throw from
// kx::die_hook unwinds through it).
class unique_fd {
    int fd_ = -1;

public:
    unique_fd() = default;
    explicit unique_fd(int fd) : fd_(fd) {}
    unique_fd(unique_fd&& o) noexcept : fd_(o.release()) {}
    unique_fd& operator=(unique_fd&& o) noexcept
    {
        reset(o.release());
        return *this;
    }
    ~unique_fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() { return std::exchange(fd_, -1); }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
};

// Owns a FILE*; fcloses it at scope end.
class unique_file {
    FILE* f_ = nullptr;

public:
    unique_file() = default;
    explicit unique_file(FILE* f) : f_(f) {}
    unique_file(unique_file&& o) noexcept : f_(std::exchange(o.f_, nullptr)) {}
    unique_file& operator=(unique_file&& o) noexcept
    {
        reset(std::exchange(o.f_, nullptr));
        return *this;
    }
    ~unique_file() { reset(); }
    FILE* get() const { return f_; }
    explicit operator bool() const { return f_ != nullptr; }
    void reset(FILE* f = nullptr)
    {
        if (f_)
            ::fclose(f_);
        f_ = f;
    }
};

// Owns a DIR*; closes it at scope end.
class unique_dir {
    DIR* d_ = nullptr;

public:
    unique_dir() = default;
    explicit unique_dir(DIR* d) : d_(d) {}
    unique_dir(unique_dir&& o) noexcept : d_(std::exchange(o.d_, nullptr)) {}
    ~unique_dir()
    {
        if (d_)
            ::closedir(d_);
    }
    unique_dir& operator=(unique_dir&&) = delete;
    DIR* get() const { return d_; }
    explicit operator bool() const { return d_ != nullptr; }
};

// Runs a callable at scope end, for one-off cleanups.
template <class F> class scope_exit {
    F f_;

public:
    explicit scope_exit(F f) : f_(f) {}
    ~scope_exit() { f_(); }
    scope_exit(const scope_exit&) = delete;
    scope_exit& operator=(const scope_exit&) = delete;
};

// The operands after getopt32: argv[optind] to argv[argc - 1].
struct operand_range {
    char** first;
    char** last;
    char** begin() const { return first; }
    char** end() const { return last; }
    size_t size() const { return size_t(last - first); }
    bool empty() const { return first == last; }
};
inline operand_range operands(int argc, char** argv) { return {argv + optind, argv + argc}; }

} // namespace kx
