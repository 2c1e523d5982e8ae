// The executable's terminate handler: an exception that nothing catches (or
// one thrown through a noexcept frame) ends the process with abort, without
// a message. Defining the handler here keeps libstdc++'s verbose one, and
// with it the C++ demangler, out of the binary.
#include <cstdlib>
#include <exception>

namespace {
[[noreturn]] void abort_quietly() { abort(); }
} // namespace

// libstdc++ starts std::terminate from this variable; a definition of our
// own replaces the library's (constant-initialised: no static constructor).
namespace __cxxabiv1 {
extern std::terminate_handler __terminate_handler;
std::terminate_handler __terminate_handler = abort_quietly;
} // namespace __cxxabiv1
