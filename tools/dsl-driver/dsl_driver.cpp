// kx-dsl-driver: a stand-in for the DSL chipset driver, for the test
// sandbox. It is a FUSE file system meant to be mounted as the sandbox's
// /proc: it serves tc3162/tcci_cmd itself, as the driver does, and passes
// every other path through to a real procfs mounted elsewhere.
//
//   kx-dsl-driver --proc DIR --log FILE [--ready-fd N]
//                 [--readonly | --no-control | --fail-writes] MOUNTPOINT
//
// --proc DIR    a procfs of the sandbox's pid namespace (opened once at
//               start, so it may be covered or detached afterwards)
// --log FILE    every write to tcci_cmd is appended as one record:
//               the decimal byte count, ':', the bytes exactly as written,
//               '\n' (so "linectl end" is "11:linectl end\n")
// --ready-fd N  one byte is written to N, and N closed, once the mount serves
// --readonly    tcci_cmd exists but refuses to be opened for writing
// --no-control  tc3162/ exists but tcci_cmd does not
// --fail-writes tcci_cmd opens, but every write fails with EIO
//
// Like the chipset driver, it answers a query while the write that carried
// it is still in progress: the answer is in the writer's
// /tmp/linectl_result.txt (delt queries: /tmp/linectl_result_delt.txt) by
// the time write() returns. The daemon runs inside the sandbox's pid
// namespace, so the caller's pid from FUSE names its /proc entry, and
// "self" and "thread-self" are answered from it.
#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <fuse.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <string_view>

namespace {

constexpr std::string_view control_dir = "/tc3162";
constexpr std::string_view control_path = "/tc3162/tcci_cmd";
constexpr char result_name[] = "tmp/linectl_result.txt";
constexpr char delt_result_name[] = "tmp/linectl_result_delt.txt";

enum class control_mode : int { writable, readonly, missing, failing };

struct driver_settings {
    int proc_fd;
    int log_fd;
    int ready_fd;
    control_mode mode;
};

// The line as the chipset reports it; changed by connect and delt.
struct line_state {
    bool up;
    bool delt_done;
    time_t showtime_since;
};

driver_settings settings = {-1, -1, -1, control_mode::writable};
line_state line = {true, false, 0};
pthread_mutex_t line_lock = PTHREAD_MUTEX_INITIALIZER;

struct lock_guard {
    explicit lock_guard(pthread_mutex_t& mutex) : held(mutex) { pthread_mutex_lock(&held); }
    ~lock_guard() { pthread_mutex_unlock(&held); }
    lock_guard(const lock_guard&) = delete;
    lock_guard& operator=(const lock_guard&) = delete;
    pthread_mutex_t& held;
};

time_t now_seconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec;
}

// A FUSE path ("/", "/meminfo", "/1/stat") relative to the real procfs.
const char* real_path(const char* path) { return path[1] == '\0' ? "." : path + 1; }

bool is_control_dir(std::string_view path) { return path == control_dir; }

bool is_control_file(std::string_view path)
{
    return path == control_path && settings.mode != control_mode::missing;
}

// Anything under tc3162/ other than the control file does not exist.
bool is_under_control_dir(std::string_view path)
{
    return path.size() > control_dir.size() && path.starts_with(control_dir)
           && path[control_dir.size()] == '/';
}

// The caller's thread group: FUSE reports the thread's id.
pid_t caller_tgid(pid_t tid)
{
    char name[64];
    snprintf(name, sizeof name, "%d/status", int(tid));
    int fd = openat(settings.proc_fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return tid;
    char text[2048];
    ssize_t got = read(fd, text, sizeof text - 1);
    close(fd);
    if (got <= 0)
        return tid;
    text[got] = '\0';
    const char* field = strstr(text, "\nTgid:");
    if (field == nullptr)
        return tid;
    return pid_t(strtol(field + 6, nullptr, 10));
}

void write_all(int fd, std::string_view text)
{
    while (!text.empty()) {
        ssize_t done = write(fd, text.data(), text.size());
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
            return;
        text.remove_prefix(size_t(done));
    }
}

// Leaves an answer in the calling process's own /tmp, as the chipset driver
// does: the path is taken from the caller's root, not the daemon's.
void leave_answer(pid_t tid, const char* name, std::string_view text)
{
    char path[128];
    snprintf(path, sizeof path, "%d/root/%s", int(tid), name);
    int fd =
        openat(settings.proc_fd, path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        fprintf(stderr, "kx-dsl-driver: %s: %s\n", path, strerror(errno));
        return;
    }
    write_all(fd, text);
    close(fd);
}

// One text answer being built.
struct answer {
    char text[1024];
    size_t length;

    __attribute__((format(printf, 2, 3))) void add(const char* format, ...)
    {
        va_list args;
        va_start(args, format);
        int n = vsnprintf(text + length, sizeof text - length, format, args);
        va_end(args);
        if (n > 0)
            length = length + size_t(n) < sizeof text ? length + size_t(n) : sizeof text - 1;
    }
    std::string_view view() const { return {text, length}; }
};

void answer_state(answer& out) { out.add("Line state: %s\n", line.up ? "showtime" : "down"); }

void answer_show(answer& out)
{
    answer_state(out);
    if (!line.up)
        return;
    out.add("Modulation: G.992.5 (ADSL2+)\n"
            "Annex: A\n"
            "Rate downstream: 16384 kbps\n"
            "Rate upstream: 1024 kbps\n"
            "Attainable rate downstream: 19872 kbps\n"
            "Attainable rate upstream: 1180 kbps\n"
            "SNR margin downstream: 6.2 dB\n"
            "SNR margin upstream: 7.1 dB\n"
            "Attenuation downstream: 18.5 dB\n"
            "Attenuation upstream: 9.0 dB\n"
            "Output power downstream: 19.8 dBm\n"
            "Output power upstream: 12.3 dBm\n"
            "Bitswap: on\n"
            "SRA: off\n");
}

void answer_stats(answer& out)
{
    answer_state(out);
    out.add("CRC errors downstream: 12\n"
            "CRC errors upstream: 3\n"
            "FEC corrections downstream: 4711\n"
            "FEC corrections upstream: 27\n"
            "HEC errors downstream: 0\n"
            "HEC errors upstream: 0\n"
            "Errored seconds: 5\n"
            "Severely errored seconds: 0\n"
            "Unavailable seconds: 0\n");
}

// Acts on one command the way the chipset driver would; queries leave their
// answer for the caller, other commands only change the line's state.
void run_command(pid_t tid, std::string_view text)
{
    constexpr std::string_view prefix = "linectl ";
    if (!text.starts_with(prefix))
        return;
    std::string_view command = text.substr(prefix.size());
    answer out{};
    const char* file = result_name;
    lock_guard guard{line_lock};
    if (command == "connect --up") {
        if (!line.up)
            line.showtime_since = now_seconds();
        line.up = true;
        return;
    }
    if (command == "connect --down") {
        line.up = false;
        return;
    }
    if (command == "delt --start") {
        line.delt_done = true;
        return;
    }
    if (command == "info --state") {
        answer_state(out);
    } else if (command == "info --show") {
        answer_show(out);
    } else if (command == "info --stats") {
        answer_stats(out);
    } else if (command == "fwversion") {
        out.add("Firmware version: 3.12.8.83_A60901\n");
    } else if (command == "driverversion") {
        out.add("Driver version: tc3162 dmt 2.8.1.0\n");
    } else if (command == "version") {
        out.add("Firmware version: 3.12.8.83_A60901\nDriver version: tc3162 dmt 2.8.1.0\n");
    } else if (command == "uptime") {
        if (line.up)
            out.add("Line uptime: %ld s\n", long(now_seconds() - line.showtime_since));
        else
            out.add("Line uptime: down\n");
    } else if (command == "delt --status") {
        file = delt_result_name;
        out.add("DELT state: %s\n", line.delt_done ? "complete" : "idle");
    } else if (command == "delt --show") {
        file = delt_result_name;
        out.add("DELT state: %s\n", line.delt_done ? "complete" : "idle");
        if (line.delt_done)
            out.add("Loop attenuation: 18.5 dB\n"
                    "Loop length estimate: 1450 m\n"
                    "Quiet line noise: -140.2 dBm/Hz\n");
    } else {
        return; // begin and end only configure the next training
    }
    leave_answer(tid, file, out.view());
}

void log_command(const char* data, size_t size)
{
    char header[32];
    int length = snprintf(header, sizeof header, "%zu:", size);
    iovec parts[3] = {
        {header, size_t(length)},
        {const_cast<char*>(data), size},
        {const_cast<char*>("\n"), 1},
    };
    // One writev on an O_APPEND file keeps each record whole.
    if (writev(settings.log_fd, parts, 3) < 0)
        fprintf(stderr, "kx-dsl-driver: log: %s\n", strerror(errno));
}

void fill_control_stat(struct stat* st, mode_t mode)
{
    struct stat root {};
    fstat(settings.proc_fd, &root);
    *st = {};
    st->st_mode = mode;
    st->st_nlink = S_ISDIR(mode) ? 2 : 1;
    st->st_atim = root.st_atim;
    st->st_mtim = root.st_mtim;
    st->st_ctim = root.st_ctim;
}

int op_getattr(const char* path, struct stat* st, fuse_file_info*)
{
    std::string_view name = path;
    if (is_control_dir(name)) {
        fill_control_stat(st, S_IFDIR | 0555);
        return 0;
    }
    if (is_control_file(name)) {
        fill_control_stat(st, S_IFREG | (settings.mode == control_mode::readonly ? 0444 : 0644));
        return 0;
    }
    if (is_under_control_dir(name))
        return -ENOENT;
    if (name == "/self" || name == "/thread-self") {
        fill_control_stat(st, S_IFLNK | 0777);
        return 0;
    }
    if (fstatat(settings.proc_fd, real_path(path), st, AT_SYMLINK_NOFOLLOW) != 0)
        return -errno;
    return 0;
}

int op_readlink(const char* path, char* buffer, size_t size)
{
    std::string_view name = path;
    if (name == "/self" || name == "/thread-self") {
        pid_t tid = fuse_get_context()->pid;
        if (tid <= 0)
            return -ENOENT;
        pid_t tgid = caller_tgid(tid);
        if (name == "/self")
            snprintf(buffer, size, "%d", int(tgid));
        else
            snprintf(buffer, size, "%d/task/%d", int(tgid), int(tid));
        return 0;
    }
    ssize_t got = readlinkat(settings.proc_fd, real_path(path), buffer, size - 1);
    if (got < 0)
        return -errno;
    buffer[got] = '\0';
    return 0;
}

int op_opendir(const char* path, fuse_file_info* fi)
{
    fi->fh = 0;
    if (is_control_dir(path))
        return 0;
    int fd = openat(settings.proc_fd, real_path(path), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
        int error = errno;
        close(fd);
        return -error;
    }
    fi->fh = reinterpret_cast<uintptr_t>(dir);
    return 0;
}

int op_readdir(const char* path, void* buffer, fuse_fill_dir_t filler, off_t, fuse_file_info* fi,
               fuse_readdir_flags)
{
    if (is_control_dir(path)) {
        filler(buffer, ".", nullptr, 0, fuse_fill_dir_flags{});
        filler(buffer, "..", nullptr, 0, fuse_fill_dir_flags{});
        if (settings.mode != control_mode::missing)
            filler(buffer, "tcci_cmd", nullptr, 0, fuse_fill_dir_flags{});
        return 0;
    }
    DIR* dir = reinterpret_cast<DIR*>(fi->fh);
    if (dir == nullptr)
        return -EBADF;
    rewinddir(dir);
    while (dirent* entry = readdir(dir)) {
        struct stat st {};
        st.st_ino = entry->d_ino;
        st.st_mode = mode_t(DTTOIF(entry->d_type));
        if (filler(buffer, entry->d_name, &st, 0, fuse_fill_dir_flags{}) != 0)
            return 0;
    }
    if (std::string_view{path} == "/")
        filler(buffer, "tc3162", nullptr, 0, fuse_fill_dir_flags{});
    return 0;
}

int op_releasedir(const char*, fuse_file_info* fi)
{
    if (fi->fh != 0)
        closedir(reinterpret_cast<DIR*>(fi->fh));
    return 0;
}

int op_open(const char* path, fuse_file_info* fi)
{
    // procfs files report size 0: reads must reach the file, not the cache.
    fi->direct_io = 1;
    std::string_view name = path;
    if (is_control_file(name)) {
        if (settings.mode == control_mode::readonly && (fi->flags & O_ACCMODE) != O_RDONLY)
            return -EACCES;
        fi->fh = 0;
        return 0;
    }
    if (is_control_dir(name) || is_under_control_dir(name))
        return is_control_dir(name) ? -EISDIR : -ENOENT;
    int flags = (fi->flags & ~(O_CREAT | O_EXCL)) | O_CLOEXEC;
    int fd = openat(settings.proc_fd, real_path(path), flags);
    if (fd < 0)
        return -errno;
    fi->fh = uint64_t(fd);
    return 0;
}

int op_create(const char*, mode_t, fuse_file_info*)
{
    return -EACCES; // nothing can be created in /proc
}

int op_read(const char* path, char* buffer, size_t size, off_t offset, fuse_file_info* fi)
{
    if (is_control_file(path))
        return 0;
    ssize_t got = pread(int(fi->fh), buffer, size, offset);
    return got < 0 ? -errno : int(got);
}

int op_write(const char* path, const char* data, size_t size, off_t offset, fuse_file_info* fi)
{
    if (is_control_file(path)) {
        if (settings.mode == control_mode::failing)
            return -EIO;
        log_command(data, size);
        run_command(fuse_get_context()->pid, {data, size});
        return int(size);
    }
    ssize_t done = pwrite(int(fi->fh), data, size, offset);
    return done < 0 ? -errno : int(done);
}

int op_truncate(const char*, off_t, fuse_file_info*)
{
    return 0; // as on procfs: opening with O_TRUNC must not fail
}

int op_release(const char* path, fuse_file_info* fi)
{
    if (!is_control_file(path))
        close(int(fi->fh));
    return 0;
}

void* op_init(fuse_conn_info* conn, fuse_config* config)
{
    if ((conn->capable & FUSE_CAP_ATOMIC_O_TRUNC) != 0)
        conn->want |= FUSE_CAP_ATOMIC_O_TRUNC;
    // Processes come and go and "self" differs per caller: cache nothing.
    config->entry_timeout = 0;
    config->negative_timeout = 0;
    config->attr_timeout = 0;
    config->direct_io = 1;
    if (settings.ready_fd >= 0) {
        write_all(settings.ready_fd, "r");
        close(settings.ready_fd);
        settings.ready_fd = -1;
    }
    return nullptr;
}

[[noreturn]] void usage()
{
    fputs("usage: kx-dsl-driver --proc DIR --log FILE [--ready-fd N]\n"
          "                     [--readonly | --no-control | --fail-writes] MOUNTPOINT\n",
          stderr);
    exit(2);
}

[[noreturn]] void die(const char* what, const char* name)
{
    fprintf(stderr, "kx-dsl-driver: %s %s: %s\n", what, name, strerror(errno));
    exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    const char* proc_dir = nullptr;
    const char* log_file = nullptr;
    const char* mountpoint = nullptr;
    for (int index = 1; index < argc; ++index) {
        std::string_view arg = argv[index];
        bool has_value = index + 1 < argc;
        if (arg == "--proc" && has_value)
            proc_dir = argv[++index];
        else if (arg == "--log" && has_value)
            log_file = argv[++index];
        else if (arg == "--ready-fd" && has_value)
            settings.ready_fd = atoi(argv[++index]);
        else if (arg == "--readonly")
            settings.mode = control_mode::readonly;
        else if (arg == "--no-control")
            settings.mode = control_mode::missing;
        else if (arg == "--fail-writes")
            settings.mode = control_mode::failing;
        else if (!arg.starts_with("-") && mountpoint == nullptr)
            mountpoint = argv[index];
        else
            usage();
    }
    if (proc_dir == nullptr || log_file == nullptr || mountpoint == nullptr)
        usage();

    settings.proc_fd = open(proc_dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (settings.proc_fd < 0)
        die("cannot open", proc_dir);
    settings.log_fd = open(log_file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (settings.log_fd < 0)
        die("cannot open", log_file);
    line.showtime_since = now_seconds();

    fuse_operations ops{};
    ops.getattr = op_getattr;
    ops.readlink = op_readlink;
    ops.opendir = op_opendir;
    ops.readdir = op_readdir;
    ops.releasedir = op_releasedir;
    ops.open = op_open;
    ops.create = op_create;
    ops.read = op_read;
    ops.write = op_write;
    ops.truncate = op_truncate;
    ops.release = op_release;
    ops.init = op_init;

    char program[] = "kx-dsl-driver";
    char foreground[] = "-f";
    char option_flag[] = "-o";
    char options[] = "allow_other,default_permissions,fsname=proc,subtype=kx-dsl-driver,"
                     "max_threads=16,max_idle_threads=4";
    char* fuse_argv[] = {program, foreground, option_flag, options, const_cast<char*>(mountpoint),
                         nullptr};
    return fuse_main(5, fuse_argv, &ops, nullptr);
}
