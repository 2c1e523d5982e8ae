// The readers of ping's echo replies, kept apart from the applet so that
// the fuzz target reaches them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kx {
// What one received datagram is to ping.
enum class ping_kind : uint8_t {
    drop,         // too short, broken, or not ours: ignored
    echo_reply,   // our request's answer
    echo_request, // a request (our own, seen on loopback): ignored
    other,        // another ICMP type carrying our identifier: warned about
};

struct ping_reply {
    ping_kind kind;
    uint8_t type;
    int ttl;              // IPv4: the IP header's TTL
    unsigned icmp_len;    // bytes of the ICMP message
    uint16_t seq;
    bool has_time;        // the payload carries the sending time
    uint32_t sent_us;     // that time (low 32 bits of monotonic_us)
};

// A whole IPv4 datagram of len bytes from a raw ICMP socket: IHL checked
// before any ICMP byte is read. Requests carry `datalen` payload bytes.
ping_reply ping_parse_v4(const unsigned char* pkt, size_t len, uint16_t id, size_t datalen);
// An ICMPv6 message of len bytes (the kernel strips the IPv6 header).
ping_reply ping_parse_v6(const unsigned char* msg, size_t len, uint16_t id, size_t datalen);
} // namespace kx
