// Readers of the kernel's socket and ARP tables under /proc/net, shared by
// netstat and arp and by their fuzz targets. None of them prints or
// allocates; each reads one line of text and never past its NUL.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/libkx.h"

namespace kx {

// An IPv4 or IPv6 socket address as the tables give it (no port set).
union inet_address {
    struct sockaddr sa;
    struct sockaddr_in sin;
    struct sockaddr_in6 sin6;
};

// One line of /proc/net/tcp, tcp6, udp, udp6, raw or raw6. Numbers are
// read at the width the kernel writes them (32 bits) and saturate there.
struct inet_socket_line {
    inet_address local, remote;
    uint32_t local_port, remote_port;
    uint32_t state;
    uint32_t send_queue, receive_queue;
};

enum class inet_line_status : uint8_t {
    ok,
    bogus, // fewer than ten fields, or addresses of other than 8 or 32
           // hex digits, or local and remote of different lengths
};

// Reads "slot: local:port remote:port state txq:rxq timer:len ..." into
// `out`. Addresses of 8 hex digits are IPv4, of 32 IPv6 (four 32-bit words
// in the kernel's memory order).
inet_line_status parse_inet_socket_line(const char* line, inet_socket_line* out);

// The remote address is all zero (a UDP or raw socket without a peer).
bool remote_is_unspecified(const inet_socket_line& s);

// One line of /proc/net/unix, without its newline.
struct unix_socket_line {
    uint32_t refcount, protocol, flags;
    uint32_t type, state;
    unsigned long inode; // the kernel's unsigned long
    const char* path;    // into the line; empty when the socket has none
};

// Reads "address: refcount protocol flags type state inode [path]"; false
// (a bogus line) when fewer than the seven numbers are there.
bool parse_unix_socket_line(const char* line, unix_socket_line* out);

// One line of /proc/net/arp, split in place: the blanks after the first
// six fields become NULs. Fields that are missing keep what they held.
struct arp_cache_line {
    const char* address;
    unsigned hardware_type, flags;
    const char* hardware_address;
    const char* mask;
    const char* device;
};

// The number of fields read in the order address, "0x" type, "0x" flags,
// hardware address, mask, device; reading stops at the first that is not
// there or malformed.
int parse_arp_cache_line(char* line, arp_cache_line* out);

} // namespace kx
