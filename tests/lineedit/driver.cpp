// Test driver of the line editor: reads lines with read_line_input on its
// standard input and output, as the interactive shell does, and logs each
// result to a file, one line per call:
//   rc=N hex=BYTES [errno=0|EINTR|other] term=restored|raw [sig=1]
// and with -H the history after it: "hist=COUNT pos=POS" and one
// "line=HEX" per stored line. Ends after the given number of end-of-input
// results (-e, default 1).
//   kx-lineedit -o LOG [-p PROMPT] [-f FLAGS] [-s SEARCH_PATH] [-b SIZE]
//               [-e EOFS] [-n LINES] [-H] [-i] [-z]
// -n ends after that many calls.
// -i catches SIGUSR1 and, through kx::eintr_hook, has the wait for a key end
// when it comes, as the shell does for its signals; -z calls the editor with
// no settings.
#include "shell/lineedit.h"

#include "core/libkx.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <termios.h>

namespace {

volatile sig_atomic_t usr1_seen;

void on_usr1(int)
{
    usr1_seen = 1;
}

bool usr1_pending()
{
    return usr1_seen != 0;
}

// Log lines are built whole and written with one write, so that a reader
// polling the log never sees half a line.
char record[16384];
size_t record_len;

void add(const char* fmt, ...) KX_PRINTF(1, 2);
void add(const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(record + record_len, sizeof record - record_len, fmt, ap);
    va_end(ap);
    if (n > 0)
        record_len = std::min(sizeof record - 1, record_len + size_t(n));
}

void add_hex(const char* label, const char* s, size_t n)
{
    add("%s=", label);
    for (size_t i = 0; i < n; i++)
        add("%02x", static_cast<unsigned char>(s[i]));
}

void write_record(int fd)
{
    (void)full_write(fd, record, record_len);
    record_len = 0;
}

} // namespace

int main(int argc, char** argv)
{
    const char* prompt = "> ";
    const char* log_path = nullptr;
    const char* search_path = nullptr;
    int flags = LI_HISTORY | LI_TAB_COMPLETION | LI_SEARCH_PATH;
    int size = 4096;
    int eofs = 1;
    int lines = -1;
    bool history = false, catch_usr1 = false, no_settings = false;
    int opt;
    while ((opt = getopt(argc, argv, "o:p:f:s:b:e:n:Hiz")) != -1) {
        switch (opt) {
        case 'o': log_path = optarg; break;
        case 'p': prompt = optarg; break;
        case 'f': flags = int(strtol(optarg, nullptr, 0)); break;
        case 's': search_path = optarg; break;
        case 'b': size = atoi(optarg); break;
        case 'e': eofs = atoi(optarg); break;
        case 'n': lines = atoi(optarg); break;
        case 'H': history = true; break;
        case 'i': catch_usr1 = true; break;
        case 'z': no_settings = true; break;
        default: return 2;
        }
    }
    if (!log_path)
        return 2;
    int log = open(log_path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (log < 0)
        return 2;
    if (catch_usr1) {
        struct sigaction sa {};
        sa.sa_handler = on_usr1;
        sigaction(SIGUSR1, &sa, nullptr);
        kx::eintr_hook = usr1_pending;
    }
    termios before{};
    bool terminal = tcgetattr(0, &before) == 0;
    line_input_t* state = new_line_input_t(flags);
    state->search_path = search_path;
    char* buffer = static_cast<char*>(xmalloc(size_t(size > 0 ? size : 1)));
    for (;;) {
        int rc = read_line_input(prompt, buffer, size, no_settings ? nullptr : state);
        int error = errno;
        add("rc=%d ", rc);
        add_hex("hex", buffer, strlen(buffer));
        if (rc < 0)
            add(" errno=%s", error == 0 ? "0" : error == EINTR ? "EINTR" : "other");
        termios after{};
        bool restored = !terminal || (tcgetattr(0, &after) == 0 && after.c_lflag == before.c_lflag &&
                                      memcmp(after.c_cc, before.c_cc, sizeof after.c_cc) == 0);
        add(" term=%s", restored ? "restored" : "raw");
        if (usr1_seen) {
            usr1_seen = 0;
            add(" sig=1");
        }
        add("\n");
        if (history) {
            add("hist=%d pos=%d\n", state->history_count, state->history_pos);
            for (int i = 0; i < state->history_count; i++) {
                const char* l = state->history_lines[i];
                add_hex("line", l, strlen(l));
                add("\n");
            }
        }
        write_record(log);
        if ((rc < 0 && --eofs <= 0) || --lines == 0)
            break;
    }
    return 0;
}
