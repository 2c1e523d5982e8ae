// getopt32: the applets' option parser. The option string goes to the
// platform's getopt; the relation string in opt_complementary adds counters,
// lists, implied and excluded options and operand-count limits.
#include "core/libkx.h"

#include <cctype>
#include <cstring>

namespace {

enum : uint8_t { arg_none = 0, arg_required = 1, arg_optional = 2 };

struct opt_entry {
    unsigned char opt_char; // 0 in the closing entry
    uint8_t list_mode;      // arguments are collected in an llist
    uint8_t arg_kind;       // arg_none, arg_required or arg_optional
    uint32_t set_bits;
    uint32_t clear_bits;
    uint32_t conflict_bits;
    uint32_t needs_bits;
    void* arg_sink; // char** or, in list mode, llist**
    int* count_sink;
};

inline constexpr int max_options = 32;

struct parse_state {
    opt_entry table[max_options + 1]; // the options and the closing entry
    int count;                        // options in the table
    uint32_t mask;
    uint32_t required_any;
    int min_operands;
    int max_operands; // -1: no maximum
    bool first_arg_is_options;
    bool all_operands_are_options;
};

// The entry of `c`, or the closing entry when `c` is no option: relations
// that name an unknown character then land there and touch no bit.
opt_entry* find_entry(parse_state& st, unsigned char c)
{
    int i = 0;
    while (i < st.count && st.table[i].opt_char != c)
        ++i;
    return &st.table[i];
}

uint32_t own_bit(const parse_state& st, const opt_entry* e)
{
    int i = int(e - st.table);
    return i < st.count ? 1u << i : 0;
}

void build_table(parse_state& st, const char* option_string, va_list& args)
{
    const char* s = option_string;
    if (*s == '+' || *s == '-')
        ++s;
    while (*s && st.count < max_options) {
        if (*s == ':') {
            ++s;
            continue;
        }
        opt_entry& e = st.table[st.count];
        e.opt_char = static_cast<unsigned char>(*s);
        e.set_bits = 1u << st.count;
        ++st.count;
        ++s;
        if (*s == ':') {
            e.arg_kind = s[1] == ':' ? arg_optional : arg_required;
            e.arg_sink = va_arg(args, void*);
            while (*s == ':')
                ++s;
        }
    }
}

// The list of an option group, after its option character (and counter).
const char* read_relation_list(parse_state& st, opt_entry* e, const char* s)
{
    uint32_t* target = &e->set_bits;
    for (; *s && *s != ':'; ++s) {
        if (*s == '-') {
            bool second_dash = target == &e->clear_bits && s[-1] == '-';
            target = second_dash ? &e->conflict_bits : &e->clear_bits;
        } else if (*s == '?') {
            target = &e->needs_bits;
        } else {
            *target |= own_bit(st, find_entry(st, static_cast<unsigned char>(*s)));
        }
    }
    return s;
}

void read_relations(parse_state& st, const char* s, va_list& args)
{
    while (*s) {
        const char c = s[0];
        const bool digit = isdigit(static_cast<unsigned char>(s[1]));
        if (c == ':') {
            ++s;
        } else if (c == '-' && digit) {
            st.min_operands = s[1] - '0';
            s += 2;
        } else if (c == '-' && s[1] == '-') {
            st.first_arg_is_options = true;
            s += 2;
        } else if (c == '-') {
            st.all_operands_are_options = true;
            ++s;
        } else if (c == '=' && digit) {
            st.min_operands = st.max_operands = s[1] - '0';
            s += 2;
        } else if (c == '?') {
            if (digit)
                st.max_operands = s[1] - '0';
            s += digit ? 2 : 1;
        } else {
            opt_entry* e = find_entry(st, static_cast<unsigned char>(c));
            if (s[1] == ':' || s[1] == '\0') {
                if (s[1] == ':' && s[2] == ':') {
                    e->list_mode = 1; // "x::"
                    s += 3;
                } else {
                    st.required_any |= own_bit(st, e); // "x" alone
                    ++s;
                }
            } else if (s[1] == '-' && (s[2] == ':' || s[2] == '\0')) {
                // "x-": set from the start, and forbidden on the command line.
                st.mask |= own_bit(st, e);
                e->conflict_bits |= own_bit(st, e);
                s += 2;
            } else if (s[1] == c) {
                // "xx": a counter. The pointer is taken even for a character
                // that is no option, so that later counters keep their places.
                e->count_sink = va_arg(args, int*);
                s = read_relation_list(st, e, s + 2);
            } else {
                s = read_relation_list(st, e, s + 1);
            }
        }
    }
}

void process_option(parse_state& st, unsigned char c, char* arg)
{
    opt_entry* e = find_entry(st, c);
    if (e->opt_char == 0 || (st.mask & e->conflict_bits))
        kx_show_usage();
    const uint32_t flip = e->set_bits & e->clear_bits;
    st.mask &= ~(e->clear_bits & ~flip);
    st.mask |= e->set_bits & ~flip;
    st.mask ^= flip;
    if (e->count_sink)
        ++*e->count_sink;
    if (!e->arg_sink)
        return;
    if (e->list_mode) {
        // An optional argument left out adds nothing: a list holds texts.
        if (arg)
            llist_add_to_end(static_cast<llist**>(e->arg_sink), arg);
    } else {
        *static_cast<char**>(e->arg_sink) = arg;
    }
}

} // namespace

uint32_t getopt32(char** argv, const char* option_string, ...)
{
    parse_state st{};
    st.max_operands = -1;

    int argc = 0;
    while (argv[argc])
        ++argc;

    va_list args;
    va_start(args, option_string);
    build_table(st, option_string, args);
    if (opt_complementary)
        read_relations(st, opt_complementary, args);
    va_end(args);

    if (st.first_arg_is_options && argc > 1 && argv[1][0] != '-' && argv[1][0] != '\0')
        argv[1] = xasprintf("-%s", argv[1]);

    // 0 rather than 1: glibc then re-initialises its scanner completely (the
    // ordering mode of a leading '+', and the position inside a cluster such
    // as "-ab" that an earlier scan left unfinished). The shell's kill
    // built-in calls getopt32 again in the same process.
    optind = 0;
    int c;
    while ((c = getopt(argc, argv, option_string)) != -1)
        process_option(st, static_cast<unsigned char>(c), optarg);
    if (optind > argc)
        optind = argc;

    if (st.all_operands_are_options) {
        for (int i = optind; i < argc; ++i) {
            while (*argv[i]) {
                unsigned char ch = static_cast<unsigned char>(*argv[i]++);
                // An operand has no room for an option's argument: one that
                // needs it is as wrong here as "-d" without its value.
                const opt_entry* e = find_entry(st, ch);
                if (e->arg_kind == arg_required)
                    kx_show_usage();
                process_option(st, ch, nullptr);
            }
        }
    }

    for (int i = 0; i < st.count; ++i) {
        const opt_entry& e = st.table[i];
        if (e.needs_bits && (st.mask & (1u << i)) && !(st.mask & e.needs_bits))
            kx_show_usage();
    }
    if (st.required_any && !(st.mask & st.required_any))
        kx_show_usage();
    const int operands = argc - optind;
    if (operands < st.min_operands || (st.max_operands >= 0 && operands > st.max_operands))
        kx_show_usage();

    option_mask32 = st.mask;
    return st.mask;
}
