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

enum class op_kind : uint8_t { unary, binary, negation, andor, paren };

enum class unary_test : uint8_t {
    readable, writable, executable, exists, regular, directory, char_device, block_device,
    fifo, setuid, setgid, sticky, nonempty_file, terminal, empty_string, nonempty_string,
    symlink, owned_by_euid, group_is_egid, socket,
};

enum class binary_test : uint8_t {
    str_eq, str_ne, str_lt, str_gt, num_eq, num_ne, num_ge, num_gt, num_le, num_lt,
    newer, older, same_file,
};

struct test_op {
    std::string_view text;
    op_kind kind;
    uint8_t code; // a unary_test or binary_test, by kind; 0 for the others
};

constexpr test_op unary(std::string_view text, unary_test t) { return {text, op_kind::unary, uint8_t(t)}; }
constexpr test_op binary(std::string_view text, binary_test t) { return {text, op_kind::binary, uint8_t(t)}; }

// Looked up in this order by exact comparison; -h and -L are the same test.
constexpr test_op test_ops[] = {
    unary("-r", unary_test::readable),
    unary("-w", unary_test::writable),
    unary("-x", unary_test::executable),
    unary("-e", unary_test::exists),
    unary("-f", unary_test::regular),
    unary("-d", unary_test::directory),
    unary("-c", unary_test::char_device),
    unary("-b", unary_test::block_device),
    unary("-p", unary_test::fifo),
    unary("-u", unary_test::setuid),
    unary("-g", unary_test::setgid),
    unary("-k", unary_test::sticky),
    unary("-s", unary_test::nonempty_file),
    unary("-t", unary_test::terminal),
    unary("-z", unary_test::empty_string),
    unary("-n", unary_test::nonempty_string),
    unary("-h", unary_test::symlink),
    unary("-O", unary_test::owned_by_euid),
    unary("-G", unary_test::group_is_egid),
    unary("-L", unary_test::symlink),
    unary("-S", unary_test::socket),
    binary("=", binary_test::str_eq),
    binary("==", binary_test::str_eq),
    binary("!=", binary_test::str_ne),
    binary("<", binary_test::str_lt),
    binary(">", binary_test::str_gt),
    binary("-eq", binary_test::num_eq),
    binary("-ne", binary_test::num_ne),
    binary("-ge", binary_test::num_ge),
    binary("-gt", binary_test::num_gt),
    binary("-le", binary_test::num_le),
    binary("-lt", binary_test::num_lt),
    binary("-nt", binary_test::newer),
    binary("-ot", binary_test::older),
    binary("-ef", binary_test::same_file),
    {"!", op_kind::negation, 0},
    {"-a", op_kind::andor, 0},
    {"-o", op_kind::andor, 0},
    {"(", op_kind::paren, 0},
    {")", op_kind::paren, 0},
};

// Deeper nesting of "(" is refused rather than letting the recursion run the
// stack out: an argument list can hold a few hundred thousand of them.
constexpr int max_paren_depth = 1024;

// One evaluation. The argument vector is ended by a null pointer.
struct test_state {
    char** cursor;           // the next argument; null at the end
    const test_op* last_op;  // the entry the last lookup matched, or null
    int group_count;         // supplementary groups fetched
    bool groups_fetched;
    gid_t* groups;           // fetched once, on first need
    int depth;               // open "(" groups

    ~test_state() { free(groups); }
};

const test_op* find_op(test_state& st, const char* text)
{
    st.last_op = nullptr;
    if (!text)
        return nullptr;
    for (const test_op& op : test_ops)
        if (op.text == text) {
            st.last_op = &op;
            break;
        }
    return st.last_op;
}

bool is_binary_op(test_state& st, const char* text)
{
    const test_op* op = find_op(st, text);
    return op && op->kind == op_kind::binary;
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

verdict eval_unary(test_state& st, unary_test t, const char* operand)
{
    struct stat sb;
    switch (t) {
    case unary_test::empty_string:
        return *operand == '\0';
    case unary_test::nonempty_string:
        return *operand != '\0';
    case unary_test::terminal: {
        std::optional<kx::long_t> fd = get_number(operand);
        if (!fd)
            return std::nullopt;
        return isatty(int(*fd)) == 1;
    }
    case unary_test::symlink:
        return lstat(operand, &sb) == 0 && S_ISLNK(sb.st_mode);
    case unary_test::readable:
    case unary_test::writable:
    case unary_test::executable:
    case unary_test::exists:
    case unary_test::regular:
    case unary_test::directory:
    case unary_test::char_device:
    case unary_test::block_device:
    case unary_test::fifo:
    case unary_test::setuid:
    case unary_test::setgid:
    case unary_test::sticky:
    case unary_test::nonempty_file:
    case unary_test::owned_by_euid:
    case unary_test::group_is_egid:
    case unary_test::socket:
        break;
    }

    if (stat(operand, &sb) != 0)
        return false;
    switch (t) {
    case unary_test::readable:
        return has_access(st, sb, 4);
    case unary_test::writable:
        return has_access(st, sb, 2);
    case unary_test::executable:
        return has_access(st, sb, 1);
    case unary_test::exists:
        return true;
    case unary_test::regular:
        return S_ISREG(sb.st_mode);
    case unary_test::directory:
        return S_ISDIR(sb.st_mode);
    case unary_test::char_device:
        return S_ISCHR(sb.st_mode);
    case unary_test::block_device:
        return S_ISBLK(sb.st_mode);
    case unary_test::fifo:
        return S_ISFIFO(sb.st_mode);
    case unary_test::setuid:
        return (sb.st_mode & S_ISUID) != 0;
    case unary_test::setgid:
        return (sb.st_mode & S_ISGID) != 0;
    case unary_test::sticky:
        return (sb.st_mode & S_ISVTX) != 0;
    case unary_test::nonempty_file:
        return sb.st_size > 0;
    case unary_test::owned_by_euid:
        return sb.st_uid == geteuid();
    case unary_test::group_is_egid:
        return sb.st_gid == getegid();
    case unary_test::socket:
        return S_ISSOCK(sb.st_mode);
    case unary_test::empty_string:
    case unary_test::nonempty_string:
    case unary_test::terminal:
    case unary_test::symlink:
        break; // answered above
    }
    return false;
}

bool later(const struct timespec& a, const struct timespec& b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

verdict eval_binary(binary_test t, const char* left, const char* right)
{
    switch (t) {
    case binary_test::str_eq:
        return strcmp(left, right) == 0;
    case binary_test::str_ne:
        return strcmp(left, right) != 0;
    case binary_test::str_lt:
        return strcmp(left, right) < 0;
    case binary_test::str_gt:
        return strcmp(left, right) > 0;
    case binary_test::num_eq:
    case binary_test::num_ne:
    case binary_test::num_ge:
    case binary_test::num_gt:
    case binary_test::num_le:
    case binary_test::num_lt:
        break;
    case binary_test::newer:
    case binary_test::older:
    case binary_test::same_file: {
        struct stat a, b;
        if (stat(left, &a) != 0 || stat(right, &b) != 0)
            return false;
        if (t == binary_test::newer)
            return later(a.st_mtim, b.st_mtim);
        if (t == binary_test::older)
            return later(b.st_mtim, a.st_mtim);
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }
    }

    std::optional<kx::long_t> l = get_number(left);
    if (!l)
        return std::nullopt;
    std::optional<kx::long_t> r = get_number(right);
    if (!r)
        return std::nullopt;
    switch (t) {
    case binary_test::num_eq:
        return *l == *r;
    case binary_test::num_ne:
        return *l != *r;
    case binary_test::num_ge:
        return *l >= *r;
    case binary_test::num_gt:
        return *l > *r;
    case binary_test::num_le:
        return *l <= *r;
    case binary_test::num_lt:
        return *l < *r;
    case binary_test::str_eq:
    case binary_test::str_ne:
    case binary_test::str_lt:
    case binary_test::str_gt:
    case binary_test::newer:
    case binary_test::older:
    case binary_test::same_file:
        break; // answered above
    }
    return false;
}

// The cursor is at a binary operator that follows `left`.
verdict binary_operation(test_state& st, const char* left)
{
    const test_op* op = find_op(st, *st.cursor);
    const char* op_text = *st.cursor++;
    const char* right = *st.cursor;
    if (!right)
        return syntax_error(op_text, "argument expected");
    ++st.cursor;
    return eval_binary(binary_test(op->code), left, right);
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
    const test_op* op = find_op(st, arg);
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
    } else if (op && op->kind == op_kind::unary) {
        const char* operand = *st.cursor;
        if (!operand)
            return syntax_error(arg, "argument expected");
        ++st.cursor;
        v = eval_unary(st, unary_test(op->code), operand);
    } else if (is_binary_op(st, *st.cursor)) {
        v = binary_operation(st, arg);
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
}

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
    } else if (n == 3 && is_binary_op(st, args[1])) {
        v = eval_binary(binary_test(st.last_op->code), args[0], args[2]);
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
