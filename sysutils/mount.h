// Mount tables and mount options, shared by mount and umount (and by their
// fuzz target and unit tests).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace kx::mnt {

// Option words of our own, never passed to the kernel.
inline constexpr uint32_t NOAUTO_FLAG = 0x20000000; // skipped by mount -a
inline constexpr uint32_t SWAP_FLAG = 0x40000000;   // skipped by mount -a

// One entry of /etc/fstab or /proc/mounts, its fields decoded as the system
// library decodes them ("\040" is a blank, and so on). The fields point into
// the line they were split from; a missing field is "".
struct entry {
    char* device;
    char* dir;
    char* type;
    char* options;
};

// Splits one line of a mount table in place; false for a blank line or a
// comment, which hold no entry.
bool parse_line(char* line, entry* e);

// Reads the next entry of a mount table: lines of any length, kept in
// *line (a getline buffer of *cap bytes, the caller's to free). False at
// the end of the file.
bool read_entry(FILE* table, char** line, size_t* cap, entry* e);

// The flags of a comma-separated option list, starting from MS_SILENT; the
// words the table does not know are collected, comma-separated, into a new
// NUL-terminated *data (never null) of *data_len bytes before the NUL.
uint32_t parse_mount_options(const char* options, char** data, size_t* data_len);

// Appends to the collected option text each item of `text` that it does not
// hold yet; returns the new collection (a fresh copy when it was null).
char* add_mount_options(char* collected, const char* text);

// 0 when the entry's type is selected by the comma-separated list (a null
// list selects everything; a leading "no" turns the whole list into an
// exclusion), non-zero otherwise; -1 for a missing entry.
int match_fstype(const entry* e, const char* list);

// The file-system type that one line of /etc/filesystems or
// /proc/filesystems names, cut in place, or null for a line that names
// none (a "nodev" line, an empty line, a comment).
char* filesystem_type_of_line(char* line);

} // namespace kx::mnt
