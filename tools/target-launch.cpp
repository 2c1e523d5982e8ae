// The host's stand-in for a program of the target tree: out/mips/host/NAME
// runs out/mips/NAME under qemu-user with the target's sysroot, keeping the
// argv[0] it was started with, so that the tests start the target's kaltrop
// and its links (symbolic links to this program) exactly as they start the
// host's. Built by tools/build.sh mips with the paths of the emulator and the
// sysroot (KX_QEMU, KX_SYSROOT).
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

int main(int argc, char** argv)
{
    static char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) {
        perror("target-launch: /proc/self/exe");
        return 127;
    }
    self[n] = '\0';
    // .../out/mips/host/NAME -> .../out/mips/NAME
    char* name = strrchr(self, '/');
    *name++ = '\0';
    char* host = strrchr(self, '/');
    if (!host) {
        fputs("target-launch: not under a tree's host/ folder\n", stderr);
        return 127;
    }
    static char target[PATH_MAX];
    snprintf(target, sizeof target, "%.*s/%s", static_cast<int>(host - self), self, name);

    const char* sysroot = getenv("KX_MIPS_SYSROOT");
    if (!sysroot || !*sysroot)
        sysroot = KX_SYSROOT;
    char** args = static_cast<char**>(calloc(static_cast<size_t>(argc) + 7, sizeof *args));
    if (!args)
        return 127;
    int i = 0;
    args[i++] = const_cast<char*>(KX_QEMU);
    args[i++] = const_cast<char*>("-L");
    args[i++] = const_cast<char*>(sysroot);
    args[i++] = const_cast<char*>("-0");
    args[i++] = const_cast<char*>(argc > 0 ? argv[0] : "");
    args[i++] = target;
    for (int k = 1; k < argc; k++)
        args[i++] = argv[k];
    execv(KX_QEMU, args);
    fprintf(stderr, "target-launch: %s: %s\n", KX_QEMU, strerror(errno));
    return 127;
}
