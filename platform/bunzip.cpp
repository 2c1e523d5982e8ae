// The usage-store decoder over libbz2: the store is one bzip2 stream held in
// memory, unpacked only when a usage text is shown.
#include "platform/bunzip.h"

#include <bzlib.h>
#include <cstdlib>

// Decodes a bzip2 stream held in memory, piece by piece: start_bunzip points libbz2 at the input,
// and each read_bunzip continues where the previous one stopped. The input is not copied, so it
// must outlive the decoder. `started` is set only after libbz2's init succeeds, and both reading
// and BZ2_bzDecompressEnd depend on it.
struct bunzip_data {
    bz_stream strm;
    bool started;
};

int start_bunzip(bunzip_data** bd, int fd, const unsigned char* inbuf, int len)
{
    *bd = nullptr;
    if (fd != -1 || !inbuf || len < 0)
        return BZ_PARAM_ERROR;
    // Zeroed memory leaves the allocator hooks null, which makes libbz2 use malloc and free.
    auto* d = static_cast<bunzip_data*>(calloc(1, sizeof(bunzip_data)));
    if (!d)
        return BZ_MEM_ERROR;
    *bd = d;
    int r = BZ2_bzDecompressInit(&d->strm, 0, 0);
    if (r != BZ_OK)
        return r < 0 ? r : BZ_CONFIG_ERROR;
    d->started = true;
    d->strm.next_in = const_cast<char*>(reinterpret_cast<const char*>(inbuf));
    d->strm.avail_in = unsigned(len);
    return 0;
}

int read_bunzip(bunzip_data* bd, char* outbuf, int len)
{
    if (!bd || !bd->started || len < 0)
        return BZ_PARAM_ERROR;
    bd->strm.next_out = outbuf;
    bd->strm.avail_out = unsigned(len);
    while (bd->strm.avail_out) {
        int r = BZ2_bzDecompress(&bd->strm);
        if (r == BZ_STREAM_END)
            break;
        if (r != BZ_OK)
            return r < 0 ? r : BZ_DATA_ERROR;
        if (!bd->strm.avail_in) // the stream ended early
            return BZ_UNEXPECTED_EOF;
    }
    // With len 100 and 40 bytes of room left, 60 were written.
    return len - int(bd->strm.avail_out);
}

void dealloc_bunzip(bunzip_data* bd)
{
    if (!bd)
        return;
    if (bd->started)
        BZ2_bzDecompressEnd(&bd->strm);
    free(bd);
}
