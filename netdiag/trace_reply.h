// The reply checks of traceroute and traceroute6: which ICMP or ICMPv6
// message answers which probe. The bytes come from any host on the path, so
// the checks read only what was received and test every header's length
// before they look inside it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

namespace kx {

// What an IPv4 reply (IP header first, as a raw ICMP socket reads it) says
// about the probe in flight.
enum class trace4_outcome : uint8_t {
    too_short,     // shorter than its IP header and 8 bytes of ICMP
    other,         // ICMP, but not about this probe
    time_exceeded, // a router on the path
    unreachable,   // destination unreachable with a code
    echo_reply,    // the destination answered an ICMP probe
};

// The probe a reply is matched against.
struct trace4_probe {
    uint16_t ident; // UDP source port or ICMP identifier
    uint16_t seq;   // ICMP sequence of the probe
    uint16_t dport; // UDP destination port of the probe
    bool icmp;      // ICMP echo probes instead of UDP
};

// The fields of a reply that the caller prints.
struct trace4_reply {
    trace4_outcome outcome;
    uint8_t type;  // ICMP type and code (when at least 8 ICMP bytes are there)
    uint8_t code;
    uint8_t ttl;   // the reply's own TTL
    int hlen;      // the reply's IP header length in bytes (0 when unreadable)
    uint16_t pmtu; // next-hop MTU of a fragmentation-needed reply, else 0
};

// Matches `len` received bytes against `probe`. Never reads past len.
trace4_reply trace4_match(const uint8_t* buf, size_t len, const trace4_probe& probe);

// traceroute6's check of an ICMPv6 message (ICMPv6 header first, as a raw
// ICMPv6 socket reads it) against the probe `seq` of identifier `ident`:
// -1 time exceeded, code + 1 for a destination unreachable, 0 for anything
// else. On a match the send time quoted back is stored in *sec and *usec.
int trace6_match(const uint8_t* buf, size_t len, uint32_t ident, uint32_t seq, uint32_t* sec,
                 uint32_t* usec);

// The probe payload of traceroute6 (its first 16 bytes): identifier,
// sequence and send time, each 32 bits in network order.
inline constexpr size_t trace6_payload_min = 16;

// What is left of a probe's wait: the milliseconds until `when` on the
// monotonic clock, 0 once it has passed.
inline long ms_until(const struct timespec& when)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long ms = long(when.tv_sec - now.tv_sec) * 1000 + (when.tv_nsec - now.tv_nsec) / 1000000;
    return ms < 0 ? 0 : ms;
}

} // namespace kx
