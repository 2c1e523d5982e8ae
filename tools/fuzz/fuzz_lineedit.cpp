// Fuzz target for the line editor: random key sequences, window-size changes
// and interruptions go in through a stand-in of the terminal, calls repeat
// with one history until the input is used up. Each call must return within
// the buffer's limits, and what the editor wrote, played on a small model of
// a terminal, must show exactly the prompt and the returned line.
// The first byte picks the prompt, the buffer size and the settings. In the
// rest, 0xFE followed by a byte is a resize to that many columns, 0xFD an
// interruption by a signal; everything else is a key.
// Run with ASAN_OPTIONS=detect_leaks=0, like every target of this tree.
#include "shell/lineedit.h"

#include "core/libkx.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

void check(bool ok)
{
    if (!ok)
        __builtin_trap();
}

// A terminal of fixed width and unlimited height, as far as the editor
// drives one: text, "\b", "\r", "\n" (with the usual output translation to
// "\r\n"), the bell, ESC [ n A / C / D and ESC [ J, and the wait before a
// wrap after the last column.
struct model_terminal {
    int width = 80;
    int x = 0, y = 0;
    bool wrap_pending = false;
    std::vector<std::vector<std::string>> rows;
    std::string sequence; // an escape sequence being read

    std::string& cell(int row, int col)
    {
        if (int(rows.size()) <= row)
            rows.resize(size_t(row) + 1);
        auto& r = rows[size_t(row)];
        if (r.size() < size_t(width))
            r.resize(size_t(width), std::string(" "));
        return r[size_t(col)];
    }

    void put(unsigned char c)
    {
        if (!sequence.empty()) {
            sequence += char(c);
            if (sequence.size() == 2) {
                check(c == '[');
                return;
            }
            if (c >= '0' && c <= '9')
                return;
            int n = atoi(sequence.c_str() + 2);
            if (n == 0)
                n = 1;
            switch (c) {
            case 'A': y = std::max(0, y - n); break;
            case 'C': x = std::min(width - 1, x + n); break;
            case 'D': x = std::max(0, x - n); break;
            case 'J':
                for (int col = x; col < width; col++)
                    cell(y, col) = " ";
                rows.resize(size_t(y) + 1);
                break;
            default: check(false);
            }
            wrap_pending = false;
            sequence.clear();
            return;
        }
        switch (c) {
        case 7: return;
        case 27: sequence = "\033"; return;
        case '\b':
            if (x > 0)
                x--;
            wrap_pending = false;
            return;
        case '\r':
            x = 0;
            wrap_pending = false;
            return;
        case '\n':
            x = 0;
            y++;
            wrap_pending = false;
            return;
        }
        check(c >= 0x20 && c != 0x7F); // no other control byte may reach the screen
        if ((c & 0xC0) == 0x80) { // continuation: part of the last character
            int col = wrap_pending ? x : x - 1;
            check(col >= 0);
            cell(y, col) += char(c);
            return;
        }
        if (wrap_pending) {
            x = 0;
            y++;
            wrap_pending = false;
        }
        cell(y, x) = std::string(1, char(c));
        if (x == width - 1)
            wrap_pending = true;
        else
            x++;
    }
};

struct fuzz_input {
    const uint8_t* data;
    size_t size;
    size_t pos;
    unsigned width;
    bool resized; // since the call began
    model_terminal* screen;
};

int fuzz_read(void* context, unsigned char* byte)
{
    auto* in = static_cast<fuzz_input*>(context);
    if (in->pos >= in->size)
        return 0;
    uint8_t b = in->data[in->pos++];
    if (b == 0xFE && in->pos < in->size) {
        in->width = in->data[in->pos++];
        in->resized = true;
        return kx::line_io_resized;
    }
    if (b == 0xFD)
        return kx::line_io_interrupted;
    *byte = b;
    return 1;
}

void fuzz_write(void* context, const char* data, size_t count)
{
    auto* in = static_cast<fuzz_input*>(context);
    for (size_t i = 0; i < count; i++)
        in->screen->put(static_cast<unsigned char>(data[i]));
}

unsigned fuzz_width(void* context)
{
    return static_cast<fuzz_input*>(context)->width;
}

// The line as the editor shows it: text as it is, any other byte as '?'.
std::string shown(const char* s, size_t n)
{
    std::string out;
    for (size_t i = 0; i < n;) {
        auto b = static_cast<unsigned char>(s[i]);
        size_t len = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 1;
        bool valid = len > 1 && i + len <= n;
        for (size_t k = 1; valid && k < len; k++)
            valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
        if (valid && len > 2) {
            auto b1 = static_cast<unsigned char>(s[i + 1]);
            valid = !((b == 0xE0 && b1 < 0xA0) || (b == 0xED && b1 > 0x9F) ||
                      (b == 0xF0 && b1 < 0x90) || (b == 0xF4 && b1 > 0x8F));
        }
        if (valid) {
            out.append(s + i, len);
            out += '\x01'; // cell separator
            i += len;
        } else {
            out += (b >= 0x20 && b < 0x7F) ? char(b) : '?';
            out += '\x01';
            i++;
        }
    }
    return out;
}

// The directory completion works in while an input runs, and the one the
// fuzzer itself works in (its artifacts are written relative to it).
int fixture_dir = -1;
int fuzzer_dir = -1;

char fixture_path[] = "/tmp/fuzz_lineedit.XXXXXX";

int remove_entry(const char* path, const struct stat*, int, struct FTW*)
{
    return remove(path);
}

void remove_fixture()
{
    nftw(fixture_path, remove_entry, 8, FTW_DEPTH | FTW_PHYS);
}

void make_fixture()
{
    char* dir = mkdtemp(fixture_path);
    if (!dir)
        abort();
    atexit(remove_fixture);
    fuzzer_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fuzzer_dir < 0 || chdir(dir) != 0)
        abort();
    fixture_dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    mkdir("sub", 0755);
    mkdir("sub/deeper", 0755);
    const char* files[] = {"a b", "ab$c", "abc", "sub/x1", "sub/x2", "\x1b[2Jesc", "caf\xc3\xa9",
                           "\xc3\xa9t\xc3\xa9", "\xff"};
    for (const char* f : files)
        close(open(f, O_CREAT | O_WRONLY, 0644));
    std::string longname(250, 'l');
    close(open(longname.c_str(), O_CREAT | O_WRONLY, 0644));
    if (fchdir(fuzzer_dir) != 0)
        abort();
}

const char* const prompts[] = {"> ", "", "$ ", "a prompt that is longer than a narrow terminal: "};

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    make_fixture();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1 || size > 4096)
        return 0;
    uint8_t pick = data[0];
    const char* prompt = prompts[pick & 3];
    static const int sizes[] = {4096, 1024, 64, 2};
    int bufsize = sizes[(pick >> 2) & 3];
    int flags = (pick & 0x10) ? LI_HISTORY | LI_TAB_COMPLETION | LI_SEARCH_PATH : LI_HISTORY;
    int limit = std::min(bufsize, 1024) - 2;

    model_terminal screen;
    screen.width = 80;
    fuzz_input in{data, size, 1, 80, false, &screen};
    kx::line_io io{fuzz_read, fuzz_write, fuzz_width, &in};
    line_input_t* state = (pick & 0x20) ? nullptr : new_line_input_t(flags);
    if (state)
        state->search_path = (pick & 0x40) ? ".:sub" : ":";
    std::vector<char> buffer(size_t(bufsize) + 16, '\x55');
    if (fchdir(fixture_dir) != 0)
        abort();

    for (int calls = 0; calls < 64 && in.pos < size; calls++) {
        in.resized = false;
        // Each call starts on a fresh row, as the shell's prompt does.
        screen.rows.resize(size_t(screen.y) + 1);
        screen.x = 0;
        screen.wrap_pending = false;
        screen.width = std::clamp(int(in.width), 2, 29999);
        int rc = kx::edit_line(prompt, buffer.data(), bufsize, state, io);
        check(rc >= -1 && rc <= limit + 1);
        size_t len = strnlen(buffer.data(), size_t(bufsize));
        check(len < size_t(bufsize));
        check(buffer[size_t(bufsize)] == '\x55'); // nothing past the buffer
        if (rc > 0) {
            check(len == size_t(rc) && buffer[len - 1] == '\n');
        } else if (rc == 0) {
            check(len == 0);
        }
        if (state) {
            check(state->history_count >= 0 && state->history_count <= MAX_HISTORY);
            check(state->history_pos >= 0 && state->history_pos <= state->history_count);
            for (int i = 0; i < state->history_count; i++)
                check(state->history_lines[i] && strlen(state->history_lines[i]) <= size_t(limit));
        }
        // After Enter the screen holds the prompt and the line, on the rows
        // just above the cursor, which is at the start of a fresh row.
        if (rc > 0 && !in.resized) {
            std::string want = shown(prompt, strlen(prompt)) + shown(buffer.data(), len - 1);
            size_t cells = 0;
            for (char c : want)
                cells += c == '\x01';
            check(screen.x == 0 && !screen.wrap_pending);
            if (cells == 0)
                continue;
            int rows = int((cells + size_t(screen.width) - 1) / size_t(screen.width));
            check(screen.y >= rows);
            std::string got;
            size_t taken = 0;
            for (int r = screen.y - rows; r < screen.y && taken < cells; r++)
                for (int c = 0; c < screen.width && taken < cells; c++, taken++)
                    got += screen.cell(r, c) + '\x01';
            check(got == want);
        }
    }
    if (state) {
        for (char* line : state->history_lines)
            free(line);
        free(state);
    }
    if (fchdir(fuzzer_dir) != 0)
        abort();
    return 0;
}
