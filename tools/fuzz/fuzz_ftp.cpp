// Fuzz target for the FTP client's reply readers: one server line (the
// input after its first byte) is cut at its end, and its code, PASV and
// EPSV ports, SIZE value and printable length are read. Each reader must
// stay inside the line and give values in their ranges.
// Run with ASAN_OPTIONS=detect_leaks=0, like every target of this tree.
#include "transfer/ftp_reply.h"
#include "tools/fuzz/fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    char* line = fuzz_text(data, size);
    if (data[0] & 1)
        kx::ftp_cut_line(line);
    size_t len = strlen(line);
    int code = kx::ftp_reply_code(line);
    check(code == -1 || (code >= 0 && code <= 999 && len >= 4 && line[3] == ' '));
    unsigned port = 70000;
    if (kx::ftp_pasv_port(line, &port))
        check(port <= 65535);
    port = 70000;
    if (kx::ftp_epsv_port(line, &port))
        check(port <= 65535);
    int64_t value = -1;
    if (kx::ftp_size_value(line, &value))
        check(value >= 0);
    int n = kx::ftp_printable_length(line);
    check(n >= 0 && size_t(n) <= len);
    free(line);
    return 0;
}
