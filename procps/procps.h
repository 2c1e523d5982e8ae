// The process scanner, the one reader of the kernel's process table, and the
// services the process tools share: command-line rendering, the user-name
// cache and the lookup of processes by name.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <dirent.h>
#include <sys/types.h>

// One process as read from /proc, and the cursor of the scan that read it.
struct process_record {
    DIR* dir;              // the open /proc directory
    uint8_t page_shift;    // log2 of the page size
    uint8_t page_shift_kb; // page_shift - 10: pages to KiB
    char* argv0;           // first argument, or null (only with SCAN_ARGV0)
    // Cleared for every process from here on.
    uint64_t vsz;          // KiB; the host's virtual size is 64 bits wide
    uint32_t rss;          // KiB
    uint32_t stime;        // clock ticks in kernel mode (low 32 bits)
    uint32_t utime;        // clock ticks in user mode (low 32 bits)
    uint32_t pid;
    uint32_t ppid;
    uint32_t pgrp;
    uint32_t session;
    uint32_t uid;          // owner of /proc/PID
    uint32_t gid;
    uint32_t tty_major;
    uint32_t tty_minor;
    char state[4];         // letter, W or blank, < N or blank, NUL
    char comm[16];         // at most 15 characters
};

enum : int {
    SCAN_PID = 0x0001,
    SCAN_PPID = 0x0002,
    SCAN_PGRP = 0x0004,
    SCAN_SESSION = 0x0008,
    SCAN_UIDGID = 0x0010,
    SCAN_COMM = 0x0020,
    SCAN_ARGV0 = 0x0080,
    SCAN_STATE = 0x0200,
    SCAN_VSZ = 0x0400,
    SCAN_RSS = 0x0800,
    SCAN_STIME = 0x1000,
    SCAN_UTIME = 0x2000,
    SCAN_TTY = 0x4000,
    // Any of these reads the stat file, which fills all of them.
    SCAN_STAT_GROUP = SCAN_PPID | SCAN_PGRP | SCAN_SESSION | SCAN_COMM | SCAN_STATE | SCAN_VSZ
                      | SCAN_RSS | SCAN_STIME | SCAN_UTIME | SCAN_TTY,
};

// First call with null, then with the record returned, same flags each time;
// null at the end, by when the record and its directory are released. A
// process that vanishes while it is read is left out. Dies when /proc cannot
// be opened.
process_record* procps_scan(process_record* record, int flags);

// One-line rendering of process pid's command line into buf (room for
// size + 1 bytes): the arguments separated by blanks, or "[comm]" when the
// command line is empty or unreadable. Control characters become blanks.
void read_cmdline(char* buf, int size, unsigned pid, const char* comm);
namespace kx {
// The same, with the pid's directory looked up in proc_fd, an open /proc
// (the scan's own, during a scan), or in "/proc" for AT_FDCWD.
void read_cmdline_at(int proc_fd, char* buf, int size, unsigned pid, const char* comm);
} // namespace kx

// The name of uid (at most 11 characters, or the number), cached; valid until
// the next call of either function.
const char* get_cached_username(uid_t uid);
void clear_username_cache();

// Every process whose unabridged command name, or the last path component of
// whose first argument, is name: a heap list of pids in scan order ended by
// 0, which the caller frees.
pid_t* find_pid_by_name(const char* name);
// Reverses a 0-ended pid list in place; returns it.
pid_t* pidlist_reverse(pid_t* list);

namespace kx {
// The parsers behind the scanner, for tests. Each takes what the kernel
// wrote and never reads or writes outside the buffers it is given.

// Parses the text of /proc/PID/stat into the record's stat fields (comm,
// state, ppid ... rss). False when the text is not a whole stat line.
bool parse_proc_stat(process_record* record, const char* text);
// argv0 from the start of a cmdline file: a fresh copy of the text up to its
// first NUL (or of all `length` bytes), null for an empty file.
char* cmdline_argv0(const char* text, size_t length);
// Renders `length` (> 0) bytes of a cmdline file in place, NUL-terminated.
void render_cmdline(char* buf, size_t length);
// "[comm]" cut to size bytes including the NUL, control characters blanked.
void render_comm(char* buf, size_t size, const char* comm);

// The counters of the "cpu" line of /proc/stat.
struct cpu_counts {
    uint64_t user, nice, system, idle, iowait, irq, softirq, steal;
    uint64_t total, busy;
};
// Parses the first line of /proc/stat; false when it has fewer than four
// numbers.
bool parse_cpu_line(const char* line, cpu_counts* counts);

// The memory figures of top's first line, in KiB.
struct mem_figures {
    uint64_t total, used, free, shared, buffers, cached;
};
// Reads /proc/meminfo (by key, or the old "Mem:" table).
void read_meminfo(FILE* file, mem_figures* figures);
// "Load average: " and the `length` bytes read into load (room for
// length + 1; negative when nothing could be read), cut to size - 1.
void format_load(char* line, size_t size, char* load, ssize_t length);
} // namespace kx
