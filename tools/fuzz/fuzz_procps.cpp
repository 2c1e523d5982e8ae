// Fuzz target for the readers of the kernel's process files: a process's
// stat line and command line, the cpu line of /proc/stat, /proc/meminfo and
// /proc/loadavg. The first byte picks the reader (and a page size or a
// width), the rest is the file's content.
// Run with ASAN_OPTIONS=detect_leaks=0, like every target of this tree.
#include "procps/procps.h"
#include "tools/fuzz/fuzz_common.h"

#include "core/libkx.h"

#include <cstdlib>
#include <cstring>

namespace {

void stat_line(const char* text, unsigned pick)
{
    process_record r{};
    r.page_shift_kb = uint8_t(pick % 24);
    if (kx::parse_proc_stat(&r, text)) {
        check(strchr(text, ')') != nullptr);
        check(r.state[3] == '\0' && (r.state[1] == ' ' || r.state[1] == 'W'));
        check(strchr(" <N", r.state[2]) != nullptr);
        check(r.tty_major <= 0xfff && r.tty_minor <= 0xfffff);
    }
    check(strlen(r.comm) < sizeof r.comm);
}

void cmdline(const uint8_t* data, size_t size, unsigned pick)
{
    // Exactly the content and the NUL the renderer adds.
    char* buf = static_cast<char*>(malloc(size + 1));
    memcpy(buf, data, size);
    char* argv0 = kx::cmdline_argv0(buf, size);
    check((argv0 == nullptr) == (size == 0));
    if (argv0)
        check(strlen(argv0) <= size && memcmp(argv0, buf, strlen(argv0)) == 0);
    free(argv0);
    if (size) {
        kx::render_cmdline(buf, size);
        check(buf[size] == '\0');
        for (size_t i = 0; i < size; ++i)
            check(static_cast<unsigned char>(buf[i]) >= 0x20);
    }
    // The same bytes as a command name, shown within a width.
    buf[size] = '\0';
    size_t width = pick % 32;
    char* shown = static_cast<char*>(malloc(width + 1));
    kx::render_comm(shown, width, buf);
    check(strlen(shown) <= (width ? width - 1 : 0));
    for (const char* c = shown; *c; ++c)
        check(static_cast<unsigned char>(*c) >= 0x20);
    free(shown);
    free(buf);
}

void cpu_line(const char* text)
{
    kx::cpu_counts c{};
    if (kx::parse_cpu_line(text, &c))
        check(c.busy == c.total - c.idle - c.iowait);
}

void meminfo(char* text, size_t length)
{
    if (length == 0)
        return;
    FILE* f = fmemopen(text, length, "r");
    if (!f)
        return;
    kx::mem_figures m{};
    kx::read_meminfo(f, &m);
    fclose(f);
    if (strncmp(text, "MemTotal:", 9) == 0) // the old table gives its own figure
        check(m.used == m.total - m.free);
}

void loadavg(const char* text, size_t length)
{
    char load[15];
    size_t n = length < 14 ? length : 14;
    memcpy(load, text, n);
    char line[80];
    kx::format_load(line, sizeof line, load, ssize_t(n));
    check(strlen(line) < sizeof line);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    return run_on_text(data, size, [&](char* text) {
        unsigned pick = data[0] >> 3;
        switch (data[0] & 7) {
        case 0:
        case 5:
            stat_line(text, pick);
            break;
        case 1:
            cpu_line(text);
            break;
        case 2:
        case 6:
            meminfo(text, size - 1);
            break;
        case 3:
        case 7:
            cmdline(data + 1, size - 1, pick);
            break;
        default:
            loadavg(text, size - 1);
            break;
        }
    });
}
