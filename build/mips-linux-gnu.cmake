# The gateway's target: 32-bit big-endian MIPS Linux, with Debian's cross
# compiler and the sysroot of tools/mips-sysroot.sh (-DKX_SYSROOT=...).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)
set(CMAKE_C_COMPILER mips-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER mips-linux-gnu-g++)

list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KX_SYSROOT)
if(NOT KX_SYSROOT)
  message(FATAL_ERROR "KX_SYSROOT must name the target's sysroot (tools/mips-sysroot.sh)")
endif()
set(CMAKE_FIND_ROOT_PATH ${KX_SYSROOT} /usr/mips-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# The sysroot's headers (bzlib.h, zlib.h, gtest) come before none of the host's.
set(CMAKE_C_FLAGS_INIT "-isystem ${KX_SYSROOT}/usr/include")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${KX_SYSROOT}/usr/include")
# The cross compiler also searches the host's /usr/include: without the
# target's own OpenSSL headers in the sysroot the host's would be found.
if(NOT EXISTS ${KX_SYSROOT}/usr/include/openssl/configuration.h)
  message(FATAL_ERROR "${KX_SYSROOT} has no OpenSSL headers for the target: remake it (tools/mips-sysroot.sh)")
endif()
