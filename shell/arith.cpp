// Integer arithmetic of $((...)) and let: an operator-precedence parser over
// 32-bit values that wrap like the gateway's long, with shell variables as
// operands (their values may be expressions themselves).
#include "shell/shell.h"

#include <cerrno>

namespace sh {

namespace {

using value_t = kx::long_t;
using uvalue_t = kx::ulong_t;

// The numbers carry no order of their own. An id is packed with its precedence by make_op, and the
// ids from op_uminus on have no text in the operator table: arith_evaluate puts them in when a
// sign or a double sign stands where an operand is expected.
enum op_id : int {
    op_lsh_assign = 1, op_rsh_assign, op_lsh, op_rsh, op_lor, op_land, op_ne, op_le, op_ge,
    op_eq, op_or_assign, op_and_assign, op_mul_assign, op_div_assign, op_rem_assign,
    op_add_assign, op_sub_assign, op_post_dec, op_xor_assign, op_post_inc, op_power, op_not,
    op_lt, op_gt, op_assign, op_bor, op_band, op_mul, op_div, op_rem, op_add, op_sub, op_bxor,
    op_bnot, op_comma, op_question, op_colon, op_rparen, op_lparen, op_uminus, op_uplus,
    op_pre_inc, op_pre_dec, op_number
};

// The precedence takes the low five bits, so it must stay within 0 to 31, and the id sits above
// it. For example "<<" has id 3 and precedence 12, which packs to 3 * 32 + 12 = 108; prec_of gives
// back 12 and id_of gives back 3.
constexpr int make_op(int id, int prec) { return id << 5 | prec; }
constexpr int prec_of(int op) { return op & 0x1f; }
constexpr int id_of(int op) { return op >> 5; }

struct op_text {
    const char* text;
    int op;
};

// Grouped by the first character, the longest first in each group.
constexpr op_text operators[] = {
    {"<<=", make_op(op_lsh_assign, 2)}, {"<<", make_op(op_lsh, 12)},
    {"<=", make_op(op_le, 11)},         {"<", make_op(op_lt, 11)},
    {">>=", make_op(op_rsh_assign, 2)}, {">>", make_op(op_rsh, 12)},
    {">=", make_op(op_ge, 11)},         {">", make_op(op_gt, 11)},
    {"||", make_op(op_lor, 5)},         {"|=", make_op(op_or_assign, 2)},
    {"|", make_op(op_bor, 7)},          {"&&", make_op(op_land, 6)},
    {"&=", make_op(op_and_assign, 2)},  {"&", make_op(op_band, 9)},
    {"!=", make_op(op_ne, 10)},         {"!", make_op(op_not, 16)},
    {"==", make_op(op_eq, 10)},         {"=", make_op(op_assign, 2)},
    {"*=", make_op(op_mul_assign, 3)},  {"**", make_op(op_power, 15)},
    {"*", make_op(op_mul, 14)},         {"/=", make_op(op_div_assign, 3)},
    {"/", make_op(op_div, 14)},         {"%=", make_op(op_rem_assign, 3)},
    {"%", make_op(op_rem, 14)},         {"+=", make_op(op_add_assign, 2)},
    {"++", make_op(op_post_inc, 19)},   {"+", make_op(op_add, 13)},
    {"-=", make_op(op_sub_assign, 2)},  {"--", make_op(op_post_dec, 19)},
    {"-", make_op(op_sub, 13)},         {"^=", make_op(op_xor_assign, 2)},
    {"^", make_op(op_bxor, 8)},         {"~", make_op(op_bnot, 16)},
    {",", make_op(op_comma, 1)},        {"?", make_op(op_question, 4)},
    {":", make_op(op_colon, 4)},        {")", make_op(op_rparen, 20)},
    {"(", make_op(op_lparen, 0)},
};
constexpr size_t operator_count = sizeof operators / sizeof operators[0];

// Where the group of each first character starts (operator_count: none).
struct operator_index {
    unsigned char start[128];
};
constexpr operator_index make_operator_index()
{
    // The table holds, for each ASCII character, the index of the first operator beginning with
    // it. The value operator_count doubles as the end mark, so it has to fit in an unsigned char.
    operator_index x{};
    for (unsigned char& v : x.start)
        v = operator_count;
    // Going from the last entry to the first lets the earliest entry of a group be written last
    // and win. For '<' that is index 0, "<<=", so the search starts at the longest text.
    for (size_t i = operator_count; i-- > 0;)
        x.start[static_cast<unsigned char>(operators[i].text[0])] = static_cast<unsigned char>(i);
    return x;
}
constexpr operator_index operator_start = make_operator_index();

// The operator at p, its length in *length; nullptr when there is none.
const op_text* match_operator(const char* p, size_t* length)
{
    unsigned char c = static_cast<unsigned char>(*p);
    if (c >= 128)
        return nullptr;
    // The scan stays inside one first-character group, which is why the groups must be contiguous.
    // With the longest first, "<<3" fails "<<=" at its third character, then matches "<<" with
    // length 2; were "<" listed earlier, it would be taken instead.
    for (size_t k = operator_start.start[c]; k < operator_count && operators[k].text[0] == char(c); k++) {
        const char* t = operators[k].text;
        size_t n = 1;
        while (t[n] && p[n] == t[n])
            n++;
        if (!t[n]) {
            *length = n;
            return &operators[k];
        }
    }
    return nullptr;
}

// A decimal number of fewer than ten digits at p, the common case, without
// a conversion call; false for anything else.
bool short_decimal(const char* p, const char** end, value_t* value)
{
    // A leading 0 is turned away so that zero, octal and hexadecimal numbers reach kx::strtol32,
    // which works out the base from the prefix.
    if (*p < '1' || *p > '9')
        return false;
    const char* e = p;
    while (*e >= '0' && *e <= '9')
        e++;
    // Nine digits give at most 999999999, which fits in 32 signed bits, so the loop below cannot
    // overflow.
    if (e - p >= 10)
        return false;
    value_t v = 0;
    for (const char* d = p; d < e; d++)
        v = v * 10 + (*d - '0');
    *end = e;
    *value = v;
    return true;
}

constexpr int uminus = make_op(op_uminus, 17);
constexpr int uplus = make_op(op_uplus, 17);
constexpr int pre_inc = make_op(op_pre_inc, 18);
constexpr int pre_dec = make_op(op_pre_dec, 18);
constexpr int number_token = make_op(op_number, 20);
constexpr int lparen = make_op(op_lparen, 0);
constexpr int rparen = make_op(op_rparen, 20);

// A variable operand names its text in the expression, which outlives the
// evaluation.
struct operand {
    value_t value;
    const char* name;
    size_t name_length; // 0 once the value is known
    value_t second;
    bool has_second;
    bool named() const { return name_length != 0; }
    void forget_name() { name_length = 0; }
};

// A stack that lives in the frame until it outgrows it.
template <class T, size_t N>
struct small_stack {
    T local[N];
    std::vector<T> heap;
    T* items = local;
    size_t count = 0;
    size_t capacity = N;
    small_stack() = default;
    small_stack(const small_stack&) = delete;
    small_stack& operator=(const small_stack&) = delete;
    bool empty() const { return count == 0; }
    size_t size() const { return count; }
    T& back() { return items[count - 1]; }
    void pop_back() { count--; }
    void push_back(const T& v)
    {
        if (count == capacity) {
            heap.resize(capacity * 2);
            // The copy is needed on the first overflow alone, since later a resize of the vector
            // keeps its elements. The resize may move the storage, so items is taken again from
            // heap each time.
            if (items == local)
                std::copy(local, local + count, heap.begin());
            items = heap.data();
            capacity = heap.size();
        }
        items[count++] = v;
    }
};
using operand_stack = small_stack<operand, 8>;

// A name of the expression as a C string, in the frame when it is short.
struct name_text {
    char local[32];
    std::string heap;
    const char* text;
    explicit name_text(const operand& o)
    {
        if (o.name_length < sizeof local) {
            memcpy(local, o.name, o.name_length);
            local[o.name_length] = '\0';
            text = local;
        } else {
            heap.assign(o.name, o.name_length);
            text = heap.c_str();
        }
    }
};

// One link for each variable whose value is being evaluated as an expression. The links live in
// the frames of nested fetch calls, so each must be unhooked before its fetch returns.
struct recursion_link {
    const recursion_link* prev;
    const char* name;
};

const recursion_link* recursion_chain;
int recursion_depth;

// These are the assignments (2 and 3), the conditional (4) and the power operator (15). An equal
// operator on the stack waits instead of being applied, so 2 ** 3 ** 2 is 2 ** 9 = 512.
bool right_associative(int prec) { return prec == 2 || prec == 3 || prec == 4 || prec == 15; }
// Multiply, divide and remainder assignments rank with the other assignments when compared. In a
// *= b = 2 both sides count as 2, and the right one is therefore done first.
int compare_prec(int prec) { return prec == 3 ? 2 : prec; }

value_t wrap(uvalue_t u) { return static_cast<value_t>(u); }

// Turns a named operand into a known value and drops the name; an operand already known is left as
// it is. An unset variable counts as 0. The result is 0 or a negative error code, the same codes
// that arith_expand turns into messages.
int fetch(operand& o)
{
    if (!o.named())
        return 0;
    name_text nt(o);
    const char* name = nt.text;
    const char* text = lookup_variable(name);
    o.forget_name();
    if (!text) {
        o.value = 0;
        return 0;
    }
    // A plain decimal value needs no evaluation of its own.
    const char* d = text + (*text == '-');
    if (*d >= '1' && *d <= '9') {
        const char* e = d;
        while (*e >= '0' && *e <= '9')
            e++;
        // The whole text must be digits, fewer than ten of them, for the shortcut to hold. Values
        // such as "0", "010" or "1+2" go on to the full evaluation below.
        if (!*e && e - d < 10) {
            value_t v = 0;
            while (d < e)
                v = v * 10 + (*d++ - '0');
            o.value = *text == '-' ? -v : v;
            return 0;
        }
    }
    // A name already on the chain means that the value refers back to itself. With x holding "x",
    // the outer fetch links x and evaluates "x", whose own fetch finds the link and returns -5.
    for (const recursion_link* l = recursion_chain; l; l = l->prev)
        if (strcmp(l->name, name) == 0)
            return -5;
    // A chain of distinct names has no loop to find, so the depth is bounded as well to limit the
    // use of the stack.
    if (recursion_depth > 200)
        return -5;
    recursion_link link{recursion_chain, name};
    recursion_chain = &link;
    recursion_depth++;
    int err = 0;
    // The nested expression may assign variables, this one included, so it is evaluated from a
    // copy and not from the text that lookup_variable returned. Operand names also point into that
    // copy, which lasts until the call is over.
    std::string copy = text;
    o.value = arith_evaluate(copy.c_str(), &err);
    recursion_depth--;
    recursion_chain = link.prev;
    return err;
}

// Writes the value as decimal text to the variable that the operand names. A literal or a computed
// result has no name, so 5 = 3 ends here with -1.
int store(operand& o, value_t v)
{
    if (!o.named())
        return -1;
    char buf[24];
    buf[format_number(buf, long(v))] = '\0';
    name_text nt(o);
    set_variable(nt.text, buf, 0);
    return 0;
}

// Squares the base once for each bit of the exponent and multiplies in the squares whose bit is
// set, in unsigned arithmetic so that overflow wraps. For 3 ** 5 the bits are 101: 3 times 81
// gives 243. The exponent must not be negative; apply checks that before the call.
value_t power(value_t base, value_t exp)
{
    uvalue_t result = 1;
    uvalue_t b = uvalue_t(base);
    uvalue_t e = uvalue_t(exp);
    while (e) {
        if (e & 1)
            result *= b;
        b *= b;
        e >>= 1;
    }
    return wrap(result);
}

// Applies one operator to the top of the stack and leaves the result in place of its operands. It
// returns 0, -1 for a malformed expression, -2 for division by zero, -3 for a negative exponent,
// or -5 passed on from fetch.
int apply(int op, operand_stack& stack)
{
    if (stack.empty())
        return -1;
    int id = id_of(op);
    int prec = prec_of(op);
    // Precedence 16 and above means a single operand, and this holds for the postfix forms too.
    if (prec >= 16) {
        operand& o = stack.back();
        if (o.has_second)
            return -1;
        // The name is saved because fetch clears it, and the increments need it again to write the
        // new value back.
        size_t name_length = o.name_length;
        if (int err = fetch(o))
            return err;
        value_t v = o.value;
        value_t r = v;
        switch (id) {
        case op_uminus: r = wrap(0u - uvalue_t(v)); break;
        case op_uplus: r = v; break;
        case op_not: r = !v; break;
        case op_bnot: r = ~v; break;
        case op_pre_inc: case op_post_inc: r = wrap(uvalue_t(v) + 1u); break;
        case op_pre_dec: case op_post_dec: r = wrap(uvalue_t(v) - 1u); break;
        default: return -1;
        }
        if (id == op_pre_inc || id == op_post_inc || id == op_pre_dec || id == op_post_dec) {
            o.name_length = name_length;
            if (int err = store(o, r))
                return err;
            o.forget_name();
            // The variable now holds the new value, but a postfix form yields the one read before:
            // with x at 4, x++ stores 5 and gives 4.
            if (id == op_post_inc || id == op_post_dec)
                r = v;
        }
        o.value = r;
        return 0;
    }
    if (stack.size() < 2)
        return -1;
    // The right operand is copied out before the pop; the left one is changed in place and becomes
    // the result. Variables are read here, when the operator is applied, and not when their names
    // were parsed.
    operand right = stack.back();
    stack.pop_back();
    operand& left = stack.back();
    if (id == op_question) {
        if (!right.has_second)
            return -1;
    } else if (right.has_second) {
        return -1;
    }
    if (int err = fetch(right))
        return err;
    size_t left_name = left.name_length;
    // A plain assignment does not read its target, so x = 3 works even if the old text of x is no
    // valid expression. The compound assignments do need the old value.
    if (id != op_assign) {
        if (int err = fetch(left))
            return err;
    }
    if (left.has_second && id != op_colon)
        return -1;
    value_t a = left.value;
    value_t b = right.value;
    uvalue_t ua = uvalue_t(a), ub = uvalue_t(b);
    value_t r = 0;
    switch (id) {
    case op_bor: case op_or_assign: r = a | b; break;
    case op_band: case op_and_assign: r = a & b; break;
    case op_bxor: case op_xor_assign: r = a ^ b; break;
    case op_lor: r = a || b; break;
    case op_land: r = a && b; break;
    case op_eq: r = a == b; break;
    case op_ne: r = a != b; break;
    case op_lt: r = a < b; break;
    case op_le: r = a <= b; break;
    case op_gt: r = a > b; break;
    case op_ge: r = a >= b; break;
    // The shift count is taken modulo 32, which keeps it within the width of the value: 1 << 33
    // gives 2.
    case op_lsh: case op_lsh_assign: r = wrap(ua << (ub & 31)); break;
    case op_rsh: case op_rsh_assign: r = a >> (ub & 31); break;
    case op_mul: case op_mul_assign: r = wrap(ua * ub); break;
    case op_add: case op_add_assign: r = wrap(ua + ub); break;
    case op_sub: case op_sub_assign: r = wrap(ua - ub); break;
    case op_assign: case op_comma: r = b; break;
    case op_colon:
        // The condition must still lie below the left side of the colon; without it there is no
        // question mark to use the pair.
        if (stack.size() < 2)
            return -1;
        // The value was fetched; keep it known.
        left.forget_name();
        left.value = a;
        left.second = b;
        left.has_second = true;
        return 0;
    // The left operand is the condition and the right one the pair made by the colon. For 1 ? 2 :
    // 3 the pair is value 2 and second 3, and the result is 2.
    case op_question: r = a ? b : right.second; break;
    case op_power:
        if (b < 0)
            return -3;
        r = power(a, b);
        break;
    case op_div: case op_div_assign: case op_rem: case op_rem_assign:
        if (b == 0)
            return -2;
        // Dividing the lowest 32-bit value by -1 overflows and can trap on some processors. An
        // unsigned negation wraps instead, and the remainder is 0 for any dividend.
        if (b == -1)
            r = (id == op_div || id == op_div_assign) ? wrap(0u - ua) : 0;
        else
            r = (id == op_div || id == op_div_assign) ? a / b : a % b;
        break;
    default:
        return -1;
    }
    // Precedences 2 and 3 belong to the assignments alone. The name dropped by fetch is put back
    // so that store can find the variable.
    if (prec == 2 || prec == 3) {
        left.name_length = left_name;
        if (int err = store(left, r))
            return err;
    }
    // The result is a plain value with no name, so it cannot be assigned to: (x = 1) = 2 is
    // refused by store.
    left.forget_name();
    left.has_second = false;
    left.value = r;
    return 0;
}

bool is_name_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

} // namespace

// Writes the digits from the end of a scratch buffer backwards and copies them to buf without a
// terminator; the return value is the length, and the caller adds the terminator if it needs one.
size_t format_number(char* buf, long v)
{
    char digits[24];
    char* d = digits + sizeof digits;
    // Negating in unsigned arithmetic also covers the lowest long, whose positive counterpart does
    // not fit in a long.
    unsigned long u = v < 0 ? 0ul - static_cast<unsigned long>(v) : static_cast<unsigned long>(v);
    do {
        *--d = char('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0)
        *--d = '-';
    size_t n = size_t(digits + sizeof digits - d);
    memcpy(buf, d, n);
    return n;
}

// Keeps two stacks, values and waiting operators, and applies an operator once one that binds no
// tighter arrives. For 2 + 3 * 4 the "*" outranks the waiting "+" and is stacked above it, so the
// end applies 3 * 4 first and then 2 + 12. On failure the error code is stored and 0 returned.
value_t arith_evaluate(const char* expression, int* error)
{
    operand_stack stack;
    small_stack<int, 16> ops;
    // The expression is treated as if it stood in parentheses: this one opens it, and the end of
    // the text supplies the closing one, which applies everything still waiting.
    ops.push_back(lparen);
    // The previous token decides whether a sign is unary or binary and whether an operand may
    // follow. Starting as if after "(" lets an expression begin with a sign.
    int prev = lparen;
    bool any_token = false;
    bool closed = false;
    const char* p = expression;
    *error = 0;
    for (;;) {
        int op;
        char c = *p;
        if (!c || closed) {
            // An empty or blank expression is 0 and no error, which also covers a variable set to
            // the empty string.
            if (!any_token)
                return 0;
            if (closed) {
                // A complete expression leaves one value and no operator. In "(1" the supplied
                // parenthesis closes the inner one, the implied one stays on the stack, and the
                // expression is refused.
                if (stack.size() != 1 || !ops.empty()) {
                    *error = -1;
                    return 0;
                }
                // An expression that is just a variable name meets no operator, so its value is
                // read here.
                if (int err = fetch(stack.back())) {
                    *error = err;
                    return 0;
                }
                if (stack.back().has_second) {
                    *error = -1;
                    return 0;
                }
                return stack.back().value;
            }
            op = rparen;
            closed = true;
            goto handle_operator;
        }
        if (c == ' ' || c == '\t' || c == '\n') {
            p++;
            continue;
        }
        any_token = true;
        if (is_name_start(c) || (c >= '0' && c <= '9')) {
            // Two operands in a row, such as "1 2" or "x++ y", have no operator between them. The
            // postfix forms are tested by themselves because prev still holds them at this point.
            if (prev == number_token || prev == make_op(op_post_inc, 19) ||
                prev == make_op(op_post_dec, 19)) {
                *error = -1;
                return 0;
            }
            operand o{0, nullptr, 0, 0, false};
            if (is_name_start(c)) {
                const char* s = p;
                while (is_name_char(*p))
                    p++;
                o.name = s;
                o.name_length = size_t(p - s);
            } else if (!short_decimal(p, &p, &o.value)) {
                char* end;
                // A conversion may change errno, so the caller's value is put back.
                int saved = errno;
                o.value = kx::strtol32(p, &end, 0);
                errno = saved;
                p = end;
            }
            stack.push_back(o);
            prev = number_token;
            continue;
        }
        {
            size_t n = 0;
            const op_text* match = match_operator(p, &n);
            if (!match) {
                *error = -1;
                return 0;
            }
            p += n;
            op = match->op;
        }
        // An operand with its postfix operator is a complete operand, so in x++ + 1 the last plus
        // is binary.
        if (prev == make_op(op_post_inc, 19) || prev == make_op(op_post_dec, 19))
            prev = number_token;
        // With no operand before it, a plus or minus becomes a sign and a double one becomes a
        // prefix operator. After an operand, "(", "!" and "~" have nothing to join them to it and
        // are refused.
        if (prev != number_token) {
            switch (id_of(op)) {
            case op_add: op = uplus; break;
            case op_sub: op = uminus; break;
            case op_post_inc: op = pre_inc; break;
            case op_post_dec: op = pre_dec; break;
            default: break;
            }
        } else if (op == lparen || prec_of(op) == 16) {
            *error = -1;
            return 0;
        }
    handle_operator:
        if (prev == make_op(op_post_inc, 19) || prev == make_op(op_post_dec, 19))
            prev = number_token;
        // Operators of precedence 16 and above, and "(", skip this part and are stacked at once,
        // as their operand is still to come or, for a postfix form, is already on the stack.
        if ((prec_of(op) >= 1 && prec_of(op) <= 15) || op == rparen) {
            if (prev != number_token) {
                *error = -1;
                return 0;
            }
            bool done = false;
            while (!ops.empty()) {
                int top = ops.back();
                if (op == rparen) {
                    if (top == lparen) {
                        // The whole group now counts as one operand, so a binary operator may
                        // follow it.
                        ops.pop_back();
                        prev = number_token;
                        done = true;
                        break;
                    }
                } else if (id_of(op) == op_colon && id_of(top) == op_colon) {
                    // The colon of a conditional in the middle operand
                    // closes that conditional first: a ? b ? c : d : e.
                    ops.pop_back();
                    if (int err = apply(top, stack)) {
                        *error = err;
                        return 0;
                    }
                    if (ops.empty() || id_of(ops.back()) != op_question) {
                        *error = -1;
                        return 0;
                    }
                    top = ops.back();
                } else {
                    int tp = compare_prec(prec_of(top));
                    int np = compare_prec(prec_of(op));
                    // Equal precedence applies the waiting operator unless the group is
                    // right-associative: 8 - 3 - 2 becomes 5 - 2 = 3. A sign binds tighter than a
                    // power, so -2 ** 2 is 4. The opening parenthesis has precedence 0 and stops
                    // the loop.
                    if (tp < np || (tp == np && right_associative(np)))
                        break;
                }
                ops.pop_back();
                if (int err = apply(top, stack)) {
                    *error = err;
                    return 0;
                }
            }
            if (op == rparen) {
                if (!done) {
                    *error = -1;
                    return 0;
                }
                // The text itself closed the implied parenthesis, as in "1)".
                if (ops.empty() && !closed) {
                    *error = -1;
                    return 0;
                }
                // A closing parenthesis is not stacked. After the one supplied at the end, the
                // loop comes round with closed set and returns the result above.
                continue;
            }
        }
        ops.push_back(op);
        prev = op;
    }
}

// Evaluates one expression and turns an error code into a shell error. The calls in the error
// cases are relied on not to return; there is no break between them.
value_t arith_expand(const char* expression)
{
    int err;
    value_t v;
    {
        critical_section cs;
        v = arith_evaluate(expression, &err);
    }
    switch (err) {
    case 0:
        return v;
    case -3:
        shell_error("exponent less than 0");
    case -2:
        shell_error("divide by zero");
    case -5:
        shell_error("expression recursion loop detected");
    default:
        syntax_error(expression);
    }
}

// Evaluates each argument as an expression of its own, and the last one sets the status. That
// status is reversed: let "5-5" gives 0 and so returns 1, while a nonzero value returns 0.
int let_builtin(int, char**)
{
    char** ap = argument_pointer;
    if (!*ap)
        shell_error("expression expected");
    value_t v = 0;
    for (; *ap; ap++)
        v = arith_expand(*ap);
    return v == 0;
}

} // namespace sh
