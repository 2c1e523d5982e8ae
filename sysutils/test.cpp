// The test applet, also started as [ and [[: evaluates a condition and reports it by exit status.
#include "core/libkx.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

namespace {
// The outcome of one part of the expression: true, false, or a syntax error
// that has already been reported (no value).
using verdict = std::optional<bool>;

// One evaluation. The argument vector is ended by a null pointer.
struct test_state {
    char** cursor;   // the next argument; null at the end
    int group_count; // supplementary groups fetched
    bool groups_fetched;
    gid_t* groups; // fetched once, on first need
    int depth;     // open "(" groups

    ~test_state() { free(groups); }
};

bool has_access(test_state& st, const struct stat& sb, mode_t want);

// What an operator looks at; the first four take one operand, the others two.
enum class op_kind : uint8_t {
    text,         // the operand's text
    terminal,     // the operand as a descriptor number
    file,         // stat of the operand (false when it fails)
    link,         // lstat of the operand (false when it fails)
    text_order,   // strcmp of the two
    number_order, // the two as numbers, compared
    files,        // stat of both (false when either fails)
};

constexpr bool is_unary(op_kind k)
{
    return k == op_kind::text || k == op_kind::terminal || k == op_kind::file || k == op_kind::link;
}

struct test_op {
    std::string_view text;
    op_kind kind;
    // The predicate, by kind: text; terminal; file and link; text_order and
    // number_order (given the sign of the comparison); files.
    union {
        bool (*of_text)(const char*);
        bool (*of_number)(kx::long_t);
        bool (*of_file)(test_state&, const struct stat&);
        bool (*of_order)(int);
        bool (*of_files)(const struct stat&, const struct stat&);
    } test;
};

bool later(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

// Short names for the predicates' parameters in the table below.
using st_t = test_state;
using sb_t = const struct stat;

// Looked up in this order by exact comparison; -h and -L are the same test.
constexpr test_op test_ops[] = {
    {"-r", op_kind::file, {.of_file = [](st_t& st, sb_t& sb) { return has_access(st, sb, 4); }}},
    {"-w", op_kind::file, {.of_file = [](st_t& st, sb_t& sb) { return has_access(st, sb, 2); }}},
    {"-x", op_kind::file, {.of_file = [](st_t& st, sb_t& sb) { return has_access(st, sb, 1); }}},
    {"-e", op_kind::file, {.of_file = [](st_t&, sb_t&) { return true; }}},
    {"-f", op_kind::file, {.of_file = [](st_t&, sb_t& sb) { return S_ISREG(sb.st_mode); }}},
    {"-d", op_kind::file, {.of_file = [](st_t&, sb_t& sb) { return S_ISDIR(sb.st_mode); }}},
    {"-c", op_kind::file, {.of_file = [](st_t&, sb_t& sb) { return S_ISCHR(sb.st_mode); }}},
    {"-b", op_kind::file, {.of_file = [](st_t&, sb_t& sb) { return S_ISBLK(sb.st_mode); }}},
    {"-p", op_kind::file, {.of_file = [](st_t&, sb_t& sb) { return S_ISFIFO(sb.st_mode); }}},
    {"-u", op_kind::file, {.of_file = [](st_t&, sb_t& sb) { return (sb.st_mode & S_ISUID) != 0; }}},
    {"-g", op_kind::file, {.of_file = [](st_t&, sb_t& sb) { return (sb.st_mode & S_ISGID) != 0; }}},
    {"-k", op_kind::file, {.of_file = [](st_t&, sb_t& sb) { return (sb.st_mode & S_ISVTX) != 0; }}},
    {"-s", op_kind::file, {.of_file = [](st_t&, sb_t& sb) { return sb.st_size > 0; }}},
    {"-t", op_kind::terminal, {.of_number = [](kx::long_t fd) { return isatty(int(fd)) == 1; }}},
    {"-z", op_kind::text, {.of_text = [](const char* s) { return *s == '\0'; }}},
    {"-n", op_kind::text, {.of_text = [](const char* s) { return *s != '\0'; }}},
    {"-h", op_kind::link, {.of_file = [](st_t&, sb_t& sb) { return S_ISLNK(sb.st_mode); }}},
    {"-O", op_kind::file, {.of_file = [](st_t&, sb_t& sb) { return sb.st_uid == geteuid(); }}},
    {"-G", op_kind::file, {.of_file = [](st_t&, sb_t& sb) { return sb.st_gid == getegid(); }}},
    {"-L", op_kind::link, {.of_file = [](st_t&, sb_t& sb) { return S_ISLNK(sb.st_mode); }}},
    {"-S", op_kind::file, {.of_file = [](st_t&, sb_t& sb) { return S_ISSOCK(sb.st_mode); }}},
    {"=", op_kind::text_order, {.of_order = [](int c) { return c == 0; }}},
    {"==", op_kind::text_order, {.of_order = [](int c) { return c == 0; }}},
    {"!=", op_kind::text_order, {.of_order = [](int c) { return c != 0; }}},
    {"<", op_kind::text_order, {.of_order = [](int c) { return c < 0; }}},
    {">", op_kind::text_order, {.of_order = [](int c) { return c > 0; }}},
    {"-eq", op_kind::number_order, {.of_order = [](int c) { return c == 0; }}},
    {"-ne", op_kind::number_order, {.of_order = [](int c) { return c != 0; }}},
    {"-ge", op_kind::number_order, {.of_order = [](int c) { return c >= 0; }}},
    {"-gt", op_kind::number_order, {.of_order = [](int c) { return c > 0; }}},
    {"-le", op_kind::number_order, {.of_order = [](int c) { return c <= 0; }}},
    {"-lt", op_kind::number_order, {.of_order = [](int c) { return c < 0; }}},
    {"-nt",
     op_kind::files,
     {.of_files = [](sb_t& a, sb_t& b) { return later(a.st_mtim, b.st_mtim); }}},
    {"-ot",
     op_kind::files,
     {.of_files = [](sb_t& a, sb_t& b) { return later(b.st_mtim, a.st_mtim); }}},
    {"-ef",
     op_kind::files,
     {.of_files = [](sb_t& a, sb_t& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }}},
};

// Deeper nesting of "(" is refused rather than letting the recursion run the
// stack out: an argument list can hold a few hundred thousand of them.
constexpr int max_paren_depth = 1024;

// The operator `text` names, or null (also for a null text).
const test_op* find_op(const char* text)
{
    if (!text)
        return nullptr;
    for (const test_op& op : test_ops)
        if (op.text == text)
            return &op;
    return nullptr;
}

// The binary operator `text` names, or null.
const test_op* find_binary_op(const char* text)
{
    const test_op* op = find_op(text);
    return op && !is_unary(op->kind) ? op : nullptr;
}

// Reports "TEXT: MESSAGE", or the message alone when there is no text.
verdict syntax_error(const char* text, const char* message)
{
    if (text)
        kx_error_msg("%s: %s", text, message);
    else
        kx_error_msg("%s", message);
    return std::nullopt;
}

// The number rule: decimal with optional leading blanks and sign, trailing
// blanks allowed; an empty operand is 0.
std::optional<kx::long_t> get_number(const char* text)
{
    char* end;
    errno = 0;
    kx::long_t v = kx::strtol32(text, &end, 10);
    if (errno == ERANGE) {
        syntax_error(text, "out of range");
        return std::nullopt;
    }
    if (*skip_whitespace(end)) {
        syntax_error(text, "bad number");
        return std::nullopt;
    }
    return v;
}

bool in_group(test_state& st, gid_t gid)
{
    if (gid == getgid() || gid == getegid())
        return true;
    if (!st.groups_fetched) {
        st.groups_fetched = true;
        int n = getgroups(0, nullptr);
        if (n > 0) {
            st.groups = static_cast<gid_t*>(xmalloc(size_t(n) * sizeof(gid_t)));
            n = getgroups(n, st.groups);
            st.group_count = n > 0 ? n : 0;
        }
    }
    for (int i = 0; i < st.group_count; ++i)
        if (st.groups[i] == gid)
            return true;
    return false;
}

// `want` is 4 (read), 2 (write) or 1 (execute), the bit of one triplet.
bool has_access(test_state& st, const struct stat& sb, mode_t want)
{
    uid_t euid = geteuid();
    if (euid == 0) {
        if (want != 1)
            return true;
        return (sb.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    }
    if (sb.st_uid == euid)
        return (sb.st_mode & (want << 6)) != 0;
    if (in_group(st, sb.st_gid))
        return (sb.st_mode & (want << 3)) != 0;
    return (sb.st_mode & want) != 0;
}

// Applies `op` to its operand (`left` alone for a unary operator). Numbers
// are read left first, so a bad left operand is the one reported.
verdict evaluate(test_state& st, const test_op& op, const char* left, const char* right)
{
    struct stat a, b;
    switch (op.kind) {
    case op_kind::text:
        return op.test.of_text(left);
    case op_kind::terminal: {
        std::optional<kx::long_t> fd = get_number(left);
        if (!fd)
            return std::nullopt;
        return op.test.of_number(*fd);
    }
    case op_kind::file:
        return stat(left, &a) == 0 && op.test.of_file(st, a);
    case op_kind::link:
        return lstat(left, &a) == 0 && op.test.of_file(st, a);
    case op_kind::text_order:
        return op.test.of_order(strcmp(left, right));
    case op_kind::number_order: {
        std::optional<kx::long_t> l = get_number(left);
        if (!l)
            return std::nullopt;
        std::optional<kx::long_t> r = get_number(right);
        if (!r)
            return std::nullopt;
        return op.test.of_order((*l > *r) - (*l < *r));
    }
    case op_kind::files:
        return stat(left, &a) == 0 && stat(right, &b) == 0 && op.test.of_files(a, b);
    }
    return false;
}

// The cursor is at the binary operator `op` that follows `left`.
verdict binary_operation(test_state& st, const test_op& op, const char* left)
{
    const char* op_text = *st.cursor++;
    const char* right = *st.cursor;
    if (!right)
        return syntax_error(op_text, "argument expected");
    ++st.cursor;
    return evaluate(st, op, left, right);
}

verdict or_expr(test_state& st);

verdict primary(test_state& st)
{
    // A run of "!" is counted rather than recursed into.
    bool negate = false;
    while (*st.cursor && strcmp(*st.cursor, "!") == 0) {
        negate = !negate;
        ++st.cursor;
    }
    const char* arg = *st.cursor;
    if (!arg)
        return syntax_error(nullptr, "argument expected");
    ++st.cursor;

    verdict v;
    const test_op* op = find_op(arg);
    if (strcmp(arg, "(") == 0) {
        if (++st.depth > max_paren_depth)
            return syntax_error(nullptr, "expression too deeply nested");
        v = or_expr(st);
        --st.depth;
        if (!v)
            return v;
        if (!*st.cursor || strcmp(*st.cursor, ")") != 0)
            return syntax_error(nullptr, "closing paren expected");
        ++st.cursor;
    } else if (op && is_unary(op->kind)) {
        const char* operand = *st.cursor;
        if (!operand)
            return syntax_error(arg, "argument expected");
        ++st.cursor;
        v = evaluate(st, *op, operand, nullptr);
    } else if (const test_op* binary = find_binary_op(*st.cursor)) {
        v = binary_operation(st, *binary, arg);
    } else {
        v = *arg != '\0';
    }
    if (v && negate)
        v = !*v;
    return v;
}

// Both sides of -a and -o are always evaluated, left to right, so an error
// on the right is reported even when the left decides; chains are looped
// over (the operators are associative) so long lists need no deep stack.
verdict and_expr(test_state& st)
{
    verdict v = primary(st);
    while (v && *st.cursor && strcmp(*st.cursor, "-a") == 0) {
        ++st.cursor;
        verdict rhs = primary(st);
        if (!rhs)
            return rhs;
        v = *v && *rhs;
    }
    return v;
}

verdict or_expr(test_state& st)
{
    verdict v = and_expr(st);
    while (v && *st.cursor && strcmp(*st.cursor, "-o") == 0) {
        ++st.cursor;
        verdict rhs = and_expr(st);
        if (!rhs)
            return rhs;
        v = *v || *rhs;
    }
    return v;
}
} // namespace

int test_main(int argc, char** argv)
{
    const char* name = kx_basename(argv[0]);
    if (name[0] == '[') {
        const char* closing = name[1] ? "]]" : "]";
        if (argc < 2 || strcmp(argv[argc - 1], closing) != 0) {
            kx_error_msg("missing %s", closing);
            return 2;
        }
        argv[--argc] = nullptr;
    }

    test_state st{};
    char** args = argv + 1;
    int n = argc - 1;
    if (n == 0)
        return 1;

    // The short forms: a lone word, and a binary operation of three words,
    // each after an optional "!".
    bool negate = false;
    if (n >= 2 && strcmp(args[0], "!") == 0) {
        negate = true;
        ++args;
        --n;
    }
    verdict v;
    if (n == 1) {
        v = args[0][0] != '\0';
    } else if (const test_op* op = n == 3 ? find_binary_op(args[1]) : nullptr) {
        v = evaluate(st, *op, args[0], args[2]);
    } else {
        negate = false;
        st.cursor = argv + 1;
        v = or_expr(st);
        if (v && *st.cursor) {
            kx_error_msg("%s: unknown operand", *st.cursor);
            return 2;
        }
    }
    if (!v)
        return 2;
    return *v != negate ? 0 : 1;
}
