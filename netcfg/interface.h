// The address-family and hardware-type tables that ifconfig and arp share,
// and the interface listing of ifconfig.
#pragma once

#include <cstdio>
#include <sys/socket.h>

#include "core/libkx.h"

// One address family: how its addresses read and print.
struct address_family {
    const char* name;   // "inet", "inet6", "unspec"
    const char* title;  // "DARPA Internet", ...
    int family;         // AF_*
    int address_length; // bytes of the bare address
    // The first 16 bytes as "%02X" joined by '-' (unspec), else null. The
    // text lives in a buffer of the function's own, replaced by the next call.
    const char* (*print)(const unsigned char* address);
    // A socket address as text; `numeric` is passed on as INET_rresolve's
    // and INET6_rresolve's flags. "[NONE SET]" for the families 0 and
    // 0xFFFF. Its own buffer, replaced by the next call; null when the
    // conversion fails.
    const char* (*sprint)(const struct sockaddr* sa, int numeric);
    // Text to socket address: the result of INET_resolve or INET6_resolve
    // (0, 1 for "default", -1 failed), or null for unspec.
    int (*input)(const char* text, struct sockaddr* sa);
};

// One hardware type (ARPHRD_*): how its link addresses read and print.
struct hardware_type {
    const char* name;  // "loop", "ether", "ppp", "unspec", "sit"
    const char* title; // "Local Loopback", "Ethernet", ...
    int type;          // ARPHRD_* (-1 for unspec)
    int address_length;
    // The address as text in a buffer of its own, replaced by the next call;
    // null where the type prints no address.
    const char* (*print)(const unsigned char* address);
    // Text to a socket address whose family is the type: 0, or -1 with
    // errno EINVAL for a malformed text; null where the type reads none.
    int (*input)(const char* text, struct sockaddr* sa);
    bool suppress_null_address; // an all-zero address is not shown
};

// The entry of that name, or null.
const address_family* get_aftype(const char* name);
// The entry of that family number, or null.
const address_family* get_aftype_by_family(int family);
// The entry of that name, or null.
const hardware_type* get_hwtype(const char* name);
// The entry of that ARPHRD number, or null.
const hardware_type* get_hwntype(int type);

// Set by ifconfig -a: the listing shows interfaces that are down too.
extern bool interface_opt_a;

// Prints the interface `name` whatever its state, or (null) every interface
// that is up (all with interface_opt_a), sorted by name. 0, or 1 when the
// interface list or an interface could not be read (reported).
int display_interfaces(const char* name);

namespace kx {
// The table readers and the printer without the kernel's requests, for the
// tests and the fuzz targets.
// Reads an open /proc/net/dev into the interface list: 0, or -1 after a
// message.
int read_interface_table(FILE* dev);
// Takes the IPv6 addresses of an open /proc/net/if_inet6 instead of the file's.
void read_inet6_table(FILE* table);
// Prints every interface of the list as read (flags and addresses unset).
void print_listed_interfaces();
// Empties the interface list and the IPv6 addresses read.
void forget_interfaces();
} // namespace kx
