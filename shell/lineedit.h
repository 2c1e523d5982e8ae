// The interactive line editor: reads one command line from the terminal with
// cursor movement, deletion, history recall and Tab completion, and falls
// back to a plain line read when standard input is no terminal with echo.
#pragma once

#include <cstddef>

enum : int {
    LI_HISTORY = 0x01,        // keep and recall history
    LI_TAB_COMPLETION = 0x04, // complete on Tab
    LI_SEARCH_PATH = 0x20,    // complete commands through search_path, not the environment's PATH
};

inline constexpr int MAX_HISTORY = 15;

// The caller's settings and history, kept across calls; the editor never
// frees it.
struct line_input_t {
    int flags;
    const char* search_path; // colon-separated directories, with LI_SEARCH_PATH
    int history_count;       // stored lines, 0 to MAX_HISTORY
    int history_pos;         // line shown while browsing, 0 to history_count
    // Lines 0 to history_count - 1 are the history, oldest first; slot
    // history_count holds the edited line while browsing. Each is malloc'd.
    char* history_lines[MAX_HISTORY + 1];
};

// A zeroed line_input_t with `flags` set; dies when memory is exhausted.
line_input_t* new_line_input_t(int flags);

// Reads one line into buffer (always NUL-terminated). Returns the number of
// characters placed there: the line and "\n" after Enter, 0 after Ctrl-C
// (empty buffer), -1 at end of input (errno 0 for Ctrl-D on an empty line,
// else the read's error). A signal whose EINTR kx::eintr_hook wants to end
// the wait drops the line as Ctrl-C does and gives -1 with errno EINTR, so
// that the shell acts on it with the terminal restored. The terminal is
// restored on every return. With a null state there is no history and no
// completion.
int read_line_input(const char* prompt, char* buffer, int size, line_input_t* state);

namespace kx {
// What the editor reads from and writes to. read_byte gives 1 with a byte,
// 0 at end of input, line_io_failed on a failed read (errno set),
// line_io_resized when the window size changed (then width is asked again),
// line_io_interrupted when a signal ends the wait. write takes bytes for the
// terminal.
struct line_io {
    int (*read_byte)(void* context, unsigned char* byte);
    void (*write)(void* context, const char* data, size_t count);
    unsigned (*width)(void* context);
    void* context;
};
inline constexpr int line_io_failed = -1;
inline constexpr int line_io_resized = -2;
inline constexpr int line_io_interrupted = -3;

// The editor itself on any input and output: no terminal set-up, no signal
// handling. read_line_input runs it on descriptors 0 and 1 of a terminal;
// tests and the fuzz target run it on stand-ins. Same results as
// read_line_input.
int edit_line(const char* prompt, char* buffer, int size, line_input_t* state, const line_io& io);
} // namespace kx
