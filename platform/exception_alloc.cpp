// The executable's allocation of thrown exceptions, in place of libstdc++'s:
// its version keeps an emergency pool of some 70 KB that a static
// constructor allocates at every start of every applet, for the shell's
// throws alone. Here each exception is one malloc; when even that fails
// the process ends as an uncaught exception would (see terminate.cpp).
//
// libstdc++ keeps its header (the ABI's __cxa_refcounted_exception) right
// before the thrown object and finds it by subtracting its size; the block
// reserves more than any target's header needs, zeroed, and the object
// starts at the block's reserved end. Linked only where libstdc++ is linked
// statically, so that no part of the runtime can pair its own allocation
// with this release or the other way round; should a part of the runtime
// that needs libstdc++'s allocator ever be linked, the duplicate definitions
// stop the link.
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <exception>

namespace {
// At least the header (128 bytes on x86_64, less on 32-bit MIPS), and a
// multiple of the largest alignment, which the thrown object needs.
constexpr size_t header_room = 256;
static_assert(header_room % alignof(std::max_align_t) == 0);
} // namespace

extern "C" void* __cxa_allocate_exception(size_t thrown_size) noexcept
{
    char* block = static_cast<char*>(malloc(header_room + thrown_size));
    if (!block)
        std::terminate();
    memset(block, 0, header_room);
    return block + header_room;
}

extern "C" void __cxa_free_exception(void* thrown) noexcept
{
    free(static_cast<char*>(thrown) - header_room);
}
