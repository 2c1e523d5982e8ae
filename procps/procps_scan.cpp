// The process scanner: walks /proc and fills one record per process with
// what the caller asked for; command-line rendering and the user-name cache.
#include "procps/procps.h"

#include "core/libkx.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

namespace {

constexpr size_t proc_buf_size = 1024; // one read of at most 1023 bytes

// One read of a file below the scan's /proc into buf, NUL-terminated. The
// count read, or negative (buf empty) when it cannot be opened or read.
ssize_t read_proc_file(int dir_fd, const char* path, char* buf)
{
    buf[0] = '\0';
    int fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    ssize_t n = safe_read(fd, buf, proc_buf_size - 1);
    close(fd);
    if (n < 0)
        return n;
    buf[n] = '\0';
    return n;
}

// "PID/" followed by tail, into path (room for a 10-digit pid and the tail).
void form_path(char* path, const char* pid_text, const char* tail)
{
    size_t n = strlen(pid_text);
    memcpy(path, pid_text, n);
    path[n] = '/';
    strcpy(path + n + 1, tail);
}

// The first argument of a command line of which `have` bytes were read into
// buf; a first argument longer than that is read on to its end.
char* read_argv0(int dir_fd, const char* path, char* buf, ssize_t have)
{
    if (memchr(buf, '\0', size_t(have)) || size_t(have) < proc_buf_size - 1)
        return kx::cmdline_argv0(buf, size_t(have));
    int fd = openat(dir_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return nullptr;
    size_t size = 4096, len = 0;
    char* text = static_cast<char*>(xmalloc(size));
    for (;;) {
        ssize_t n = safe_read(fd, text + len, size - len);
        if (n <= 0)
            break;
        bool ended = memchr(text + len, '\0', size_t(n)) != nullptr;
        len += size_t(n);
        if (ended)
            break;
        if (len == size)
            text = static_cast<char*>(xrealloc(text, size *= 2));
    }
    close(fd);
    char* argv0 = kx::cmdline_argv0(text, len);
    free(text);
    return argv0;
}

// A decimal field ending at a blank (the last one read may also end the
// line); moves *p past the blank. A leading minus is taken, the value wraps.
bool read_field(const char** p, uint64_t* value, bool last = false)
{
    const char* s = *p;
    bool negative = *s == '-';
    if (negative)
        ++s;
    if (*s < '0' || *s > '9')
        return false;
    uint64_t v = 0;
    while (*s >= '0' && *s <= '9')
        v = v * 10 + uint64_t(*s++ - '0');
    if (*s == ' ')
        ++s;
    else if (!last || (*s != '\n' && *s != '\0'))
        return false;
    *value = negative ? -v : v;
    *p = s;
    return true;
}

bool skip_fields(const char** p, int count)
{
    while (count--) {
        const char* blank = strchr(*p, ' ');
        if (!blank)
            return false;
        *p = blank + 1;
    }
    return true;
}

struct username_entry {
    int32_t id;
    char name[12];
};

struct username_cache_t {
    username_entry* entries;
    int count;
};
username_cache_t username_cache;

} // namespace

namespace kx {

bool parse_proc_stat(process_record* sp, const char* text)
{
    // The command name may hold blanks and parentheses: it runs from the
    // first "(" to the last ")".
    const char* open = strchr(text, '(');
    const char* close = strrchr(text, ')');
    if (!open || !close || close < open)
        return false;
    size_t n = size_t(close - open - 1);
    if (n > sizeof sp->comm - 1)
        n = sizeof sp->comm - 1;
    memcpy(sp->comm, open + 1, n);
    sp->comm[n] = '\0';
    if (close[1] != ' ' || close[2] == '\0' || close[3] != ' ')
        return false;
    char letter = close[2];
    const char* p = close + 4;

    uint64_t ppid, pgrp, session, tty, utime, stime, nice, vsize, rss;
    if (!read_field(&p, &ppid) || !read_field(&p, &pgrp) || !read_field(&p, &session)
        || !read_field(&p, &tty) || !skip_fields(&p, 6) || !read_field(&p, &utime)
        || !read_field(&p, &stime) || !skip_fields(&p, 3) || !read_field(&p, &nice)
        || !skip_fields(&p, 3) || !read_field(&p, &vsize) || !read_field(&p, &rss, true))
        return false;

    sp->ppid = uint32_t(ppid);
    sp->pgrp = uint32_t(pgrp);
    sp->session = uint32_t(session);
    uint32_t tty_nr = uint32_t(tty);
    sp->tty_major = (tty_nr >> 8) & 0xfff;
    sp->tty_minor = (tty_nr & 0xff) | ((tty_nr >> 12) & 0xfff00);
    sp->utime = uint32_t(utime);
    sp->stime = uint32_t(stime);
    sp->vsz = vsize >> 10;
    sp->rss = uint32_t(rss << sp->page_shift_kb);
    int64_t nice_value = int64_t(nice);
    sp->state[0] = letter;
    sp->state[1] = sp->vsz != 0 || letter == 'Z' ? ' ' : 'W';
    sp->state[2] = nice_value < 0 ? '<' : nice_value > 0 ? 'N' : ' ';
    sp->state[3] = '\0';
    return true;
}

char* cmdline_argv0(const char* text, size_t length)
{
    if (length == 0)
        return nullptr;
    const char* nul = static_cast<const char*>(memchr(text, '\0', length));
    size_t n = nul ? size_t(nul - text) : length;
    char* argv0 = static_cast<char*>(xmalloc(n + 1));
    memcpy(argv0, text, n);
    argv0[n] = '\0';
    return argv0;
}

void render_cmdline(char* buf, size_t length)
{
    buf[length] = '\0';
    for (size_t i = 0; i < length; ++i)
        if (static_cast<unsigned char>(buf[i]) < 0x20)
            buf[i] = ' ';
}

void render_comm(char* buf, size_t size, const char* comm)
{
    if (size == 0) {
        buf[0] = '\0';
        return;
    }
    snprintf(buf, size, "[%s]", comm);
    // A command name is the process's own choice: a newline in it must not
    // start a line of its own in a listing.
    for (char* c = buf; *c; ++c)
        if (static_cast<unsigned char>(*c) < 0x20)
            *c = ' ';
}

} // namespace kx

process_record* procps_scan(process_record* sp, int flags)
{
    if (!sp) {
        sp = static_cast<process_record*>(xzalloc(sizeof *sp));
        sp->dir = xopendir("/proc");
        unsigned shift = 0;
        for (long size = sysconf(_SC_PAGESIZE); size > 1; size >>= 1)
            ++shift;
        sp->page_shift = uint8_t(shift);
        sp->page_shift_kb = uint8_t(shift - 10);
    }
    int dir_fd = dirfd(sp->dir);
    char buf[proc_buf_size];
    char path[32];
    for (;;) {
        const dirent* entry = readdir(sp->dir);
        if (!entry) {
            closedir(sp->dir);
            free(sp->argv0);
            free(sp);
            return nullptr;
        }
        const char* name = entry->d_name;
        kx::ulong_t pid = kx_strtoul(name, nullptr, 10);
        if (errno != 0 || strlen(name) > 10)
            continue;
        memset(&sp->vsz, 0, sizeof *sp - offsetof(process_record, vsz));
        sp->pid = pid;
        if (!(flags & ~SCAN_PID))
            return sp;

        // A process that ends while it is read is left out: a record is
        // delivered whole or not at all.
        if (flags & SCAN_UIDGID) {
            // The owner is the directory's: the kernel gives the files in it
            // to root once the process has changed its identity (a daemon
            // that went on as nobody) and, on older kernels, once it is a
            // zombie; the directory keeps the process's own user.
            struct stat st;
            if (fstatat(dir_fd, name, &st, 0) != 0)
                continue;
            sp->uid = st.st_uid;
            sp->gid = st.st_gid;
        }
        if (flags & SCAN_STAT_GROUP) {
            form_path(path, name, "stat");
            ssize_t n = read_proc_file(dir_fd, path, buf);
            if (n <= 0 || !kx::parse_proc_stat(sp, buf))
                continue;
        }
        if (flags & SCAN_ARGV0) {
            free(sp->argv0);
            sp->argv0 = nullptr;
            form_path(path, name, "cmdline");
            ssize_t n = read_proc_file(dir_fd, path, buf);
            if (n < 0)
                continue;
            sp->argv0 = read_argv0(dir_fd, path, buf, n);
        }
        return sp;
    }
}

void read_cmdline(char* buf, int size, unsigned pid, const char* comm)
{
    kx::read_cmdline_at(AT_FDCWD, buf, size, pid, comm);
}

void kx::read_cmdline_at(int proc_fd, char* buf, int size, unsigned pid, const char* comm)
{
    if (size <= 0) {
        buf[0] = '\0';
        return;
    }
    char path[sizeof "/proc//cmdline" + 10];
    snprintf(path, sizeof path, proc_fd == AT_FDCWD ? "/proc/%u/cmdline" : "%u/cmdline", pid);
    // One read: the kernel fills it whole from the command line, so a second
    // one would only see the end of the file.
    ssize_t n = -1;
    int fd = openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        n = safe_read(fd, buf, size_t(size));
        close(fd);
    }
    if (n > 0)
        kx::render_cmdline(buf, size_t(n));
    else
        kx::render_comm(buf, size_t(size), comm);
}

const char* get_cached_username(uid_t uid)
{
    username_cache_t& cache = username_cache;
    for (int i = 0; i < cache.count; ++i)
        if (cache.entries[i].id == int32_t(uid))
            return cache.entries[i].name;
    cache.entries = static_cast<username_entry*>(
        xrealloc(cache.entries, sizeof(username_entry) * size_t(cache.count + 1)));
    username_entry& entry = cache.entries[cache.count++];
    entry.id = int32_t(uid);
    kx_getpwuid(entry.name, sizeof entry.name, long(uid));
    return entry.name;
}

void clear_username_cache()
{
    free(username_cache.entries);
    username_cache = {};
}
