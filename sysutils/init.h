// The inittab line parser of init, shared with its fuzz target.
#pragma once

#include <cstdint>

// Action codes of inittab entries; each entry has exactly one.
enum : uint8_t {
    INIT_SYSINIT = 0x01,
    INIT_RESPAWN = 0x02,
    INIT_ASKFIRST = 0x04,
    INIT_WAIT = 0x08,
    INIT_ONCE = 0x10,
    INIT_CTRLALTDEL = 0x20,
    INIT_SHUTDOWN = 0x40,
    INIT_RESTART = 0x80,
};

inline constexpr unsigned inittab_terminal_size = 32;
inline constexpr unsigned inittab_command_size = 256;

// One good line of /etc/inittab.
struct inittab_line {
    uint8_t action;
    char terminal[inittab_terminal_size]; // "" for init's own console
    char command[inittab_command_size];
};

enum class inittab_parse : uint8_t { entry, skip, bad };

// Parses one line as read (newline removed, at most 255 characters):
// `entry` fills *out; `skip` for a blank or comment line; `bad` otherwise.
// The line is changed in place.
inittab_parse parse_inittab_line(char* line, inittab_line* out);
