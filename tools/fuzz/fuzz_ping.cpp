// Fuzz target for ping's readers of received datagrams. The first byte
// picks IPv4 (a whole IP datagram) or ICMPv6 (the message alone) and the
// data length of the requests; the rest is the datagram.
// Run with ASAN_OPTIONS=detect_leaks=0, like every target of this tree.
#include "netdiag/ping.h"
#include "tools/fuzz/fuzz_common.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool v6 = data[0] & 1;
    const size_t datalen = (data[0] >> 1) * 4u;
    size_t len = size - 1;
    unsigned char* pkt = fuzz_bytes(data + 1, len);
    kx::ping_reply r = v6 ? kx::ping_parse_v6(pkt, len, 0x1234, datalen)
                          : kx::ping_parse_v4(pkt, len, 0x1234, datalen);
    if (r.kind != kx::ping_kind::drop) {
        check(r.icmp_len <= len && r.icmp_len >= 8 && len >= datalen + 8);
        check(!r.has_time || r.icmp_len >= 12);
        check((r.kind == kx::ping_kind::echo_reply) == (r.type == (v6 ? 129 : 0)));
    }
    free(pkt);
    return 0;
}
