// Fuzz target for getopt32: the first byte picks an applet's option and
// relation strings, the rest is split at NUL bytes into its arguments.
// Run with ASAN_OPTIONS=detect_leaks=0: getopt32 leaves the new first
// argument of "--" (xasprintf) and the list nodes to the process exit. This
// target frees both itself, so it also runs clean with leak detection on.
#include "core/libkx.h"
#include "tools/fuzz/fuzz_common.h"

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

// `slots` names the variable arguments in order: t a text sink, l a list
// head, c a counter.
struct applet_options {
    const char* name;
    const char* options;
    const char* relations;
    const char* slots;
};

constexpr applet_options applets[] = {
    {"cat", "u", nullptr, ""},
    {"chmod", "R", "-2", ""},
    {"cp", "pdRfilsarPHL", "-2:l--s:s--l:Pd:rRd:Rd:apdR", ""},
    {"ln", "sfnbS:", nullptr, "t"},
    {"mkdir", "m:p", nullptr, "t"},
    {"mv", "fi", "-2:f-i:i-f", ""},
    {"rm", "fiRr", "f-i:i-f", ""},
    {"ls", "Cadil1gnsxAkL", nullptr, ""},
    {"date", "Rs:ud:r:I::D:", "d--s:s--d:R--I:I--R", "ttttt"},
    {"halt", "d:nf", nullptr, "t"},
    {"mount", "o:t:rwanfvsi", nullptr, "tt"},
    {"umount", "flDnravdt:i", nullptr, "t"},
    {"top", "d:n:b", "-", "tt"},
    {"pidof", "", nullptr, ""},
    {"arp", "A:c:H:t:i:adnDsv", nullptr, "ttttt"},
    {"ping", "qvc:W:i:w:s:I:t:46", "=1:q--v:v--q", "ttttttt"},
    {"traceroute", "FIlnrdvxt:i:m:p:q:s:w:z:f:Dg:", "x-x:g::", "tttttttttl"},
    {"wget", "gsvu:p:r:l:P:B:A:b:e:m:ca:z:D:", "=1", "ttttttttttttt"},
    // The parts of the relation language no applet above uses.
    {"cat", "+vqo:", "--:vvq:qq:o?v:?3", "tcc"},
    {"cat", "abc::", "b-:a:c::", "l"},
};

constexpr size_t max_args = 16;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const applet_options& a = applets[data[0] % std::size(applets)];

    // One buffer of exactly the input's size, so that reading past an
    // argument's end is caught.
    char* buf = static_cast<char*>(malloc(size + strlen(a.name) + 1));
    char* name = buf + size;
    strcpy(name, a.name);
    memcpy(buf, data + 1, size - 1);
    buf[size - 1] = '\0';
    std::vector<char*> argv{name};
    for (char* p = buf; p < buf + size && argv.size() <= max_args; p += strlen(p) + 1)
        argv.push_back(p);
    argv.push_back(nullptr);

    char* texts[max_args] = {};
    llist* lists[max_args] = {};
    int counters[max_args] = {};
    void* slot[max_args] = {};
    for (size_t i = 0; a.slots[i]; ++i)
        slot[i] = a.slots[i] == 't' ? static_cast<void*>(&texts[i])
                  : a.slots[i] == 'l' ? static_cast<void*>(&lists[i])
                                      : static_cast<void*>(&counters[i]);

    kx::die_hook = throw_exit;
    applet_name = a.name;
    opt_complementary = a.relations;
    opterr = 0;
    try {
        getopt32(argv.data(), a.options, slot[0], slot[1], slot[2], slot[3], slot[4], slot[5],
                 slot[6], slot[7], slot[8], slot[9], slot[10], slot[11], slot[12], slot[13],
                 slot[14], slot[15]);
        // Every operand must still be a text of the input.
        for (int i = optind; argv[size_t(i)]; ++i)
            if (strlen(argv[size_t(i)]) > size)
                __builtin_trap();
    } catch (const fuzz_exit&) {
    }

    for (char* p : argv)
        if (p && (p < buf || p > name + strlen(name)))
            free(p); // the new first argument of "--"
    for (llist* l : lists)
        while (l) {
            llist* next = l->next;
            free(l);
            l = next;
        }
    free(buf);
    return 0;
}
