// Entries of the applets whose code has not landed yet. Each keeps its table
// row and usage text, says it is not built yet and exits 1. A line goes away
// when its applet arrives.
#include "core/libkx.h"

int arp_main(int, char**) { return kx::not_built(); }
int ifconfig_main(int, char**) { return kx::not_built(); }
int netstat_main(int, char**) { return kx::not_built(); }
int ping_main(int, char**) { return kx::not_built(); }
int ping6_main(int, char**) { return kx::not_built(); }
int route_main(int, char**) { return kx::not_built(); }
int smuxctl_main(int, char**) { return kx::not_built(); }
int traceroute_main(int, char**) { return kx::not_built(); }
int traceroute6_main(int, char**) { return kx::not_built(); }
int vconfig_main(int, char**) { return kx::not_built(); }
int wget_main(int, char**) { return kx::not_built(); }
