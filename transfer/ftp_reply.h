// Readers of the FTP server's reply lines: the code, the data port of a
// PASV or EPSV answer, the size of a SIZE answer. Each works on one line
// (already cut at its end) and never looks past its terminating zero.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {
// The longest reply line the client keeps (the rest of a longer line is
// dropped), and the size of its buffer.
inline constexpr int ftp_line_max = 509;
inline constexpr size_t ftp_reply_size = 512;

// Cuts a line read from the server at its "\r\n" (or a lone trailing "\n").
void ftp_cut_line(char* line);
// The code of a final reply line: its first three characters as a number
// when it starts with a digit and its fourth character is a blank; -1 for
// any other line (continuation lines of a multi-line reply).
int ftp_reply_code(const char* line);
// The port of a "227 ... (h1,h2,h3,h4,p1,p2)" answer: the two numbers
// before the last ")", each 0..255. The address part is not read.
bool ftp_pasv_port(const char* line, unsigned* port);
// The port of a "229 ... (|||port|)" answer: the number between the last
// two "|", 0..65535.
bool ftp_epsv_port(const char* line, unsigned* port);
// The size of a "213 N" answer: an unsigned decimal from the fifth
// character on, up to 2^63 - 1.
bool ftp_size_value(const char* line, int64_t* size);
// How much of a server text goes into a message: up to its first
// character outside 32..126.
int ftp_printable_length(const char* text);
} // namespace kx
