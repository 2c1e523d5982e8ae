// Fuzz target for the reply checks of traceroute and traceroute6. The first
// byte picks the check (bit 0: ICMPv6) and, for IPv4, the probe kind (bit 1:
// ICMP echo); the next eight bytes are the probe's identifier, sequence and
// (IPv4 UDP) destination port as the reply must quote them; the rest is the
// datagram as the raw socket delivers it, in a buffer of exactly its size.
// Run with ASAN_OPTIONS=detect_leaks=0, like every target of this tree.
#include "netdiag/trace_reply.h"
#include "tools/fuzz/fuzz_common.h"

#include <cstdlib>
#include <cstring>

namespace {

uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    constexpr size_t head = 9;
    if (size < head)
        return 0;
    size_t len = size - head;
    uint8_t* buf = fuzz_bytes(data + head, len);
    if (data[0] & 1) {
        uint32_t sec = 0, usec = 0;
        int outcome = kx::trace6_match(buf, len, be32(data + 1), be32(data + 5), &sec, &usec);
        check(outcome >= -1 && outcome <= 256);
        if (outcome != 0)
            check(len >= 8 + 40 + 8 + kx::trace6_payload_min);
    } else {
        kx::trace4_probe probe{uint16_t(be32(data + 1) >> 16), uint16_t(be32(data + 1)),
                               uint16_t(be32(data + 5) >> 16), (data[0] & 2) != 0};
        kx::trace4_reply r = kx::trace4_match(buf, len, probe);
        switch (r.outcome) {
        case kx::trace4_outcome::too_short:
            break;
        case kx::trace4_outcome::other:
            check(r.hlen >= 20 && len >= size_t(r.hlen) + 8);
            break;
        case kx::trace4_outcome::echo_reply:
            check(probe.icmp && r.type == 0 && len >= size_t(r.hlen) + 8);
            break;
        case kx::trace4_outcome::time_exceeded:
        case kx::trace4_outcome::unreachable:
            check(r.hlen >= 20 && len >= size_t(r.hlen) + 8 + 20 + 8);
            break;
        }
    }
    free(buf);
    return 0;
}
