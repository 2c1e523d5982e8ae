// Fuzz target for the resolver's reply reader. The first byte picks the
// question's type (bit 0: AAAA) and whether the input is the whole reply
// (bit 1) or, to reach the answers, a header whose identifier and question
// are the query's, then the answer records.
// Run with ASAN_OPTIONS=detect_leaks=0, like every target of this tree.
#include "netdiag/resolver.h"
#include "tools/fuzz/fuzz_common.h"

#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool aaaa = data[0] & 1;
    unsigned char query[12 + 500 + 4] = {0x12, 0x34, 0x01, 0x00, 0, 1};
    size_t qlen = 12 + kx::dns_encode_name("host.example", query + 12);
    query[qlen++] = 0;
    query[qlen++] = aaaa ? 28 : 1;
    query[qlen++] = 0;
    query[qlen++] = 1;

    size_t len = size - 1;
    const uint8_t* rest = data + 1;
    if (!(data[0] & 2)) {
        if (len < 10)
            return 0;
        len = qlen + (len - 10);
    }
    // Exactly the reply's bytes, so that reading past them is caught.
    unsigned char* msg = static_cast<unsigned char*>(malloc(len ? len : 1));
    if (data[0] & 2) {
        memcpy(msg, rest, len);
    } else {
        memcpy(msg, query, 2);
        memcpy(msg + 2, rest, 10);
        memcpy(msg + 12, query + 12, qlen - 12);
        memcpy(msg + qlen, rest + 10, len - qlen);
    }
    unsigned char store[184];
    dns_answer a{};
    a.buf = store;
    a.buflen = data[0] & 4 ? 20 : sizeof store;
    if (kx::dns_parse_reply(msg, len, query, qlen, &a)) {
        check(a.add_count >= 0 && a.add_count <= 7);
        check(strlen(a.dotted) < sizeof a.dotted);
        if (a.atype) {
            check(a.rdlength == (aaaa ? 16 : 4));
            check(a.rdata >= msg && a.rdoffset + size_t(a.rdlength) <= len);
        }
    }
    free(msg);
    return 0;
}
