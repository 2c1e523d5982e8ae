// Word expansion: tilde, parameters, command and arithmetic substitution,
// field splitting, pathname expansion and quote removal.
#include "shell/shell.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <fnmatch.h>
#include <pwd.h>

namespace sh {

// Expands one parsed word in two stages. argstr walks the marked-up text, appending literal text
// and results to one growing buffer and noting as regions which stretches may be split;
// split_fields and expand_meta then turn that buffer into fields and file names. Parameter
// operands recurse into argstr, so forms nest to any depth the stack allows. Command substitutions
// take their parsed trees from a shared cursor in text order, so a skipped operand must still
// advance it. Offsets into the buffer are kept in regions and arith_starts and must be dropped
// whenever the text behind them is cut or replaced.
int back_quote_status;
// Set to -1 while a substitution is started or an assigning, error or trimming operand is
// expanded, and then put back, so nested work does not see the outer value.
int here_document_fd = -1;

namespace {

// These four bits travel in the same int as the expand_ flags, so they must not overlap them. This
// one is set after the first = of an assignment, so that later ones no longer start a tilde
// prefix.
constexpr int after_first_equals = 0x40;
// Literal text of such an operand is recorded for splitting too: with x unset, ${x-a b} gives two
// fields.
constexpr int unquoted_operand = 0x80;
// In such an operand a leading tilde may arrive behind marker_escape, and argstr looks past that
// marker.
constexpr int quoted_operand = 0x100;
constexpr int trim_operand = 0x200; // the pattern of a trimming form

// A half-open stretch of expansion::out that may be split. With nul_only set, NUL bytes separate
// the fields there and IFS is ignored, as for a quoted @. Text outside the regions is never split
// but joins the field next to it.
struct region {
    size_t start;
    size_t end;
    bool nul_only;
    bool drop_empty = false; // unquoted $@ or $* with an empty IFS
};

// The regions of one word: a few in the frame, more on the heap.
struct region_list {
    // items points here until a fifth region arrives. A member-wise copy would point into the
    // other object's array, which is why copying is deleted.
    region local[4];
    std::vector<region> heap;
    region* items = local;
    size_t count = 0;
    region_list() = default;
    region_list(const region_list&) = delete;
    region_list& operator=(const region_list&) = delete;
    bool empty() const { return count == 0; }
    size_t size() const { return count; }
    region& back() { return items[count - 1]; }
    // Lowers only the count; a popped entry stays in heap until the next push_back cuts it off.
    void pop_back() { count--; }
    void resize(size_t n)
    {
        if (n < count)
            count = n;
        while (count < n)
            push_back({0, 0, false});
    }
    const region* begin() const { return items; }
    const region* end() const { return items + count; }
    void push_back(const region& r)
    {
        // The fifth push moves the four local entries to the heap. Setting items to nullptr makes
        // the test below take the heap branch, and from then on the list stays there.
        if (items == local && count == std::size(local)) {
            heap.assign(local, local + count);
            items = nullptr;
        }
        if (items != local) {
            // Removes entries that pop_back or resize left behind count, so the new one lands at
            // index count. items is fetched again because the vector may have moved.
            heap.resize(count);
            heap.push_back(r);
            items = heap.data();
            count++;
            return;
        }
        items[count++] = r;
    }
};

// State of one word's expansion. cursor points at the next command substitution not yet run or
// skipped; a null cursor means none are left.
struct expansion {
    std::string out;
    node_list* cursor;
    region_list regions;
    size_t floor = 0; // an operand's arithmetic never reaches before this
    // Where each open arithmetic expansion's marker went in out: values
    // copied in between may hold marker bytes of their own.
    std::vector<size_t> arith_starts;
};

// Expands an operand at the end of the output; what it does stays behind
// the output as it was.
const char* argstr(expansion& e, const char* p, int flags);
// Raises the floor to the current end of the output, so an arithmetic end marker in the operand
// cannot pair with a start the surrounding text opened. The old floor comes back afterwards, which
// lets operands nest.
const char* operand_argstr(expansion& e, const char* p, int flags)
{
    size_t saved = e.floor;
    e.floor = e.out.size();
    const char* r = argstr(e, p, flags);
    e.floor = saved;
    return r;
}

std::string tail_from(const std::string& s, size_t from)
{
    return from < s.size() ? s.substr(from) : std::string();
}

// With either flag, escape and quote markers stay in the output for a later step to interpret.
// Without them the output is plain text, and nothing must try to strip markers from it.
bool keeps_markers(int flags) { return flags & (expand_full | expand_case); }

// Empty stretches need no region, except for a quoted @: its region must exist even when empty, so
// that split_fields still yields a field for a single empty parameter.
void record(expansion& e, size_t start, size_t end, bool nul_only)
{
    if (end > start || nul_only)
        e.regions.push_back({start, end, nul_only});
}

// With an empty IFS nothing splits, yet unquoted $@ and $* still give
// one field per non-empty parameter.
bool fields_by_parameter(std::string_view name, bool quoted, int flags)
{
    // Needs IFS to be set and empty. An unset IFS gives a null ifs_value() and means the default
    // separators, so it does not count here.
    if (quoted || !(flags & expand_full) || (name != "@" && name != "*"))
        return false;
    const char* ifs = ifs_value();
    return ifs && !*ifs;
}

// Regions are appended in order of offset, so popping from the back until one starts before offset
// is enough. Call it when text from offset on is replaced, or split_fields would use stale
// positions.
void drop_regions_from(expansion& e, size_t offset)
{
    while (!e.regions.empty() && e.regions.back().start >= offset)
        e.regions.pop_back();
}

// Marker bytes and backslashes that occur in a value are escaped in any case, or later steps would
// take them for syntax. The pattern characters are escaped only when the value must be literal, so
// an unquoted * in a variable can still match files.
bool needs_escape(unsigned char c, bool quoted, bool sq_rules)
{
    if (is_marker(c) || c == '\\')
        return true;
    if (quoted || sq_rules) {
        switch (c) {
        case '!': case '*': case '-': case '/': case ':': case '=': case '?': case '[': case ']':
        case '~':
            return true;
        }
    }
    return false;
}

// Appends a value without its NUL bytes, escaping what needs it; plain runs
// go in one piece.
void append_value(expansion& e, const char* s, size_t n, bool quoted, int flags)
{
    bool keep = keeps_markers(flags);
    size_t run = 0;
    for (size_t i = 0; i < n; i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // Ordinary bytes just extend the run. For a quoted a*b with markers kept, the run "a" is
        // written at the star, then the escape and the star, and "b" follows after the loop.
        if (c && !(keep && needs_escape(c, quoted, false)))
            continue;
        e.out.append(s + run, i - run);
        run = i + 1;
        if (c) {
            e.out += char(marker_escape);
            e.out += char(c);
        }
    }
    e.out.append(s + run, n - run);
}

// The count comes from format_number and excludes any terminator. 24 bytes hold the longest 64-bit
// value, which takes 20 characters with its sign.
size_t append_number(expansion& e, long value)
{
    char buf[24];
    size_t n = format_number(buf, value);
    e.out.append(buf, n);
    return n;
}

const char* argstr(expansion& e, const char* p, int flags);

// Returns p itself when nothing was expanded, and the caller then copies the tilde as ordinary
// text. Otherwise the result points at the byte that ended the name: for ~bob/x the name is "bob"
// and the slash is returned unread.
const char* expand_tilde_prefix(expansion& e, const char* p, int flags)
{
    const char* start = p + 1;
    const char* q = start;
    for (; *q; q++) {
        unsigned char c = static_cast<unsigned char>(*q);
        if (c == '/' || c == marker_variable_end || ((flags & expand_assignment) && c == ':'))
            break;
        // Inside double quotes a pattern's slash comes escaped.
        if (c == marker_escape && (flags & trim_operand) && q[1] == '/')
            break;
        // A quote, escape or expansion inside the name turns tilde expansion off, so ~"bob" stays
        // as written.
        if (c == marker_escape || c == marker_quote || is_marker(c))
            return p;
    }
    std::string name(start, q);
    const char* home;
    if (name.empty()) {
        home = lookup_variable("HOME");
    } else {
        struct passwd* pw = getpwnam(name.c_str());
        home = pw ? pw->pw_dir : nullptr;
    }
    // An unknown user, or a HOME that is unset or empty, leaves the tilde in the word.
    if (!home || !*home)
        return p;
    // The directory is one field: tilde results are not split.
    bool keep = keeps_markers(flags);
    // In a double-quoted operand only quoted regions keep their escapes: the
    // directory becomes one, so that a pattern takes it literally.
    bool region = keep && (flags & trim_operand);
    if (region)
        e.out += char(marker_quote);
    for (const char* h = home; *h; h++) {
        unsigned char c = static_cast<unsigned char>(*h);
        if (keep && needs_escape(c, false, true))
            e.out += char(marker_escape);
        e.out += char(c);
    }
    if (region)
        e.out += char(marker_quote);
    return q;
}

// Skips an operand up to and past its matching end marker, moving the
// command-substitution cursor past the substitutions inside it.
const char* skip_operand(expansion& e, const char* p)
{
    int nest = 1;
    while (*p) {
        unsigned char c = static_cast<unsigned char>(*p++);
        if (c == marker_escape) {
            if (*p)
                p++;
        } else if (c == marker_variable) {
            // A plain $name carries no end marker, so only the other forms deepen the nesting. In
            // ${a-${b-c}d} the depth goes 1, 2, 1, 0, and the second end marker is the one that
            // returns.
            if ((static_cast<unsigned char>(*p) & vs_type) != vs_normal)
                nest++;
            // Steps over the type byte, which could otherwise be read as a marker.
            if (*p)
                p++;
        } else if (c == marker_variable_end) {
            if (--nest == 0)
                return p;
        } else if (c == marker_backquote || c == marker_backquote_quoted) {
            // Substitutions in a skipped operand are not run, but their trees still sit in the
            // list. Without this step the next substitution in the word would run the wrong
            // command.
            if (e.cursor)
                e.cursor = e.cursor->next;
        }
    }
    return p;
}

[[noreturn]] void raise_unset_parameter(std::string_view name, const char* message, int type)
{
    const char* tail = "";
    // An empty message counts as none, so ${x:?} reports "x: parameter not set or null" and ${x?}
    // leaves out the last two words.
    if (!message || !*message) {
        message = "parameter not set";
        if (type & vs_nul)
            tail = " or null";
    }
    shell_error("%.*s: %s%s", int(name.size()), name.data(), message, tail);
}

// The value of a parameter appended to the output (only measured for the
// forms that need no text); -1 when unset.
long parameter_value(expansion& e, std::string_view name, bool quoted, int flags, int form)
{
    // The + form puts the operand in place of the value, and the length form a number. For both,
    // the value is counted but not appended, so callers have nothing to remove.
    bool measure_only = form == vs_plus || form == vs_length;
    size_t before = e.out.size();
    char buf[32];
    const char* text = nullptr;
    unsigned char c0 = static_cast<unsigned char>(name[0]);
    if (name.size() == 1 && strchr("$?#!-@*", c0)) {
        switch (c0) {
        case '$':
            snprintf(buf, sizeof buf, "%ld", long(shell.root_pid));
            text = buf;
            break;
        case '?':
            snprintf(buf, sizeof buf, "%ld", long(exit_status));
            text = buf;
            break;
        case '#':
            snprintf(buf, sizeof buf, "%ld", long(params.count));
            text = buf;
            break;
        case '!':
            if (!last_background_pid)
                return -1;
            snprintf(buf, sizeof buf, "%ld", long(last_background_pid));
            text = buf;
            break;
        case '-': {
            std::string letters = option_letters_on();
            if (!measure_only)
                append_value(e, letters.data(), letters.size(), quoted, flags);
            return long(letters.size());
        }
        case '@':
        case '*': {
            // Without parameters $@ and $* count as unset, which is what makes ${@-x} use its
            // operand.
            if (params.count == 0)
                return -1;
            // NUL can serve as the separator because append_value drops NUL bytes from values, so
            // one in the output cannot have come from a parameter.
            bool nul_separated = (c0 == '@' && quoted && (flags & expand_full)) ||
                                 (form == vs_normal && fields_by_parameter(name, quoted, flags));
            const char* ifs = ifs_value();
            // The first IFS character joins the parameters, a space if IFS is unset. An empty IFS
            // gives a zero byte, which below means no separator at all.
            char sep = nul_separated ? '\0' : (ifs ? ifs[0] : ' ');
            long total = 0;
            for (int i = 0; i < params.count; i++) {
                const char* v = params.p[i];
                size_t n = strlen(v);
                total += long(n);
                if (!measure_only)
                    append_value(e, v, n, quoted, flags);
                if (i + 1 < params.count && (nul_separated || sep)) {
                    // Separators count towards the length: the parameters "ab" and "c" joined by a
                    // space measure 4.
                    total++;
                    if (!measure_only) {
                        if (nul_separated)
                            e.out += '\0';
                        else
                            append_value(e, &sep, 1, quoted, flags);
                    }
                }
            }
            return total;
        }
        }
    } else if (c0 >= '0' && c0 <= '9') {
        long n = 0;
        for (char c : name) {
            n = n * 10 + (c - '0');
            // Stops before the multiplication can overflow; so large a parameter number is
            // reported as unset.
            if (n > 1000000)
                return -1;
        }
        if (n == 0)
            text = shell.arg0 ? shell.arg0 : "";
        else if (n <= params.count)
            text = params.p[n - 1];
        else
            return -1;
    } else {
        std::string nm(name);
        text = lookup_variable(nm.c_str());
        if (!text)
            return -1;
    }
    // The length is that of the raw value. Escapes added by append_value are not counted, so the
    // length form gives the same number whether or not markers are kept.
    size_t len = strlen(text);
    if (!measure_only)
        append_value(e, text, len, quoted, flags);
    (void)before;
    return long(len);
}

// Removes escape markers from out[from..] in place (the bytes they quote stay).
std::string plain_text(const std::string& s, size_t from)
{
    std::string r;
    for (size_t i = from; i < s.size(); i++) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == marker_escape) {
            if (i + 1 < s.size())
                r += s[++i];
        } else if (c != marker_quote) {
            r += char(c);
        }
    }
    return r;
}

// The value without the part the pattern removes, or the value itself when
// nothing matches.
std::string trim_text(const std::string& value, const char* pattern, int form, bool keep)
{
    // Positions of the plain characters, so that an escaped byte and its
    // marker move together.
    std::string plain;
    // For the bytes a, escape, *, b the plain text is "a*b" and the offsets are 0, 1, 3 and 4, the
    // last being the end of value. Cutting before the star thus removes its marker as well.
    std::vector<size_t> at; // offset in value of each plain character
    for (size_t i = 0; i < value.size(); i++) {
        if (keep && static_cast<unsigned char>(value[i]) == marker_escape && i + 1 < value.size()) {
            at.push_back(i);
            plain += value[++i];
        } else {
            at.push_back(i);
            plain += value[i];
        }
    }
    at.push_back(value.size());
    size_t n = plain.size();
    // The part is matched in place, cut off by a NUL for the moment.
    auto matches = [&](size_t from, size_t to) {
        char saved = plain[to];
        plain[to] = '\0';
        bool r = fnmatch(pattern, plain.c_str() + from, 0) == 0;
        plain[to] = saved;
        return r;
    };
    size_t cut_from = 0, cut_to = 0; // plain range removed
    bool found = false;
    switch (form) {
    case vs_trimright:
        // Tries the shortest suffix first, starting with the empty one. For a.b.c and the pattern
        // .* the first match is ".c" at k = 3, leaving "a.b".
        for (size_t k = n + 1; k-- > 0;)
            if (matches(k, n)) { cut_from = k; cut_to = n; found = true; break; }
        break;
    case vs_trimright_max:
        // Starts from the whole value, so the longest suffix wins: a.b.c with .* matches at k = 1
        // and leaves "a".
        for (size_t k = 0; k <= n; k++)
            if (matches(k, n)) { cut_from = k; cut_to = n; found = true; break; }
        break;
    case vs_trimleft:
        // Prefixes grow from the empty one, so the shortest match is cut; the case below runs from
        // the whole value downwards for the longest.
        for (size_t k = 0; k <= n; k++)
            if (matches(0, k)) { cut_from = 0; cut_to = k; found = true; break; }
        break;
    case vs_trimleft_max:
        for (size_t k = n + 1; k-- > 0;)
            if (matches(0, k)) { cut_from = 0; cut_to = k; found = true; break; }
        break;
    }
    if (!found)
        return value;
    return value.substr(0, at[cut_from]) + value.substr(at[cut_to]);
}

// On entry out holds the value, a NUL at value_end, and then the pattern. On return it holds only
// the trimmed value from value_start on, so regions pointing into the old text are no longer
// valid.
void trim_value(expansion& e, size_t value_start, size_t value_end, int form, bool quoted, int flags)
{
    // The pattern is the operand expanded behind a NUL after the value.
    if (e.out.size() <= value_end)
        return;
    std::string pattern_text = e.out.substr(value_end + 1);
    e.out.resize(value_end);
    // A heap copy owned here and freed after the loop. Passing quoted makes only the operand's
    // quoted regions match literally when the whole form stands in double quotes.
    char* pattern = make_glob_pattern(pattern_text.c_str(), quoted);
    bool keep = keeps_markers(flags);
    std::string value = e.out.substr(value_start);
    // The parameters of a quoted @ are separated by NULs, which no pattern
    // can match across: each parameter is cut on its own.
    std::string kept;
    size_t from = 0;
    for (;;) {
        size_t nul = value.find('\0', from);
        // With the parameters a.c and b.c and the pattern .c, the two pieces are trimmed to "a"
        // and "b" and the NUL between them is put back, so they still split into two fields.
        kept += trim_text(value.substr(from, nul == std::string::npos ? nul : nul - from), pattern,
                          form, keep);
        if (nul == std::string::npos)
            break;
        kept += '\0';
        from = nul + 1;
    }
    free(pattern);
    e.out.resize(value_start);
    e.out += kept;
}

// Reads marker_variable, a type byte, the name, = and, except for the plain form, an operand
// closed by marker_variable_end. Returns the position after all of it. The value is appended
// first, and the form then decides whether it stays, is replaced or is trimmed.
const char* expand_parameter(expansion& e, const char* p, int flags)
{
    // Operands call argstr, which calls back here, so deeply nested forms use up the stack.
    check_stack();
    p++; // marker_variable
    int type = static_cast<unsigned char>(*p++);
    int form = type & vs_type;
    bool quoted = type & vs_quote;
    const char* name = p;
    while (*p != '=')
        p++;
    std::string_view nm(name, size_t(p - name));
    p++;
    const char* operand = p;
    // Says whether the result needs a region. Quoted values are not split, except a quoted @,
    // which must still come apart at its NULs.
    bool easy = !quoted || (nm == "@" && params.count > 0);
    size_t start = e.out.size();
    int operand_flags = flags | expand_tilde | (quoted ? quoted_operand : unquoted_operand);
    // flags may carry unquoted_operand from an enclosing operand. A quoted form clears it, so that
    // its literal text is not offered for splitting.
    operand_flags &= ~(quoted ? unquoted_operand : 0);
    bool expanded_directly = false;
    long len = parameter_value(e, nm, quoted, flags, form);
    // For the colon forms an empty value goes from 0 to -1 and is then treated as unset. A really
    // unset one becomes -2, so the nounset check below can still tell the two apart.
    if (type & vs_nul)
        len--;
    switch (form) {
    case vs_plus:
        if (len >= 0) {
            p = operand_argstr(e, operand, operand_flags);
            expanded_directly = true;
        }
        break;
    case vs_minus:
        if (len < 0) {
            e.out.resize(start);
            p = operand_argstr(e, operand, operand_flags);
            expanded_directly = true;
        } else if (easy) {
            record(e, start, e.out.size(), quoted && nm == "@");
        }
        break;
    case vs_question:
    case vs_assign:
        if (len < 0) {
            e.out.resize(start);
            // The operand is expanded here and then walked again by skip_operand at the end. The
            // cursor goes back to where it was so that its substitutions are counted once.
            node_list* saved_cursor = e.cursor;
            int saved_fd = here_document_fd;
            here_document_fd = -1;
            size_t rstart = e.regions.size();
            // Without expand_full and expand_case no markers are kept, so the text can be stored
            // in the variable or printed as it is.
            operand_argstr(e, operand, flags & ~(expand_full | expand_case));
            here_document_fd = saved_fd;
            e.cursor = saved_cursor;
            // The operand's regions describe text that is about to be cut from the output.
            e.regions.resize(rstart);
            std::string value = tail_from(e.out, start);
            e.out.resize(start);
            std::string n(nm);
            if (form == vs_question)
                raise_unset_parameter(nm, value.c_str(), type);
            // Positional and special parameters cannot be assigned: ${1=x} with no first parameter
            // ends here, after its operand has been expanded.
            if (!is_name(n.c_str()))
                shell_error("%.*s: bad variable name", int(nm.size()), nm.data());
            set_variable(n.c_str(), value.c_str(), 0);
            type &= ~vs_nul;
            form = vs_normal;
            drop_regions_from(e, start);
            // Reads the variable back instead of reusing the operand's text, so the value gets the
            // escaping that the outer flags and quoting ask for.
            len = parameter_value(e, nm, quoted, flags, form);
            if (easy)
                record(e, start, e.out.size(), quoted && nm == "@");
            // Back to the assigning form, or the test for vs_normal below would return at the
            // start of the operand and its text would be copied into the word.
            form = vs_assign;
        } else if (easy) {
            record(e, start, e.out.size(), quoted && nm == "@");
        }
        break;
    default:
        if (option(opt_nounset) && len < 0 && !(type & vs_nul) && nm != "@" && nm != "*")
            raise_unset_parameter(nm, nullptr, type);
        if (option(opt_nounset) && len < -1 && nm != "@" && nm != "*")
            raise_unset_parameter(nm, nullptr, 0);
        if (form == vs_length) {
            if (len < 0)
                len = 0;
            size_t at = e.out.size();
            append_number(e, len);
            // An unquoted length is split like any other result: with IFS=1 a length of 212 gives
            // the fields 2 and 2.
            if (!quoted)
                record(e, at, e.out.size(), false);
        } else if (form == vs_normal) {
            if (fields_by_parameter(nm, quoted, flags))
                e.regions.push_back({start, e.out.size(), true, true});
            else if (easy)
                record(e, start, e.out.size(), quoted && nm == "@");
        } else if (len >= 0) {
            size_t value_end = e.out.size();
            e.out += '\0';
            node_list* saved_cursor = e.cursor;
            int saved_fd = here_document_fd;
            here_document_fd = -1;
            size_t rstart = e.regions.size();
            // expand_case keeps the markers, so that quoted characters in the pattern can be told
            // from active ones. The outer flags are left out on purpose: the operand is a pattern
            // here and not part of the word, whatever the word is expanded for.
            operand_argstr(e, operand,
                           expand_case | expand_tilde | trim_operand | (quoted ? quoted_operand : 0));
            here_document_fd = saved_fd;
            e.cursor = saved_cursor;
            e.regions.resize(rstart);
            trim_value(e, start, value_end, form, quoted, flags);
            drop_regions_from(e, start);
            if (easy)
                record(e, start, e.out.size(), quoted && nm == "@");
        }
        break;
    }
    // The plain form has neither operand nor end marker, so p already stands behind it.
    if (form == vs_normal)
        return p;
    if (expanded_directly) {
        // argstr stops on the end marker without consuming it; a missing one is tolerated.
        if (static_cast<unsigned char>(*p) == marker_variable_end)
            p++;
        return p;
    }
    return skip_operand(e, operand);
}

// Appends the output of the cursor's command to the word and leaves its exit status in
// back_quote_status. An empty substitution appends nothing and has status 0.
void command_substitution(expansion& e, bool quoted, int flags)
{
    node* tree = e.cursor ? e.cursor->n : nullptr;
    // The cursor moves on before anything can return or throw, so later substitutions in the word
    // keep their own trees.
    if (e.cursor)
        e.cursor = e.cursor->next;
    back_quote_status = 0;
    if (!tree)
        return;
    // Nested substitutions of plain programs are expanded here, each one
    // level deeper on this shell's stack.
    check_stack();
    // Output still buffered would otherwise be copied into a forked child and could be written
    // twice.
    fflush_all();
    int fds[2];
    {
        critical_section cs;
        // Close-on-exec: programs that this shell starts while the
        // substitution is being made do not hold its pipe.
        if (pipe2(fds, O_CLOEXEC) < 0)
            shell_error("pipe call failed");
    }
    job* j = make_job(tree, 1);
    int saved_fd = here_document_fd;
    here_document_fd = -1;
    // A plain program is started by the shell itself, its own substitutions
    // expanded here too: nested substitutions then all start from this
    // shell instead of each from a copy of the one before.
    pid_t pid = -1;
    try {
        pid = spawn_plain_command(j, tree, -1, fds[1], fds[0], fork_no_job, true);
    } catch (...) {
        here_document_fd = saved_fd;
        close(fds[0]);
        close(fds[1]);
        throw;
    }
    // A negative result means the command was not started directly, and a forked copy of the shell
    // evaluates it.
    if (pid < 0)
        pid = fork_shell(j, tree, fork_no_job);
    here_document_fd = saved_fd;
    if (pid == 0) {
        shell.critical_count = 0;
        close(fds[0]);
        if (fds[1] != 1) {
            // dup2 leaves close-on-exec off on the new descriptor. If the pipe already is
            // descriptor 1 there is nothing to duplicate, and the flag must be cleared by hand, or
            // programs the child runs would lose their output.
            dup2(fds[1], 1);
            close(fds[1]);
        } else {
            fcntl(1, F_SETFD, 0);
        }
        optlist[opt_errexit] = 0;
        run_child([&] { evaluate_tree(tree, eval_exit); });
    }
    // The read loop ends at end of file, which comes only once every write end is closed. Left
    // open here, this descriptor would make the shell wait for itself.
    close(fds[1]);
    size_t start = e.out.size();
    char buf[128];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            try {
                // May throw on a pending interrupt, and the read end is closed first so that it
                // does not leak. Otherwise the read is tried again.
                check_interrupt();
            } catch (...) {
                close(fds[0]);
                throw;
            }
            continue;
        }
        if (n <= 0)
            break;
        append_value(e, buf, size_t(n), quoted, flags);
    }
    close(fds[0]);
    // Waiting comes after reading to the end: a child with more output than the pipe holds would
    // block, and waiting first would never finish.
    back_quote_status = wait_for_job(j);
    // Trailing newlines go.
    while (e.out.size() > start && e.out.back() == '\n')
        e.out.pop_back();
    if (!quoted)
        record(e, start, e.out.size(), false);
}

// Replaces a finished expression by its value. For $((1+2)) the buffer holds the start marker, one
// byte telling whether it is quoted, 1+2 and the end marker; with start 0, end is 5, the
// expression is the 3 bytes from offset 2, and "3" takes the place of all.
void arithmetic(expansion& e, int flags)
{
    // out ends with marker_arith_end; its marker_arith is the last one the
    // word opened.
    size_t end = e.out.size() - 1;
    if (e.arith_starts.empty())
        return;
    size_t start = e.arith_starts.back();
    // Starts are taken last in, first out, so an inner expression is evaluated before the one
    // around it and leaves its number in the outer text.
    e.arith_starts.pop_back();
    if (start < e.floor || start + 2 > end ||
        static_cast<unsigned char>(e.out[start]) != marker_arith)
        return;
    // Values expanded inside the expression recorded regions of their own; their text is about to
    // be replaced.
    drop_regions_from(e, start);
    bool quoted = e.out[start + 1] == '"';
    std::string expr = e.out.substr(start + 2, end - start - 2);
    if (keeps_markers(flags))
        expr = plain_text(expr, 0);
    kx::long_t value = arith_expand(expr.c_str());
    e.out.resize(start);
    size_t at = e.out.size();
    append_number(e, long(value));
    if (!quoted)
        record(e, at, e.out.size(), false);
}

// Copies plain text in runs and hands each marker to its handler. Stops at the end of the word or
// at an operand's end marker and returns that position unconsumed, so the caller must step over
// the marker. flags is a local copy, so what changes in it here does not reach the caller.
const char* argstr(expansion& e, const char* p, int flags)
{
    bool keep = keeps_markers(flags);
    bool in_quotes = false;
    if (flags & expand_tilde) {
        const char* q = p;
        if ((flags & quoted_operand) && static_cast<unsigned char>(*q) == marker_escape)
            q++;
        if (*q == '~') {
            const char* r = expand_tilde_prefix(e, q, flags);
            // Without an expansion p stays where it was, before a possible escape marker, and the
            // tilde is copied as text.
            if (r != q)
                p = r;
        }
    }
    for (;;) {
        size_t run_start = e.out.size();
        const char* run = p;
        unsigned char c;
        for (;;) {
            c = static_cast<unsigned char>(*p);
            if (!c || c == marker_quote || c == marker_variable_end || c == marker_escape ||
                c == marker_variable || c == marker_backquote || c == marker_backquote_quoted)
                break;
            // The run is not in the output yet, so the marker's future offset is the current size
            // plus its distance into the run.
            if (c == marker_arith)
                e.arith_starts.push_back(e.out.size() + size_t(p - run));
            p++;
            // Tested after the step, so the end marker goes out with the run, and arithmetic finds
            // it as the last byte.
            if (c == marker_arith_end)
                break;
            if ((flags & expand_assignment) &&
                (c == ':' || (c == '=' && !(flags & after_first_equals))))
                break;
        }
        e.out.append(run, size_t(p - run));
        if ((flags & unquoted_operand) && !in_quotes && e.out.size() > run_start &&
            c != marker_arith_end)
            record(e, run_start, e.out.size(), false);
        switch (c) {
        case 0:
        case marker_variable_end:
            return p;
        case '=':
        case ':':
            // In an assignment a=~:b=~ the tilde after the first = and those after each colon are
            // candidates, but not the one after the second =.
            if (c == '=')
                flags |= after_first_equals;
            if (*p == '~')
                p = expand_tilde_prefix(e, p, flags);
            break;
        case marker_quote: {
            static const char quoted_at[] = {char(marker_variable), char(vs_quote | vs_normal), '@',
                                             '='};
            // A quoted "$@" without parameters must yield no field at all. Both quotes are skipped
            // with it; had their markers been written, the word would not be empty and would
            // become one empty argument.
            if (!in_quotes && strncmp(p + 1, quoted_at, 4) == 0 &&
                (static_cast<unsigned char>(p[5]) == marker_quote ||
                 (static_cast<unsigned char>(p[5]) == marker_variable_end &&
                  static_cast<unsigned char>(p[6]) == marker_quote)) &&
                params.count == 0) {
                p += 5;
                if (static_cast<unsigned char>(*p) == marker_variable_end)
                    p++;
                p++;
                break;
            }
            in_quotes = !in_quotes;
            // These markers are what keeps "" alive as an argument: the word is then not empty, so
            // split_fields emits it, and remove_escapes strips it to an empty string.
            if (keep)
                e.out += char(c);
            p++;
            break;
        }
        case marker_escape:
            p++;
            // A marker at the very end of the text escapes nothing; the next round sees the NUL
            // and returns.
            if (!*p)
                break;
            if (keep)
                e.out += char(marker_escape);
            e.out += *p++;
            break;
        case marker_variable:
            p = expand_parameter(e, p, flags & ~after_first_equals);
            break;
        case marker_backquote:
        case marker_backquote_quoted:
            command_substitution(e, c == marker_backquote_quoted, flags);
            p++;
            break;
        case marker_arith_end:
            arithmetic(e, flags);
            break;
        }
    }
}

// ---- Field splitting ----

// Hands each field to emit(start, length) in order.
template <class Emit>
void split_fields(const std::string& s, const region_list& regions, Emit&& emit)
{
    // Nothing to split: the word is one field, or none when it is empty.
    if (regions.empty()) {
        if (!s.empty())
            emit(size_t(0), s.size());
        return;
    }
    const char* ifs = ifs_value();
    if (!ifs)
        ifs = " \t\n";
    // 1: a separator, 2: a white-space separator.
    unsigned char kind[256];
    memset(kind, 0, sizeof kind);
    for (const char* f = ifs; *f; f++) {
        unsigned char c = static_cast<unsigned char>(*f);
        kind[c] = c == ' ' || c == '\t' || c == '\n' ? 2 : 1;
    }
    auto is_ifs = [&](char c) { return kind[static_cast<unsigned char>(c)] != 0; };
    auto is_white = [&](char c) { return kind[static_cast<unsigned char>(c)] == 2; };
    // Start of the field being collected. It may lie before the current region, so literal text
    // joins its neighbour: x, an unquoted "a b" and y give "xa" and "by".
    size_t start = 0;
    bool last_nul_only = false;
    for (const region& r : regions) {
        last_nul_only = r.nul_only && !r.drop_empty;
        if (r.start < start)
            continue;
        size_t i = r.start;
        while (i < r.end) {
            char c = s[i];
            if (static_cast<unsigned char>(c) == marker_escape) {
                // Skips the marker with the byte it protects, which is therefore not tested as a
                // separator.
                i += 2;
                continue;
            }
            bool sep = r.nul_only ? c == '\0' : is_ifs(c);
            if (!sep) {
                i++;
                continue;
            }
            bool white = !r.nul_only && is_white(c);
            // White space with nothing collected before it is dropped, so leading blanks make no
            // empty field.
            if (white && i == start) {
                start = ++i;
                continue;
            }
            if (!r.drop_empty || i > start)
                emit(start, i - start);
            i++;
            if (!r.nul_only) {
                while (i < r.end && is_white(s[i]))
                    i++;
                // White space around one other separator belongs to it: with IFS set to space and
                // colon, "a : b" gives two fields. A second colon does count, so "a::b" gives an
                // empty field in the middle.
                if (white && i < r.end && is_ifs(s[i]) && !is_white(s[i])) {
                    i++;
                    while (i < r.end && is_white(s[i]))
                        i++;
                }
            }
            start = i;
        }
        if (start < r.end && i > r.end)
            start = std::min(start, s.size());
    }
    // A separator at the end closes the last field and opens no new one: with IFS=: the value "a:"
    // gives only "a". A quoted @ differs, as its last parameter is a field even when empty.
    if (start < s.size() || last_nul_only) {
        start = std::min(start, s.size());
        emit(start, s.size() - start);
    }
}

// ---- Pathname expansion ----

// Up to n bytes of p or its first NUL.
bool has_meta(const char* p, size_t n)
{
    const char* end = p + n;
    for (; p < end && *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == marker_escape) {
            if (p + 1 < end && p[1])
                p++;
            continue;
        }
        if (c == '*' || c == '?' || c == '[')
            return true;
    }
    return false;
}

// Works on the pattern after remove_escapes, where quoting is a backslash. A [ counts only if a ]
// follows it somewhere in the component.
bool component_has_meta(const std::string& comp)
{
    for (size_t i = 0; i < comp.size(); i++) {
        char c = comp[i];
        if (c == '\\') {
            i++;
            continue;
        }
        if (c == '*' || c == '?')
            return true;
        if (c == '[' && comp.find(']', i + 1) != std::string::npos)
            return true;
    }
    return false;
}

// Turns a component without active pattern characters into the real name. A single backslash at
// the end is kept.
std::string unbackslash(const std::string& s)
{
    std::string r;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size())
            i++;
        r += s[i];
    }
    return r;
}

// Appends to out, unsorted, the paths that match. path is the part already fixed, ending in a
// slash if not empty, and pattern is the rest. Literal components are added to the prefix in the
// loop, while a component with wildcards reads its directory and recurses once per match. No match
// leaves out unchanged.
void expand_meta(const std::string& path, const char* pattern, bool matched_before,
                 std::vector<std::string>& out)
{
    if (shell.interrupt_pending)
        return;
    // Fixed leading components.
    std::string prefix = path;
    const char* p = pattern;
    for (;;) {
        const char* slash = strchr(p, '/');
        std::string comp = slash ? std::string(p, slash) : std::string(p);
        if (component_has_meta(comp)) {
            std::string dir = prefix.empty() ? "." : prefix;
            kx::unique_dir d(opendir(dir.c_str()));
            if (!d)
                return;
            // Hidden names match only if the component itself begins with a dot, plain or escaped.
            bool dot_ok = comp[0] == '.' || (comp[0] == '\\' && comp.size() > 1 && comp[1] == '.');
            std::vector<std::string> names;
            while (struct dirent* ent = readdir(d.get())) {
                if (shell.interrupt_pending)
                    return;
                if (ent->d_name[0] == '.' && !dot_ok)
                    continue;
                if (fnmatch(comp.c_str(), ent->d_name, 0) == 0)
                    names.emplace_back(ent->d_name);
            }
            for (const std::string& name : names) {
                if (slash)
                    expand_meta(prefix + name + "/", slash + 1, true, out);
                else
                    out.push_back(prefix + name);
            }
            return;
        }
        if (!slash) {
            std::string full = prefix + unbackslash(comp);
            struct stat st;
            if (!matched_before || lstat(full.c_str(), &st) == 0)
                out.push_back(full);
            return;
        }
        prefix += unbackslash(comp) + "/";
        p = slash + 1;
    }
}

// Up to n bytes of text or its first NUL, into the allocation stack. The
// result is never longer than the text.
char* remove_escapes(const char* text, size_t n, bool glob, bool quoted)
{
    const char* end = text + n;
    // One extra byte for the NUL is enough, since an escape marker turns into at most one
    // backslash.
    char* out = static_cast<char*>(stack_alloc(n + 1));
    char* r = out;
    bool in_quotes = false;
    bool prev_backslash = false;
    for (const char* p = text; p < end && *p; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == marker_quote) {
            in_quotes = !in_quotes;
            continue;
        }
        if (c == marker_escape && p + 1 < end && p[1]) {
            c = static_cast<unsigned char>(*++p);
            // A slash gets no backslash because expand_meta cuts the pattern at slashes and would
            // leave the backslash at the end of the component before. After an unescaped backslash
            // the character is already protected, and a second one would undo that.
            if (glob && c != '/' && !prev_backslash && (!quoted || in_quotes))
                *r++ = '\\';
            *r++ = char(c);
            prev_backslash = false;
            continue;
        }
        if (c == '\\') {
            *r++ = '\\';
            // Toggles, because two backslashes in a row stand for one literal backslash and
            // protect nothing after them.
            prev_backslash = !prev_backslash;
            continue;
        }
        prev_backslash = false;
        *r++ = char(c);
    }
    *r = '\0';
    return out;
}

} // namespace

char* remove_escapes(const char* text, bool glob, bool quoted)
{
    return remove_escapes(text, strlen(text), glob, quoted);
}

// Unlike remove_escapes, whose result lies on the allocation stack, this returns a copy the caller
// must free.
char* make_glob_pattern(const char* text, bool quoted)
{
    char* s = remove_escapes(text, true, quoted);
    return shell_strdup(s);
}

char* remove_escapes_copy(const char* text) { return remove_escapes(text, false, false); }

// Expands one word and appends the results to list. With expand_full it may add none, one or many;
// otherwise exactly one. A null list runs the expansion for its side effects alone, such as
// assignments and substitutions.
void expand_argument(node* word, string_list* list, int flags)
{
    expansion e;
    e.cursor = word->subst;
    argstr(e, word->text, flags);
    if (!list)
        return;
    if (flags & expand_full) {
        split_fields(e.out, e.regions, [&](size_t start, size_t length) {
            // Points into e.out, which must not change while the fields are handed out.
            const char* f = e.out.data() + start;
            if (!option(opt_noglob) && has_meta(f, length)) {
                // Quoted characters become backslashed, so in "*".c the star is matched literally.
                // The field itself is left alone, since it is needed below if nothing matches.
                char* pattern = remove_escapes(f, length, true, false);
                std::vector<std::string> matches;
                {
                    critical_section cs;
                    expand_meta("", pattern, false, matches);
                }
                if (!matches.empty()) {
                    std::stable_sort(matches.begin(), matches.end(),
                                     [](const std::string& a, const std::string& b) {
                                         return strcmp(a.c_str(), b.c_str()) < 0;
                                     });
                    for (const std::string& m : matches)
                        list->push_back(stack_strndup(m.data(), m.size()));
                    // Leaves only the lambda, so the next field follows. Without a match the field
                    // is added below with its quoting removed.
                    return;
                }
            }
            list->push_back(remove_escapes(f, length, false, false));
        });
        return;
    }
    if (flags & expand_case) {
        // Markers are left in the result, so that whoever matches against it can still tell quoted
        // characters.
        list->push_back(stack_strndup(e.out.data(), e.out.size()));
        return;
    }
    // One string; a NUL from a quoted @ joins with nothing.
    if (!memchr(e.out.data(), '\0', e.out.size())) {
        list->push_back(stack_strndup(e.out.data(), e.out.size()));
        return;
    }
    std::string s;
    for (char c : e.out)
        if (c)
            s += c;
    list->push_back(stack_strndup(s.data(), s.size()));
}

// With no flags set, tildes stay, no markers are kept, and the recorded regions are ignored, so
// the text comes back unsplit.
std::string expand_here_document(node* word)
{
    expansion e;
    e.cursor = word->subst;
    argstr(e, word->text, 0);
    return e.out;
}

// Wraps runs without quotes in single quotes and runs of single quotes in double quotes: it's
// becomes 'it'"'"'s'. Testing at the end of the loop makes an empty text come out as ''.
std::string single_quote(const char* text)
{
    std::string r;
    const char* p = text;
    do {
        const char* q = strchr(p, '\'');
        size_t n = q ? size_t(q - p) : strlen(p);
        r += '\'';
        r.append(p, n);
        r += '\'';
        p += n;
        if (*p != '\'')
            break;
        r += '"';
        while (*p == '\'')
            r += *p++;
        r += '"';
    } while (*p);
    return r;
}

} // namespace sh
