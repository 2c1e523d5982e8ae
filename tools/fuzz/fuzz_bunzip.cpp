// Fuzz target for the usage-store decoder: the input is taken as the packed
// store, decoded in pieces whose size the first byte picks.
// Run with ASAN_OPTIONS=detect_leaks=0, like every target of this tree.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/bunzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    int piece = 1 + data[0] * 64;
    bunzip_data* bd = nullptr;
    if (start_bunzip(&bd, -1, data + 1, int(size - 1)) == 0) {
        // Exactly the piece's size, so that writing past it is caught.
        std::vector<char> out(static_cast<size_t>(piece));
        // A bzip2 block of 100k unpacks to at most that much: stop well past.
        for (int total = 0; total < (1 << 20);) {
            int n = read_bunzip(bd, out.data(), piece);
            if (n < 0 || n > piece)
                break;
            total += n;
            if (n < piece)
                break; // the end of the stream
        }
    }
    dealloc_bunzip(bd);
    // A parameter error, not a crash.
    if (start_bunzip(&bd, 0, data, int(size)) == 0)
        __builtin_trap();
    dealloc_bunzip(bd);
    return 0;
}
