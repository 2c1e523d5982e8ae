// The usage-store decoder (platform/bunzip.cpp), for the dispatcher alone:
// applets show their usage through kx_show_usage.
#pragma once

struct bunzip_data;
// Opens a decoder over `len` bytes at `inbuf` (fd must be -1). 0, or a
// negative error code with *bd null or a decoder that dealloc_bunzip frees.
int start_bunzip(bunzip_data** bd, int fd, const unsigned char* inbuf, int len);
// Decodes up to `len` bytes; the count written (fewer only at the end of the
// stream), or a negative error code for a damaged or truncated stream.
int read_bunzip(bunzip_data* bd, char* outbuf, int len);
// Frees the decoder; also after a failed start_bunzip, and null is allowed.
void dealloc_bunzip(bunzip_data* bd);
