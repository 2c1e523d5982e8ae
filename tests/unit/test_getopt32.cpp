// getopt32 with the option and relation strings of the real applets, and
// the corners of the relation language.
#include "core/libkx.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// An argument vector getopt32 may permute and rewrite, as a real one.
struct arg_vector {
    std::vector<std::string> texts;
    std::vector<char*> ptrs;
    explicit arg_vector(const std::vector<const char*>& args)
    {
        texts.assign(args.begin(), args.end());
        for (std::string& t : texts)
            ptrs.push_back(t.data());
        ptrs.push_back(nullptr);
    }
    // "--" puts a new text in place of the first argument; it is ours to free.
    ~arg_vector()
    {
        for (char* p : ptrs) {
            bool ours = !p;
            for (std::string& t : texts)
                ours = ours || (p >= t.data() && p <= t.data() + t.size());
            if (!ours)
                free(p);
        }
    }
    arg_vector(const arg_vector&) = delete;
    arg_vector& operator=(const arg_vector&) = delete;
    char** argv() { return ptrs.data(); }
    int argc() const { return int(texts.size()); }
};

// Sets applet_name and opt_complementary for one call, and puts them back.
struct parse_setup {
    parse_setup(const char* applet, const char* relations)
    {
        applet_name = applet;
        opt_complementary = relations;
    }
    ~parse_setup()
    {
        applet_name = "kaltrop";
        opt_complementary = nullptr;
    }
};

std::string operands_of(arg_vector& av)
{
    std::string out;
    for (char* op : kx::operands(av.argc(), av.argv()))
        out += std::string("[") + op + "]";
    return out;
}

char unset_marker;
constexpr int sink_count = 16;

struct parse_result {
    uint32_t mask;
    std::string args;     // "c=value" per stored argument, in option order
    std::string operands; // "[op]" per operand
};

// Runs getopt32 with a text sink for every option that takes an argument.
parse_result parse(const char* applet, const char* options, const char* relations,
                   const std::vector<const char*>& args)
{
    parse_setup setup{applet, relations};
    arg_vector av{args};
    char* s[sink_count];
    for (char*& p : s)
        p = &unset_marker;
    uint32_t mask = getopt32(av.argv(), options, &s[0], &s[1], &s[2], &s[3], &s[4], &s[5], &s[6],
                             &s[7], &s[8], &s[9], &s[10], &s[11], &s[12], &s[13], &s[14], &s[15]);
    EXPECT_EQ(mask, option_mask32);

    std::string stored;
    int slot = 0;
    for (const char* o = options; *o; ++o) {
        if (*o == ':' || ((*o == '+' || *o == '-') && o == options) || o[1] != ':')
            continue;
        char* value = s[slot++];
        if (value == &unset_marker)
            continue;
        if (!stored.empty())
            stored += ' ';
        stored += std::string(1, *o) + "=" + (value ? value : "(null)");
    }
    return {mask, stored, operands_of(av)};
}

constexpr uint32_t usage = 0xFFFFFFFFu; // the case ends in the usage text

struct getopt_case {
    const char* applet;
    const char* options;
    const char* relations;
    std::vector<const char*> argv;
    uint32_t mask;
    const char* args;
    const char* operands;
};

const char cp_rel[] = "-2:l--s:s--l:Pd:rRd:Rd:apdR";
const char date_rel[] = "d--s:s--d:R--I:I--R";
const char ping_opts[] = "qvc:W:i:w:s:I:t:46";
const char ping_rel[] = "=1:q--v:v--q";
const char tr_opts[] = "FIlnrdvxt:i:m:p:q:s:w:z:f:Dg:";
const char wget_opts[] = "gsvu:p:r:l:P:B:A:b:e:m:ca:z:D:";

const getopt_case applet_cases[] = {
    {"cat", "u", nullptr, {"cat", "-u", "f"}, 1, "", "[f]"},
    {"cat", "u", nullptr, {"cat", "-x"}, usage, "", ""},
    // "-2": at least two operands.
    {"chmod", "R", "-2", {"chmod", "-R", "755"}, usage, "", ""},
    {"chmod", "R", "-2", {"chmod", "-R", "755", "f"}, 1, "", "[755][f]"},
    {"chown", "Rh", "-2", {"chown", "-h", "root", "a", "b"}, 2, "", "[root][a][b]"},
    // cp bits: p 1, d 2, R 4, f 8, i 16, l 32, s 64, a 128, r 256, P 512.
    {"cp", "pdRfilsarPHL", cp_rel, {"cp", "-l", "-s", "a", "b"}, usage, "", ""},
    {"cp", "pdRfilsarPHL", cp_rel, {"cp", "-s", "-l", "a", "b"}, usage, "", ""},
    {"cp", "pdRfilsarPHL", cp_rel, {"cp", "-ls", "a", "b"}, usage, "", ""},
    {"cp", "pdRfilsarPHL", cp_rel, {"cp", "-l", "a", "b"}, 32, "", "[a][b]"},
    {"cp", "pdRfilsarPHL", cp_rel, {"cp", "-P", "a", "b"}, 512 | 2, "", "[a][b]"},
    {"cp", "pdRfilsarPHL", cp_rel, {"cp", "-r", "a", "b"}, 256 | 4 | 2, "", "[a][b]"},
    {"cp", "pdRfilsarPHL", cp_rel, {"cp", "-R", "a", "b"}, 4 | 2, "", "[a][b]"},
    {"cp", "pdRfilsarPHL", cp_rel, {"cp", "-a", "a", "b"}, 128 | 1 | 2 | 4, "", "[a][b]"},
    {"cp", "pdRfilsarPHL", cp_rel, {"cp", "-a", "a"}, usage, "", ""},
    {"ln",
     "sfnbS:",
     nullptr,
     {"ln", "-sf", "-S", ".bak", "a", "b"},
     1 | 2 | 16,
     "S=.bak",
     "[a][b]"},
    {"ln", "sfnbS:", nullptr, {"ln", "-S"}, usage, "", ""},
    {"mkdir", "m:p", nullptr, {"mkdir", "-pm", "700", "d"}, 3, "m=700", "[d]"},
    {"mknod", "m:", nullptr, {"mknod", "-m600", "n", "c", "1", "3"}, 1, "m=600", "[n][c][1][3]"},
    // "f-i:i-f": the later of -f and -i wins.
    {"mv", "fi", "-2:f-i:i-f", {"mv", "-f", "-i", "a", "b"}, 2, "", "[a][b]"},
    {"mv", "fi", "-2:f-i:i-f", {"mv", "-i", "-f", "a", "b"}, 1, "", "[a][b]"},
    {"mv", "fi", "-2:f-i:i-f", {"mv", "-if", "a"}, usage, "", ""},
    {"rm", "fiRr", "f-i:i-f", {"rm", "-fi", "-r", "x"}, 2 | 8, "", "[x]"},
    {"rm", "fiRr", "f-i:i-f", {"rm"}, 0, "", ""},
    {"ls", "Cadil1gnsxAkL", nullptr, {"ls", "-1A", "d"}, 32 | 1024, "", "[d]"},
    // date bits: R 1, s 2, u 4, d 8, r 16, I 32, D 64; "I::" is an
    // optional argument, which glibc takes only when attached.
    {"date", "Rs:ud:r:I::D:", date_rel, {"date", "-I"}, 32, "I=(null)", ""},
    {"date", "Rs:ud:r:I::D:", date_rel, {"date", "-Iseconds"}, 32, "I=seconds", ""},
    {"date", "Rs:ud:r:I::D:", date_rel, {"date", "-I", "seconds"}, 32, "I=(null)", "[seconds]"},
    {"date", "Rs:ud:r:I::D:", date_rel, {"date", "-R", "-I"}, usage, "", ""},
    {"date", "Rs:ud:r:I::D:", date_rel, {"date", "-I", "-R"}, usage, "", ""},
    {"date", "Rs:ud:r:I::D:", date_rel, {"date", "-d", "x", "-s", "y"}, usage, "", ""},
    {"date", "Rs:ud:r:I::D:", date_rel, {"date", "-u", "-d", "1", "+%s"}, 4 | 8, "d=1", "[+%s]"},
    {"halt", "d:nf", nullptr, {"halt", "-d", "5", "-n"}, 3, "d=5", ""},
    // A value given twice: the last one counts.
    {"mount",
     "o:t:rwanfvsi",
     nullptr,
     {"mount", "-o", "ro", "-t", "ext2", "-o", "rw", "/dev/x", "/m"},
     3,
     "o=rw t=ext2",
     "[/dev/x][/m]"},
    {"umount",
     "flDnravdt:i",
     nullptr,
     {"umount", "-fl", "-t", "nfs", "-a"},
     1 | 2 | 32 | 256,
     "t=nfs",
     ""},
    {"insmod", "wfa", nullptr, {"insmod", "mod.ko", "x=1"}, 0, "", "[mod.ko][x=1]"},
    // "-": every operand is options; the operand texts are used up in place.
    {"top", "d:n:b", "-", {"top", "b"}, 4, "", "[]"},
    {"top", "d:n:b", "-", {"top", "-d", "3", "bb"}, 1 | 4, "d=3", "[]"},
    {"top", "d:n:b", "-", {"top", "d5"}, usage, "", ""},
    // An operand cannot carry the value of -d, so "d" alone is as wrong as "-d".
    {"top", "d:n:b", "-", {"top", "d"}, usage, "", ""},
    {"top", "d:n:b", "-", {"top", "-n", "2"}, 2, "n=2", ""},
    {"pidof", "", nullptr, {"pidof", "init", "sh"}, 0, "", "[init][sh]"},
    {"pidof", "", nullptr, {"pidof", "-s", "init"}, usage, "", ""},
    {"route", "A:ne", nullptr, {"route", "-A", "inet6", "-n"}, 3, "A=inet6", ""},
    {"netstat", "laentuwxrW", nullptr, {"netstat", "-ntl"}, 8 | 16 | 1, "", ""},
    {"arp",
     "A:c:H:t:i:adnDsv",
     nullptr,
     {"arp", "-i", "eth0", "-s", "1.2.3.4", "aa:bb"},
     16 | 512,
     "i=eth0",
     "[1.2.3.4][aa:bb]"},
    // ping bits: q 1, v 2, c 4, W 8, i 16, w 32; "=1" and q/v exclusive.
    {"ping",
     ping_opts,
     ping_rel,
     {"ping", "-w", "wan1", "-c", "4", "host"},
     4 | 32,
     "c=4 w=wan1",
     "[host]"},
    {"ping", ping_opts, ping_rel, {"ping"}, usage, "", ""},
    {"ping", ping_opts, ping_rel, {"ping", "a", "b"}, usage, "", ""},
    {"ping", ping_opts, ping_rel, {"ping", "-q", "-v", "h"}, usage, "", ""},
    {"ping", ping_opts, ping_rel, {"ping", "-v", "-q", "h"}, usage, "", ""},
    {"ping", ping_opts, ping_rel, {"ping", "-qq", "h"}, 1, "", "[h]"},
    {"ping", ping_opts, ping_rel, {"ping", "-c"}, usage, "", ""},
    // "x-x": -x flips its bit each time.
    {"traceroute", tr_opts, "x-x:g::", {"traceroute", "-x", "-x", "h"}, 0, "", "[h]"},
    {"traceroute",
     tr_opts,
     "x-x:g::",
     {"traceroute", "-xxx", "-m", "9", "h"},
     128 | 1024,
     "m=9",
     "[h]"},
    {"wget",
     wget_opts,
     "=1",
     {"wget", "-c", "-P", "/var", "http://x/"},
     8192 | 128,
     "P=/var",
     "[http://x/]"},
    {"wget", wget_opts, "=1", {"wget"}, usage, "", ""},
    {"wget", wget_opts, "=1", {"wget", "a", "b"}, usage, "", ""},
    {"ftpget",
     "gsvu:p:r:l:P:B:A:b:e:m:c",
     "=1",
     {"ftpget", "-u", "me", "-p", "pw", "host"},
     8 | 16,
     "u=me p=pw",
     "[host]"},
};

// Parses one case: the usage exit, or the mask, stored arguments and operands.
void check_case(const getopt_case& c)
{
    if (c.mask == usage) {
        EXPECT_EXIT(parse(c.applet, c.options, c.relations, c.argv), testing::ExitedWithCode(1),
                    std::string("Usage: ") + c.applet + " ");
        return;
    }
    parse_result r = parse(c.applet, c.options, c.relations, c.argv);
    EXPECT_EQ(r.mask, c.mask);
    EXPECT_EQ(r.args, c.args);
    EXPECT_EQ(r.operands, c.operands);
}

class AppletOptions : public testing::TestWithParam<getopt_case> {};

TEST_P(AppletOptions, ParseAsTheApplet) { check_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Getopt32, AppletOptions, testing::ValuesIn(applet_cases));

// The relation language beyond what the applets use.
const getopt_case language_cases[] = {
    // Only 32 options get a bit; getopt accepts the 33rd, getopt32 refuses it.
    {"cat", "abcdefghijklmnopqrstuvwxyzABCDEF", nullptr, {"cat", "-F"}, 1u << 31, "", ""},
    {"cat", "abcdefghijklmnopqrstuvwxyzABCDEFG", nullptr, {"cat", "-G"}, usage, "", ""},
    // A leading '+' takes no bit and stops at the first operand.
    {"cat", "+ab", nullptr, {"cat", "-b", "x", "-a"}, 2, "", "[x][-a]"},
    {"cat", "ab", nullptr, {"cat", "-b", "x", "-a"}, 3, "", "[x]"},
    {"cat", "ab", nullptr, {"cat", "-a", "--", "-b"}, 1, "", "[-b]"},
    // "?N": at most N operands; "=N": exactly N; "?" alone has no effect.
    {"cat", "a", "?1", {"cat", "x"}, 0, "", "[x]"},
    {"cat", "a", "?1", {"cat", "x", "y"}, usage, "", ""},
    {"cat", "a", "=0", {"cat", "x"}, usage, "", ""},
    {"cat", "a", "?:a", {"cat", "-a"}, 1, "", ""},
    // Markers need no ':' after them.
    {"cat", "ab", "-1?2ab", {"cat", "-a", "x"}, 3, "", "[x]"},
    {"cat", "ab", "-1?2ab", {"cat", "-a"}, usage, "", ""},
    {"cat", "ab", "-1?2ab", {"cat", "x", "y", "z"}, usage, "", ""},
    // "a" and "b" alone: at least one of them.
    {"cat", "abc", "a:b", {"cat", "-c"}, usage, "", ""},
    {"cat", "abc", "a:b", {"cat", "-cb"}, 6, "", ""},
    // "a?bc": -a needs -b or -c by the end.
    {"cat", "abc", "a?bc", {"cat", "-a"}, usage, "", ""},
    {"cat", "abc", "a?bc", {"cat", "-a", "-c"}, 5, "", ""},
    {"cat", "abc", "a?bc", {"cat", "-b"}, 2, "", ""},
    // "a-b" clears b; "a--b" refuses -a once b is set, not the other way.
    {"cat", "ab", "a-b", {"cat", "-b", "-a"}, 1, "", ""},
    {"cat", "ab", "a--b", {"cat", "-b", "-a"}, usage, "", ""},
    {"cat", "ab", "a--b", {"cat", "-a", "-b"}, 3, "", ""},
    // "a--a": -a at most once; "a---b": the third dash is back to clearing.
    {"cat", "a", "a--a", {"cat", "-a"}, 1, "", ""},
    {"cat", "a", "a--a", {"cat", "-aa"}, usage, "", ""},
    {"cat", "ab", "a---b", {"cat", "-b", "-a"}, 1, "", ""},
    // "b-": b is set from the start and may not be given.
    {"cat", "ab", "b-", {"cat", "-a"}, 3, "", ""},
    {"cat", "ab", "b-", {"cat"}, 2, "", ""},
    {"cat", "ab", "b-:a", {"cat", "-b"}, usage, "", ""},
    // A relation naming a character that is no option touches no bit.
    {"cat", "ab", "az:z:zb", {"cat", "-a"}, 1, "", ""},
    // "--": the first argument is options even without its dash.
    {"cat", "xvf:", "--", {"cat", "xvf", "file", "rest"}, 7, "f=file", "[rest]"},
    {"cat", "xvf:", "--", {"cat", "-v", "x"}, 2, "", "[x]"},
    {"cat", "xvf:", "--", {"cat", "q"}, usage, "", ""},
    // An empty argument is skipped by the all-operands walk.
    {"top", "d:n:b", "-", {"top", "", "b"}, 4, "", "[][]"},
};

class RelationLanguage : public testing::TestWithParam<getopt_case> {};

TEST_P(RelationLanguage, Parses) { check_case(GetParam()); }

INSTANTIATE_TEST_SUITE_P(Getopt32, RelationLanguage, testing::ValuesIn(language_cases));

std::vector<std::string> list_items(llist* l)
{
    std::vector<std::string> items;
    while (l) {
        items.push_back(l->item);
        llist* next = l->next;
        free(l);
        l = next;
    }
    return items;
}

TEST(Getopt32, ListOptionCollectsInOrder)
{
    // traceroute's "g::": every -g adds a gateway, in command-line order.
    parse_setup setup{"traceroute", "x-x:g::"};
    arg_vector av{{"traceroute", "-g", "a", "-x", "-gb", "-g", "c", "host"}};
    char* sinks[10] = {};
    llist* gateways = nullptr;
    uint32_t mask = getopt32(av.argv(), tr_opts, &sinks[0], &sinks[1], &sinks[2], &sinks[3],
                             &sinks[4], &sinks[5], &sinks[6], &sinks[7], &sinks[8], &gateways);
    EXPECT_EQ(mask, (1u << 18) | (1u << 7));
    EXPECT_EQ(list_items(gateways), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(operands_of(av), "[host]");
}

TEST(Getopt32, CountersTakeTheirPointersInRelationOrder)
{
    struct {
        const char* relations;
        std::vector<const char*> argv;
        uint32_t mask;
        int first, second;
    } cases[] = {
        {"vv:qq", {"p", "-vvq", "-v"}, 3, 3, 1},
        {"qq:vv", {"p", "-vvq", "-v"}, 3, 1, 3},
        // The rest of a counter group is a list: here -v also sets q.
        {"vvq:qq", {"p", "-v", "-v"}, 3, 2, 0},
        // A counter for a character that is no option still takes its slot.
        {"zz:vv", {"p", "-v"}, 1, 0, 1},
    };
    for (const auto& c : cases) {
        parse_setup setup{"cat", c.relations};
        arg_vector av{c.argv};
        int first = 0, second = 0;
        EXPECT_EQ(getopt32(av.argv(), "vq", &first, &second), c.mask) << c.relations;
        EXPECT_EQ(first, c.first) << c.relations;
        EXPECT_EQ(second, c.second) << c.relations;
    }
}

TEST(Getopt32, CountersFollowTheArgumentSinks)
{
    parse_setup setup{"cat", "vv"};
    arg_vector av{{"p", "-v", "-o", "out", "-vv", "x"}};
    char* out = nullptr;
    int verbose = 0;
    EXPECT_EQ(getopt32(av.argv(), "o:v", &out, &verbose), 3u);
    EXPECT_STREQ(out, "out");
    EXPECT_EQ(verbose, 3);
    EXPECT_EQ(operands_of(av), "[x]");
}

TEST(Getopt32, SecondCallInOneProcessStartsAfresh)
{
    // The shell's kill built-in parses again in the same process: a '+' of
    // the earlier option string must not keep option scanning in order.
    parse_setup setup{"cat", nullptr};
    arg_vector first{{"p", "-a", "x", "-b"}};
    EXPECT_EQ(getopt32(first.argv(), "+ab"), 1u);
    EXPECT_EQ(operands_of(first), "[x][-b]");
    arg_vector second{{"p", "x", "-b"}};
    EXPECT_EQ(getopt32(second.argv(), "ab"), 2u);
    EXPECT_EQ(operands_of(second), "[x]");
    arg_vector third{{"p", "x", "-b"}};
    EXPECT_EQ(getopt32(third.argv(), "+ab"), 0u);
    EXPECT_EQ(operands_of(third), "[x][-b]");
}

TEST(Getopt32, EmptyVector)
{
    parse_setup setup{"cat", nullptr};
    char* argv[] = {nullptr};
    EXPECT_EQ(getopt32(argv, "ab"), 0u);
    EXPECT_TRUE(kx::operands(0, argv).empty());
}

} // namespace
