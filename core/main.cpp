// Process entry of the multi-call binary: the applet is the name it was
// started under.
#include "core/libkx.h"

int main(int argc, char** argv)
{
    applet_name = "kaltrop";
    // Before anything is opened: a descriptor 0 to 2 that the caller closed
    // must not become the file an applet opens next (cp a b 2>&- would
    // write its own messages into b).
    kx_sanitize_stdio();
    // Started with an empty argument vector there is no name to go by, and
    // argv[1] would already be the environment.
    if (argc < 1 || !argv[0])
        kx_error_msg_and_die("applet not found");
    const char* name = argv[0];
    if (name[0] == '-') // a login shell is started as -sh
        name++;
    applet_name = kx_basename(name);
    dispatch_applet(applet_name, argv);
    kx_error_msg_and_die("applet not found");
}
