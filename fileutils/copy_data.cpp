// Copying a descriptor's data to the end of file in as few system calls as
// the two ends allow: copy_file_range between files, sendfile from a file to
// anything else, else reads and writes of 128 KiB.
#include "fileutils/fileutils.h"

#include <cerrno>
#include <sys/sendfile.h>

namespace {
// One buffer for the whole process; a tree copy never holds two at a time.
inline constexpr size_t block_size = 128 * 1024;
alignas(4096) char copy_buffer[block_size];

// The last word on the data, and the only place that reports: whatever a
// faster way left undone, or failed on, is read and written here again,
// so a failure is seen and named by the end it belongs to.
off_t copy_by_blocks(int from, int to, off_t total)
{
    for (;;) {
        ssize_t n = safe_read(from, copy_buffer, block_size);
        if (n == 0)
            return total;
        if (n < 0) {
            kx_perror_msg("%s", kx_msg_read_error);
            return -1;
        }
        if (to >= 0 && full_write(to, copy_buffer, size_t(n)) != n) {
            kx_perror_msg("%s", kx_msg_write_error);
            return -1;
        }
        total += n;
    }
}

// Moves data with copy (copy_file_range or sendfile) until it returns 0 or
// fails; returns false when the method does not apply to these two ends at
// all (nothing was moved).
template <class Copy> bool copy_in_kernel(Copy copy, off_t& total, bool& at_end)
{
    constexpr size_t chunk = size_t(1) << 30;
    for (;;) {
        ssize_t n = copy(chunk);
        if (n > 0) {
            total += n;
            continue;
        }
        if (n == 0) {
            at_end = true;
            return true;
        }
        if (errno == EINTR)
            continue;
        // Unsupported pairs fail on the first call; a later failure (a
        // full disk, a read error) is left for the block loop to meet again.
        return total > 0;
    }
}
} // namespace

off_t kx::copy_data(int from, int to, off_t size_hint)
{
    if (from < 0)
        return -1;
    if (to < 0)
        return copy_by_blocks(from, to, 0);
    if (size_hint < 0) {
        struct stat st;
        size_hint = fstat(from, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
    }
    off_t total = 0;
    bool at_end = false;
    // Files that report no size (under /proc, say) and empty files go
    // straight to the block loop: a kernel copy may take their 0 for the end.
    if (size_hint > 0) {
        if (!copy_in_kernel([&](size_t n) { return copy_file_range(from, nullptr, to, nullptr, n, 0); },
                            total, at_end))
            copy_in_kernel([&](size_t n) { return sendfile(to, from, nullptr, n); }, total, at_end);
        // A 0 from the kernel after the whole known size is the end; a file
        // that was shorter than it said is read on to be sure.
        if (at_end && total >= size_hint)
            return total;
    }
    return copy_by_blocks(from, to, total);
}
