// The top applet: every few seconds a screen of memory, CPU and load figures
// and the processes that used most CPU since the screen before, 79 columns
// wide, without asking the terminal anything.
#include "procps/procps.h"

#include "core/libkx.h"

#include <iterator>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int width = 79;
constexpr int max_rows = 20; // on a terminal; batch mode shows every process

// bit i is the i-th letter of "d:n:b"
enum : uint32_t { opt_d = 1u << 0, opt_n = 1u << 1, opt_b = 1u << 2 };

struct top_entry {
    uint64_t vsz;       // KiB
    uint32_t ticks;     // user and kernel ticks so far
    uint32_t cpu_delta; // ticks since the screen before
    uint32_t pid;
    uint32_t ppid;
    uint32_t uid;
    char state[4];
    char comm[16];
};

struct history_entry {
    uint32_t ticks;
    uint32_t pid;
};

using sort_function = int (*)(const top_entry&, const top_entry&);

struct top_state {
    top_entry* table;
    int count;
    sort_function sort[3];
    history_entry* history;
    int history_count;
    kx::cpu_counts current, previous;
    uint32_t total_cpu_delta;
};

int by_cpu(const top_entry& a, const top_entry& b)
{
    return a.cpu_delta == b.cpu_delta ? 0 : a.cpu_delta > b.cpu_delta ? -1 : 1;
}

int by_vsz(const top_entry& a, const top_entry& b)
{
    return a.vsz == b.vsz ? 0 : a.vsz > b.vsz ? -1 : 1;
}

int by_ticks(const top_entry& a, const top_entry& b)
{
    return a.ticks == b.ticks ? 0 : a.ticks > b.ticks ? -1 : 1;
}

uint32_t low32(uint64_t v) { return uint32_t(v); }

void scan_processes(top_state& s)
{
    process_record* p = nullptr;
    while ((p = procps_scan(p, SCAN_PID | SCAN_PPID | SCAN_UIDGID | SCAN_COMM | SCAN_STATE
                                   | SCAN_VSZ | SCAN_STIME | SCAN_UTIME))) {
        s.table = static_cast<top_entry*>(xrealloc(s.table, sizeof(top_entry) * size_t(s.count + 1)));
        top_entry& e = s.table[s.count++];
        e.vsz = p->vsz;
        e.ticks = p->utime + p->stime;
        e.cpu_delta = 0;
        e.pid = p->pid;
        e.ppid = p->ppid;
        e.uid = p->uid;
        memcpy(e.state, p->state, sizeof e.state);
        memcpy(e.comm, p->comm, sizeof e.comm);
    }
}

void release_table(top_state& s)
{
    free(s.table);
    s.table = nullptr;
    s.count = 0;
}

void update_statistics(top_state& s)
{
    s.previous = s.current;
    char text[1024] = "";
    {
        kx::unique_file stat{xfopen("stat", "r")};
        if (!fgets(text, sizeof text, stat.get()))
            text[0] = '\0';
    }
    if (!kx::parse_cpu_line(text, &s.current))
        kx_error_msg_and_die("failed to read /proc/stat");

    // Each process is looked for where the search for the one before it
    // ended: the order of /proc rarely changes between two screens.
    auto* history = static_cast<history_entry*>(xmalloc(sizeof(history_entry) * size_t(s.count)));
    s.total_cpu_delta = 0;
    int at = 0;
    for (int i = 0; i < s.count; ++i) {
        top_entry& e = s.table[i];
        history[i] = {e.ticks, e.pid};
        e.cpu_delta = 0;
        for (int k = 0; k < s.history_count; ++k) {
            int j = (at + k) % s.history_count;
            if (s.history[j].pid == e.pid) {
                e.cpu_delta = e.ticks - s.history[j].ticks;
                s.total_cpu_delta += e.cpu_delta;
                at = j + 1;
                break;
            }
        }
    }
    free(s.history);
    s.history = history;
    s.history_count = s.count;
}

// The first of the sort functions that tells a and b apart decides.
bool before(const top_state& s, const top_entry& a, const top_entry& b)
{
    for (sort_function f : s.sort)
        if (int r = f(a, b))
            return r < 0;
    return false;
}

// Merge sort of table[0, n) through spare: entries that compare equal keep
// the order of /proc, so a screen does not shuffle between refreshes.
void merge_sort(const top_state& s, top_entry* table, top_entry* spare, int n)
{
    if (n < 2)
        return;
    int half = n / 2;
    merge_sort(s, table, spare, half);
    merge_sort(s, table + half, spare, n - half);
    memcpy(spare, table, sizeof(top_entry) * size_t(half));
    int i = 0, j = half, k = 0;
    while (i < half && j < n)
        table[k++] = before(s, table[j], spare[i]) ? table[j++] : spare[i++];
    while (i < half)
        table[k++] = spare[i++];
}

void sort_table(top_state& s)
{
    auto* spare = static_cast<top_entry*>(xmalloc(sizeof(top_entry) * size_t(s.count / 2 + 1)));
    merge_sort(s, s.table, spare, s.count);
    free(spare);
}

// (value * scale + half) >> shift, for the percentages. The factors keep
// 32 bits on the gateway; the product is taken whole and a shift that the
// arithmetic has driven below 1 multiplies instead.
uint64_t scaled(uint64_t value, uint32_t scale, int shift)
{
    uint64_t product = value * scale;
    if (shift <= 0)
        return product << -shift;
    return (product + (uint64_t(1) << (shift - 1))) >> shift;
}

void print_screen(top_state& s, int rows, bool batch)
{
    constexpr size_t piece = width + 1; // every piece is cut to the width
    // A process line is formatted with the room of the width plus its
    // leading newline and the NUL.
    char line[width + 2];

    kx::mem_figures mem;
    {
        kx::unique_file meminfo{xfopen("meminfo", "r")};
        kx::read_meminfo(meminfo.get(), &mem);
    }
    snprintf(line, piece, "Mem: %lluK used, %lluK free, %lluK shrd, %lluK buff, %lluK cached",
             (unsigned long long)mem.used, (unsigned long long)mem.free,
             (unsigned long long)mem.shared, (unsigned long long)mem.buffers,
             (unsigned long long)mem.cached);
    if (batch)
        printf("%s\n", line);
    else
        printf("\033[H\033[J%s\n", line);

    const kx::cpu_counts& now = s.current;
    const kx::cpu_counts& before = s.previous;
    uint32_t total = low32(now.total) - low32(before.total);
    if (total == 0)
        total = 1;
    auto share = [total](uint64_t a, uint64_t b) {
        return unsigned(uint64_t(low32(a) - low32(b)) * 100 / total);
    };
    snprintf(line, piece,
             "CPU:%4u%% usr%4u%% sys%4u%% nice%4u%% idle%4u%% io%4u%% irq%4u%% softirq",
             share(now.user, before.user), share(now.system, before.system),
             share(now.nice, before.nice), share(now.idle, before.idle),
             share(now.iowait, before.iowait), share(now.irq, before.irq),
             share(now.softirq, before.softirq));
    puts(line);

    char load[15];
    kx::format_load(line, piece, load, open_read_close("loadavg", load, sizeof load - 1));
    puts(line);

    static const char header[] = "  PID  PPID USER     STAT   VSZ %MEM %CPU COMMAND";
    if (batch)
        printf("%.*s", width, header);
    else
        printf("\033[7m%.*s\033[0m", width, header);

    // %MEM: vsz against the total, in fixed point.
    uint32_t mem_scale = mem.total ? uint32_t(209715200 / mem.total) : 0;
    int mem_shift = 21;
    while (mem_scale >= 512) {
        mem_scale /= 4;
        mem_shift -= 2;
    }
    // %CPU: a process's share of the ticks all processes used, times the
    // share of the busy ticks in all ticks.
    uint32_t busy = low32(now.busy) - low32(before.busy);
    uint32_t all_delta = s.total_cpu_delta < busy ? busy : s.total_cpu_delta;
    uint32_t cpu_scale = (busy % 65536) * 6400;
    if (cpu_scale == 0)
        cpu_scale = 1;
    int cpu_shift = 6;
    while (cpu_scale < (1u << 30)) {
        cpu_scale *= 4;
        cpu_shift += 2;
    }
    uint32_t divisor = (total % 65536) * all_delta;
    cpu_scale /= divisor ? divisor : 1;
    while (cpu_scale >= 1024) {
        cpu_scale /= 4;
        cpu_shift -= 2;
    }

    for (int i = 0; i < rows; ++i) {
        const top_entry& e = s.table[i];
        char vsz[24];
        if (e.vsz < 100000)
            snprintf(vsz, sizeof vsz, "%7llu", (unsigned long long)e.vsz);
        else
            snprintf(vsz, sizeof vsz, "%6llum", (unsigned long long)(e.vsz / 1024));
        int len = snprintf(line, width + 2, "\n%5u%6u %-8.8s %s%s%4llu%%%4llu%% ", e.pid, e.ppid,
                           get_cached_username(e.uid), e.state, vsz,
                           (unsigned long long)scaled(e.vsz, mem_scale, mem_shift),
                           (unsigned long long)scaled(e.cpu_delta, cpu_scale, cpu_shift));
        if (len >= 0 && len + 1 < width + 2)
            read_cmdline(line + len, width + 1 - len, e.pid, e.comm);
        fputs(line, stdout);
    }
    kx_putchar(batch ? '\n' : '\r');
    fflush(stdout);
}

} // namespace

namespace kx {

void format_load(char* line, size_t size, char* load, ssize_t length)
{
    load[length > 0 ? length : 0] = '\0';
    snprintf(line, size, "Load average: %s", load);
}

bool parse_cpu_line(const char* line, cpu_counts* c)
{
    long long v[8] = {};
    int n = sscanf(line, "cpu  %lld %lld %lld %lld %lld %lld %lld %lld", &v[0], &v[1], &v[2],
                   &v[3], &v[4], &v[5], &v[6], &v[7]);
    if (n < 4)
        return false;
    *c = {uint64_t(v[0]), uint64_t(v[1]), uint64_t(v[2]), uint64_t(v[3]),
          uint64_t(v[4]), uint64_t(v[5]), uint64_t(v[6]), uint64_t(v[7]), 0, 0};
    c->total = c->user + c->nice + c->system + c->idle + c->iowait + c->irq + c->softirq + c->steal;
    c->busy = c->total - c->idle - c->iowait;
    return true;
}

namespace {
// Reads one line into buf; the rest of a longer line is dropped. False at
// the end of the file.
bool read_line(FILE* file, char (&buf)[256])
{
    if (!fgets(buf, sizeof buf, file))
        return false;
    if (!strchr(buf, '\n')) {
        int c;
        while ((c = getc(file)) != EOF && c != '\n') {
        }
    }
    return true;
}

// The number after "Key:" (KiB); digits only, wrapping.
uint64_t meminfo_value(const char* text)
{
    while (*text == ' ' || *text == '\t')
        ++text;
    uint64_t v = 0;
    while (*text >= '0' && *text <= '9')
        v = v * 10 + uint64_t(*text++ - '0');
    return v;
}
} // namespace

void read_meminfo(FILE* file, mem_figures* m)
{
    *m = {};
    char line[256];
    if (!read_line(file, line))
        return;
    if (strncmp(line, "MemTotal:", 9) != 0) {
        // The old table, in bytes, on the line after its heading.
        unsigned long long v[6] = {};
        if (read_line(file, line)
            && sscanf(line, "Mem: %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3],
                      &v[4], &v[5]) == 6)
            *m = {v[0] / 1024, v[1] / 1024, v[2] / 1024, v[3] / 1024, v[4] / 1024, v[5] / 1024};
        return;
    }
    // By key: current kernels put other lines between these, and have no
    // MemShared line at all.
    struct key {
        const char* name;
        uint64_t mem_figures::*field;
    };
    static constexpr key keys[] = {
        {"MemTotal:", &mem_figures::total}, {"MemFree:", &mem_figures::free},
        {"MemShared:", &mem_figures::shared}, {"Buffers:", &mem_figures::buffers},
        {"Cached:", &mem_figures::cached},
    };
    unsigned seen = 0;
    do {
        for (unsigned k = 0; k < std::size(keys); ++k) {
            size_t len = strlen(keys[k].name);
            if (!(seen & (1u << k)) && strncmp(line, keys[k].name, len) == 0) {
                m->*keys[k].field = meminfo_value(line + len);
                seen |= 1u << k;
            }
        }
    } while (read_line(file, line));
    m->used = m->total - m->free;
}

} // namespace kx

int top_main(int, char** argv)
{
    char* delay_text = nullptr;
    char* count_text = nullptr;
    opt_complementary = "-";
    uint32_t opts = getopt32(argv, "d:n:b", &delay_text, &count_text);
    unsigned interval = opts & opt_d ? xatou16(delay_text) : 5;
    unsigned screens = opts & opt_n ? xatoi_u(count_text) : 0; // 0: without end
    bool batch = opts & opt_b;

    xchdir("/proc");
    top_state& s = kx::common_state<top_state>();
    s.sort[0] = by_cpu;
    s.sort[1] = by_vsz;
    s.sort[2] = by_ticks;
    bool first = true;
    for (;;) {
        scan_processes(s);
        if (s.count == 0)
            kx_error_msg_and_die("no process info in /proc");
        if (first) {
            // The first screen shows the CPU use of a tenth of a second.
            first = false;
            update_statistics(s);
            usleep(100000);
            release_table(s);
            clear_username_cache();
            continue;
        }
        update_statistics(s);
        sort_table(s);
        print_screen(s, batch || s.count < max_rows ? s.count : max_rows, batch);
        release_table(s);
        clear_username_cache();
        if (screens && --screens == 0)
            break;
        sleep(interval);
    }
    kx_putchar('\n');
    return 0;
}
