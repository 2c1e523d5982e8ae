// What wget and ftpget/ftpput share: the settings block at the front of the
// shared buffer, the exit codes the management software reads, host names
// to numeric address text, the one-second watchdog, bounded copying, gzip
// or plain output, and connecting with an optional local bind address.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <zlib.h>

#include "core/libkx.h"
#include "netcfg/inet_common.h"

// Exit codes of the transfer clients, set in xfunc_error_retval before each
// phase so that a fatal error exits with the code of the phase it was in.
enum : int {
    transfer_ok = 0,
    transfer_connect_failed = 241, // the (control) connection cannot be made
    transfer_refused = 242,        // file refused, missing or too large; time-out
    transfer_failed = 243,         // any other failure; the default while running
    transfer_auth_refused = 244,   // authentication refused
};

// The leading fields of kx_common_bufsiz1 for both clients; each client's
// own state block begins with one of these (see transfer_common_state).
// Sizes and offsets are 64-bit: files past 4 GiB are transferred whole.
struct transfer_state {
    int64_t range_end;       // -e alone: N; -b and -e: start + N - 1; -b alone: 0; neither: -1
    int64_t max_size;        // -m, bytes; -1: no limit
    const char* bind_addr;   // -B: local address to bind before connecting, or null
    const char* start_text;  // -b text, or null
    const char* length_text; // -e text, or null
    int compress;            // 1 with -c: the download is written as gzip
    // Seconds left for the blocking step in progress, -1 when not armed;
    // the SIGALRM handler counts it down and ends the process at 0.
    volatile sig_atomic_t watchdog;
    // The numbers of -b and -e (-1 when absent), so that "-b 0 -e 1" and
    // "-b 0" stay apart although both have a range end of 0.
    int64_t start;
    int64_t length;
};

namespace kx {
// The settings block in the shared buffer, as the client placed it there.
inline transfer_state& transfer()
{
    return *std::launder(reinterpret_cast<transfer_state*>(kx_common_bufsiz1));
}

// Places a client's state block (whose first member is its transfer_state,
// named `xfer`)
// in the shared buffer, zeroed, with the watchdog off, range end and
// maximum size -1 and no start or length.
template <class T> T& transfer_common_state()
{
    static_assert(std::is_standard_layout_v<T>);
    T& state = common_state<T>();
    static_assert(offsetof(T, xfer) == 0, "the transfer settings lead the block");
    transfer_state& t = state.xfer;
    t.range_end = -1;
    t.max_size = -1;
    t.watchdog = -1;
    t.start = -1;
    t.length = -1;
    return state;
}

// Moves the password of the command line to a copy (xstrdup) and blanks it
// where it was, which ps and /proc show; a null password stays null.
inline void hide_password(char*& password)
{
    if (password) {
        char* copy = xstrdup(password);
        memset(password, 0, strlen(password));
        password = copy;
    }
}

// Arms the watchdog for a blocking step of `seconds` (standard output is
// flushed first: the watchdog ends the process without stdio's help).
void watchdog_arm(int seconds);
// Disarms the watchdog after the step.
inline void watchdog_off() { transfer().watchdog = -1; }

// Fills the range and size fields from the texts of -b, -e and -m (each
// null when absent): unsigned decimals up to 2^63 - 1, -e at least 1, the
// range end not past 2^63 - 1; anything else shows the usage.
void transfer_parse_range(const char* start, const char* length, const char* max);

// Where a download goes: a descriptor, or a gzip stream when compressing.
struct transfer_output {
    int fd = -1;
    gzFile gz = nullptr;
};
// Opens the local file for a download: with compress gzopen(path, "wb9"),
// else created and truncated for writing (O_WRONLY|O_CREAT|O_TRUNC, mode
// 0666). On failure dies with `zip_fail` (the gzopen case), `plain_fail`
// (the other), or in xopen's words when plain_fail is null.
transfer_output open_output(const char* path, const char* zip_fail, const char* plain_fail);
// Closes the download's file; a failed close or gzclose (a lost write)
// exits 243 with "write error".
void close_output(transfer_output& out);
} // namespace kx

// 1 with the numeric address of `host` in `out` (zeroed first; 64 bytes at
// every call site) and *ipv6 set: literals unchanged, else the resolver's
// IPv6 answer, else its IPv4 one. 0 for a null or unresolvable host.
// Prints nothing.
int VXK_TransHostname2IP(const char* host, char* out, size_t out_size, int* ipv6);

// Installs the watchdog's SIGALRM handler (SA_RESTART) and starts the
// one-second alarm; SIGPIPE is ignored from here on, so that a write to a
// peer that went away fails with EPIPE in the phase it happens in. A
// watchdog that runs out writes "Transfer timeout!" and exits 242.
void vxk_setup_alarm();

// Copies from `from` to `to` (a negative `to` reads and drops) in chunks
// of at most 4096 bytes, up to `size` bytes (0 or below: to end of input),
// with the watchdog at 30 around each read and write. The count copied
// (less than size when the input ended first), or -1 for a negative `from`
// and after "read error"/"write error" with the system's text.
int64_t vxk_copy_fd_with_timeout(int from, int to, int64_t size);
// The same loop into a gzip stream; -1 as well for a null stream. Dies
// "zip write" when the stream refuses a chunk.
int64_t vxk_copy_to_zipfile(int from, gzFile gz, int64_t size);
// Writes len bytes to the output: with the compress word 0 to its
// descriptor (dies "short write"), else to its gzip stream (dies "zip
// write"). Returns len.
size_t vxk_zip_write(const kx::transfer_output& target, const void* buf, size_t len);

// A stream socket connected to `lsa`, bound first to `bind_addr` (numeric,
// any port) when that is not null; the watchdog at 20 meanwhile. Dies in
// the connect helpers' words on failure.
[[nodiscard]] int xbind_connect(const sized_sockaddr* lsa, const char* bind_addr);
