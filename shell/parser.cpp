// The lexer and parser: tokens, words with their markers, parse trees,
// here-documents and the use of aliases.
#include "shell/shell.h"

namespace sh {

int line_number = 1;
int command_start_line;
int parse_depth;
// True while the text of an old-style substitution is being parsed. read_word_token then accepts a
// quote still open at the end of that text instead of raising an error.
bool in_backquote_parse;
// Makes read_token look up the next unquoted word as an alias even when bit 1 of keyword_check is
// off. It is cleared when that word turns out to be a keyword or is looked up.
bool check_next_word_alias;

namespace {

// The order matters in three ways: values index token_names, the first four are printed without
// quotes in error messages, and t_not to t_end must stay in strcmp order of their spellings for
// find_keyword. A new token needs its name at the same position.
enum token : int {
    t_eof = 0, t_nl, t_redir, t_word, t_semi, t_backgnd, t_and, t_or, t_pipe, t_lp, t_rp,
    t_endcase, t_endbq, t_not, t_case, t_do, t_done, t_elif, t_else, t_esac, t_fi, t_for,
    t_if, t_in, t_then, t_until, t_while, t_begin, t_end
};

// Ends-a-list flag and name of every token.
constexpr const char* token_names[] = {
    "1end of file", "0newline", "0redirection", "0word", "0;", "0&", "0&&", "0||", "0|",
    "0(", "1)", "1;;", "1`", "0!", "0case", "1do", "1done", "1elif", "1else", "1esac",
    "1fi", "0for", "0if", "0in", "1then", "0until", "0while", "0{", "1}"};
// Keywords fill token_names from here on, so these two constants bound the binary search and must
// change when a keyword is added.
constexpr int first_keyword = t_not;
constexpr int keyword_count = 16;

// Selects how classify sees a byte: outside quotes, inside double quotes, inside single quotes, or
// inside $((...)). Here-document bodies start in dq_syntax or sq_syntax, depending on whether
// their marker was quoted.
enum syntax : int { base_syntax, dq_syntax, sq_syntax, arith_syntax };
enum char_class : int {
    c_word, c_newline, c_backslash, c_squote, c_dquote, c_endquote, c_backquote, c_dollar,
    c_endvar, c_lparen, c_rparen, c_eof, c_control, c_special, c_ignore
};

// Gives the class of a character under one syntax, which is what drives the switch in
// read_word_token. For example '*' is c_word in base_syntax but c_control inside quotes, where it
// gets marker_escape in front of it.
int classify(int c, int syn)
{
    // Both special values are compared before the masking below, which would turn them into
    // ordinary byte values.
    if (c == char_eof)
        return c_eof;
    if (c == char_end_of_alias)
        return syn == base_syntax ? c_special : c_ignore;
    int u = c & 0xff;
    // An input byte that happens to equal a marker is classed c_control in each syntax, so that it
    // can be stored escaped and not be mistaken for a marker later.
    if (is_marker(u))
        return c_control;
    switch (u) {
    case '\t': case ' ': case '&': case ';': case '<': case '>': case '|':
        return syn == base_syntax ? c_special : c_word;
    case '\n':
        return c_newline;
    // Quoting changes the meaning of these characters, so inside quotes they are reported for
    // escaping; elsewhere they go into the word as they are.
    case '!': case '*': case '-': case '/': case ':': case '=': case '?': case '[': case ']':
    case '~':
        return syn == dq_syntax || syn == sq_syntax ? c_control : c_word;
    case '"':
        return syn == base_syntax ? c_dquote : syn == dq_syntax ? c_endquote : c_word;
    case '$':
        return syn == sq_syntax ? c_word : c_dollar;
    case '\'':
        return syn == base_syntax ? c_squote : syn == sq_syntax ? c_endquote : c_word;
    case '(':
        return syn == base_syntax ? c_special : syn == arith_syntax ? c_lparen : c_word;
    // Ends a word in base_syntax, but in arith_syntax it has to be counted, since "))" closes the
    // expression only when no plain parenthesis is open.
    case ')':
        return syn == base_syntax ? c_special : syn == arith_syntax ? c_rparen : c_word;
    case '\\':
        return syn == sq_syntax ? c_control : c_backslash;
    case '`':
        return syn == sq_syntax ? c_word : c_backquote;
    case '}':
        return syn == sq_syntax ? c_word : c_endvar;
    default:
        return c_word;
    }
}

bool is_name_start(int c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(int c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_digit(int c) { return c >= '0' && c <= '9'; }
// The c > 0 test is needed because strchr also finds the terminating null, so a 0 byte would
// otherwise pass as a parameter.
bool is_special_parameter(int c) { return c > 0 && strchr("!#$*-?@0123456789", c) != nullptr; }

// One here-document whose operator was read but whose body has not been. It lives in stack_alloc
// memory, so the queue must not outlast the command being parsed. end_marker stays null until
// read_redirection_target has read the word after the operator.
struct here_document {
    here_document* next;
    node* redirection;
    char* end_marker;
    bool strip_tabs;
};

int last_token;
// One token of look-ahead: when set, read_raw_token hands out last_token again, with word_text,
// quote_flag and word_substitutions still in place. A word pushed back stays t_word, so read_token
// checks it again for keywords and aliases under whatever flags are set by then.
bool token_pushed_back;
// Bits for the next read_token call: 4 skips newlines, 2 recognizes keywords, 1 expands aliases.
// read_token resets it to 0, so callers set it again before each token that needs it. 7 fits the
// start of a command, 6 a case pattern, 3 a place where a newline still counts.
int keyword_check;
char* word_text;
// True if some part of the last word was quoted. Such a word is neither a keyword nor an alias,
// and as a here-document marker it makes the body literal.
bool quote_flag;
// Trees of the command substitutions in word_text, in the same order as their markers; the pairing
// rests on that order alone.
node_list* word_substitutions;
// Carries the node from parse_redirection_operator to the grammar. Take a copy before reading on,
// since the next redirection replaces it.
node* redirection_node;
here_document* pending_here_documents;

// Zeroing leaves all links null, which the tree code relies on for absent parts. Nodes are not
// freed one by one; a tree that must outlive the stack allocation has to go through copy_tree.
node* new_node(int kind)
{
    auto* n = static_cast<node*>(stack_alloc(sizeof(node)));
    memset(n, 0, sizeof *n);
    n->kind = kind;
    n->line = command_start_line;
    return n;
}

// Stores the two pointers without copying, so text must live as long as the node.
node* word_node(char* text, node_list* subst)
{
    node* n = new_node(n_arg);
    n->text = text;
    n->subst = subst;
    return n;
}

[[noreturn]] void raise_unexpected(int expected);
node* parse_list(int mode);
node* parse_command();
int read_token();
void read_here_documents();
int read_word_token(int c, int syn, const char* end_marker, bool strip_tabs);

const char* token_description(int t) { return token_names[t] + 1; }

// Reports last_token as the culprit; expected is a token, or -1 when no single token would do.
// With last_token t_rp and expected t_fi the message is: ")" unexpected (expecting "fi").
void raise_unexpected(int expected)
{
    char msg[64];
    int t = last_token;
    if (t < 4)
        snprintf(msg, sizeof msg, "%s unexpected", token_description(t));
    else
        snprintf(msg, sizeof msg, "\"%s\" unexpected", token_description(t));
    if (expected >= 0) {
        size_t n = strlen(msg);
        if (expected < 4)
            snprintf(msg + n, sizeof msg - n, " (expecting %s)", token_description(expected));
        else
            snprintf(msg + n, sizeof msg - n, " (expecting \"%s\")", token_description(expected));
    }
    syntax_error(msg);
}

// ---- Words ----

// Reads up to the end of an old-style command substitution and returns its
// text with the backslashes that quoted it removed.
std::string read_backquoted(bool dblquote)
{
    std::string text;
    for (;;) {
        int c = read_char();
        if (c == '`')
            break;
        // A backslash is dropped before another backslash, a backquote or a dollar sign, and
        // before a double quote if the substitution itself stands in double quotes. So \$x is
        // passed on as $x, while \n keeps its backslash for the nested parse.
        if (c == '\\') {
            c = read_char();
            // Backslash and newline both vanish, but the line still counts.
            if (c == '\n') {
                line_number++;
                if (prompting)
                    set_prompt(2);
                continue;
            }
            if (c != '\\' && c != '`' && c != '$' && (!dblquote || c != '"'))
                text += '\\';
        }
        // Tested after the backslash handling, so input that ends right behind a backslash is
        // caught too.
        if (c == char_eof || c == char_end_of_alias)
            syntax_error("EOF in backquote substitution");
        if (c == '\n') {
            line_number++;
            if (prompting)
                prompt_needed = true;
        }
        text += char(c);
    }
    return text;
}

// Holds the token state that a nested parse overwrites while read_word_token is still in the
// middle of the outer word.
struct lexer_saved {
    int last_token;
    bool pushed_back;
    int keyword_check;
    char* word_text;
    bool quote_flag;
    node_list* substitutions;
    node* redirection;
};

lexer_saved save_lexer()
{
    return {last_token, token_pushed_back, keyword_check, word_text, quote_flag,
            word_substitutions, redirection_node};
}

void restore_lexer(const lexer_saved& s)
{
    last_token = s.last_token;
    token_pushed_back = s.pushed_back;
    keyword_check = s.keyword_check;
    word_text = s.word_text;
    quote_flag = s.quote_flag;
    word_substitutions = s.substitutions;
    redirection_node = s.redirection;
}

// Runs the whole grammar recursively from inside a word. The old style first extracts its text and
// parses that as a separate input, which must end with t_eof; the new style parses straight from
// the current input up to t_rp. Mode 2 lets either be empty, which gives a null tree.
node* parse_command_substitution(bool old_style, bool dblquote)
{
    lexer_saved saved = save_lexer();
    node* tree;
    if (old_style) {
        std::string text = read_backquoted(dblquote);
        bool saved_bq = in_backquote_parse;
        // Saved after read_backquoted, which has already counted the newlines in the text. The
        // nested parse counts them again, so without the restore below a substitution with two
        // newlines would move line_number on by four.
        int saved_line = line_number;
        set_input_string(text.c_str());
        // Declared after text, so it is destroyed first: the input is popped while the string it
        // was set from still exists. It also runs if an exception leaves the block.
        kx::scope_exit pop([] { pop_file(); });
        in_backquote_parse = true;
        token_pushed_back = false;
        tree = parse_list(2);
        if (read_token() != t_eof)
            raise_unexpected(-1);
        in_backquote_parse = saved_bq;
        line_number = saved_line;
        (void)pop;
    } else {
        token_pushed_back = false;
        tree = parse_list(2);
        if (read_token() != t_rp)
            raise_unexpected(t_rp);
    }
    restore_lexer(saved);
    token_pushed_back = false;
    return tree;
}

// Called with the first < or > already read; fd is the digit in front of it, or -1 for none, which
// means 1 for output and 0 for input. For "2>>f" it gets '>' and 2, sees the second '>' and builds
// an n_append node with flag 2. The target is read later by read_redirection_target.
void parse_redirection_operator(int c, int fd)
{
    node* n;
    if (c == '>') {
        n = new_node(n_to);
        n->flag = fd >= 0 ? fd : 1;
        int d = read_char();
        if (d == '>')
            n->kind = n_append;
        else if (d == '|')
            n->kind = n_clobber;
        else if (d == '&')
            n->kind = n_tofd;
        else
            unget_char();
    } else {
        n = new_node(n_from);
        n->flag = fd >= 0 ? fd : 0;
        int d = read_char();
        if (d == '<') {
            // Provisional: read_redirection_target turns it into n_xhere when the marker proves to
            // be unquoted.
            n->kind = n_here;
            auto* h = static_cast<here_document*>(stack_alloc(sizeof(here_document)));
            h->next = nullptr;
            h->redirection = n;
            h->end_marker = nullptr;
            h->strip_tabs = false;
            int e = read_char();
            if (e == '-')
                h->strip_tabs = true;
            else
                unget_char();
            // Queued now; the marker is filled in when the target is read.
            here_document** tail = &pending_here_documents;
            // Appending keeps the queue in the order of the operators, which is the order in which
            // the bodies follow in the input.
            while (*tail)
                tail = &(*tail)->next;
            *tail = h;
        } else if (d == '&') {
            n->kind = n_fromfd;
        } else if (d == '>') {
            n->kind = n_fromto;
        } else {
            unget_char();
        }
    }
    redirection_node = n;
}

// Reads one word, or a whole here-document body when end_marker is given; c is its first
// character, already read. Quotes and expansions are turned into markers in out, and the result
// goes to word_text, word_substitutions and quote_flag. Returns t_word, or t_redir if the text
// proves to be the start of a redirection.
int read_word_token(int c, int syn, const char* end_marker, bool strip_tabs)
{
    std::string out;
    bool heredoc = end_marker != nullptr;
    bool dblquote = syn == dq_syntax;
    std::vector<bool> open_vars; // each open ${: was it opened inside double quotes
    // Number of entries in open_vars that are true. While it is above zero, a double quote inside
    // the braces does not end the outer quoting.
    int dq_vars = 0;
    // Depth of open $((, while paren_level counts plain parentheses inside them.
    int arith_nest = 0;
    int paren_level = 0;
    int syntax_before_arith = base_syntax;
    node_list* subst = nullptr;
    node_list** subst_tail = &subst;
    quote_flag = false;
    bool ended = false;

    // Parses a command substitution (old style: between backquotes), keeps
    // its tree in order and leaves its marker in the word.
    auto add_substitution = [&](bool old_style) {
        node* tree = parse_command_substitution(old_style, dblquote);
        auto* l = static_cast<node_list*>(stack_alloc(sizeof(node_list)));
        l->next = nullptr;
        l->n = tree;
        *subst_tail = l;
        // Always points at the link where the next tree goes, so trees are appended in reading
        // order.
        subst_tail = &l->next;
        out += char(dblquote || arith_nest ? marker_backquote_quoted : marker_backquote);
    };

    // Called at the start of each line of a here-document. Returns the character to go on with, or
    // sets ended and returns char_eof when the line is the end marker. For ordinary words it
    // returns ch unchanged.
    auto check_end = [&](int ch) -> int {
        if (!heredoc)
            return ch;
        if (ch == char_end_of_alias)
            ch = read_char();
        // Done before the comparison, so an indented end marker is recognized after "<<-".
        if (strip_tabs)
            while (ch == '\t')
                ch = read_char();
        // After the first character matches, the rest of the line is read ahead and compared. With
        // marker EOF and line "EOX", 'E' matches, "OX" does not equal "OF", so "OX" and the
        // newline are pushed back and 'E' is returned as ordinary text. 79 characters are enough
        // because read_redirection_target allows no longer marker.
        if (ch != char_eof && char(ch) == end_marker[0]) {
            std::string line;
            int d;
            while ((d = read_char()) != '\n' && d != char_eof && line.size() < 79)
                line += char(d);
            // The end of input also completes the marker, so the last line needs no newline.
            if ((d == '\n' || d == char_eof) && line == end_marker + 1) {
                if (d == '\n') {
                    line_number++;
                    if (prompting)
                        prompt_needed = true;
                }
                ended = true;
                return char_eof;
            }
            // d was read but not added to line by the loop, so it has to be pushed back with the
            // rest or it would be lost.
            if (d != char_eof)
                line += char(d);
            if (!line.empty())
                push_string(line.c_str(), nullptr);
        }
        return ch;
    };

    // The first line may already be the marker. Then the loop below never runs and the body is
    // empty.
    c = check_end(c);
    // Set when c already holds the next character, so the loop step must not read another one over
    // it.
    bool reuse = false;
    for (; !ended; reuse ? (void)(reuse = false) : (void)(c = read_char())) {
        switch (classify(c, syn)) {
        case c_word:
            out += char(c);
            break;
        case c_control:
            // A literal here-document body takes these characters as they are; in words and in
            // expanding bodies marker_escape keeps them from being taken for active ones.
            if (!(heredoc && syn != dq_syntax))
                out += char(marker_escape);
            out += char(c);
            break;
        case c_backslash:
            c = read_char_no_alias_end();
            // A backslash at the very end of the input stands for itself. Ungetting lets the next
            // turn of the loop meet the end again and leave in the normal way.
            if (c == char_eof) {
                out += char(marker_escape);
                out += '\\';
                unget_char();
                break;
            }
            if (c == '\n') {
                line_number++;
                if (prompting)
                    set_prompt(2);
                break;
            }
            // Inside double quotes a backslash quotes just a few characters and is otherwise kept:
            // "\$" stores $, while "\a" stores an escaped backslash and then a. In a here-document
            // the backslash before a double quote stays as well.
            if (dblquote && c != '\\' && c != '`' && c != '$' && (c != '"' || heredoc)) {
                out += char(marker_escape);
                out += '\\';
            }
            // sq_syntax puts the widest set of characters in c_control, so this asks whether c
            // would be active if left bare. A dollar sign is not in the set: expansions are shown
            // by markers, so a plain $ in the text is already literal.
            if (classify(c, sq_syntax) == c_control)
                out += char(marker_escape);
            out += char(c);
            quote_flag = true;
            break;
        case c_squote:
            syn = sq_syntax;
            if (!heredoc)
                out += char(marker_quote);
            break;
        case c_dquote:
            syn = dq_syntax;
            dblquote = true;
            if (!heredoc)
                out += char(marker_quote);
            break;
        case c_endquote:
            // Quotes in a here-document body are ordinary text, except within ${...} or $((...)).
            if (heredoc && open_vars.empty() && !arith_nest) {
                out += char(c);
                break;
            }
            quote_flag = true;
            // In "${x-"a b"}" the inner quotes arrive while dq_vars is 1, so the syntax stays
            // dq_syntax. The brace brings the count to 0, and the last quote then returns to
            // base_syntax.
            if (dq_vars == 0) {
                syn = base_syntax;
                dblquote = false;
            }
            if (!heredoc)
                out += char(marker_quote);
            break;
        case c_dollar: {
            int d = read_char();
            // A dollar sign that cannot begin an expansion is literal, and the character after it
            // is handled on the next turn.
            if (d == char_eof || d == char_end_of_alias ||
                !(d == '(' || d == '{' || is_name_start(d) || is_special_parameter(d))) {
                out += '$';
                unget_char();
                break;
            }
            if (d == '(') {
                int e = read_char();
                if (e == '(') {
                    // Just the outermost $(( gets markers; nested ones become plain parentheses.
                    // $((1+$((2)))) is stored as marker_arith, a blank, "1+(2)" and
                    // marker_arith_end.
                    if (arith_nest++ == 0) {
                        syntax_before_arith = syn;
                        syn = arith_syntax;
                        out += char(marker_arith);
                        // The byte after marker_arith records whether the expression stood in
                        // double quotes.
                        out += dblquote ? '"' : ' ';
                    } else {
                        out += '(';
                    }
                    break;
                }
                // A single parenthesis means a command substitution, whose parse must begin with
                // this character.
                unget_char();
                add_substitution(false);
                break;
            }
            out += char(marker_variable);
            // The type byte comes before the name but is known only after the operator has been
            // read, so a placeholder is written and patched below. ${x:-ab} is stored as
            // marker_variable, vs_nul|vs_minus, "x=", "ab", marker_variable_end; $x is
            // marker_variable, vs_normal, "x=" with no end marker.
            size_t type_at = out.size();
            out += char(vs_normal);
            int form = vs_normal;
            bool braced = d == '{';
            if (braced) {
                d = read_char();
                if (d == '#') {
                    int e = read_char();
                    // Tells ${#}, the parameter #, from ${#x}, the length of x. Here d is still
                    // '#', and the brace is put back to be read as the end of the name.
                    if (e == '}') {
                        unget_char();
                    } else {
                        form = vs_length;
                        d = e;
                        if (!(is_name_start(d) || is_digit(d) || is_special_parameter(d))) {
                            // "${#" alone before an operator: the parameter #.
                            unget_char();
                            d = '#';
                            form = vs_normal;
                        }
                    }
                }
            }
            if (is_name_start(d)) {
                do {
                    out += char(d);
                    d = read_char();
                } while (is_name_char(d));
            } else if (is_digit(d)) {
                do {
                    out += char(d);
                    d = read_char();
                } while (is_digit(d));
            } else if (is_special_parameter(d)) {
                out += char(d);
                d = read_char();
            } else {
                syntax_error("Bad substitution");
            }
            // Ends the name, since the text that follows an operator comes directly behind it.
            out += '=';
            int type = 0;
            if (braced && form != vs_length) {
                if (d == ':') {
                    // A colon must be followed by one of the characters tested here, so it cannot
                    // be combined with the trimming operators % and #.
                    type |= vs_nul;
                    d = read_char();
                    if (d == char_eof || !strchr("}-+?=", d))
                        syntax_error("Bad substitution");
                }
                switch (d) {
                case '}': form = vs_normal; break;
                case '-': form = vs_minus; break;
                case '+': form = vs_plus; break;
                case '?': form = vs_question; break;
                case '=': form = vs_assign; break;
                case '%':
                case '#': {
                    // A doubled operator selects the longest match: ${x%%p} is vs_trimright_max,
                    // ${x%p} is vs_trimright.
                    int e = read_char();
                    if (e == d) {
                        form = d == '%' ? vs_trimright_max : vs_trimleft_max;
                    } else {
                        unget_char();
                        form = d == '%' ? vs_trimright : vs_trimleft;
                    }
                    break;
                }
                default:
                    syntax_error("Bad substitution");
                }
            } else {
                // After a plain $x this character belongs to the rest of the word. After ${#x the
                // loop must see the brace itself, because vs_length is closed through open_vars.
                unget_char();
            }
            type |= form;
            if (dblquote || arith_nest)
                type |= vs_quote;
            out[type_at] = char(type);
            // A form other than vs_normal is left open here: what follows is read as part of the
            // word until the c_endvar case finds the brace. vs_normal has already consumed its
            // brace, or had none.
            if (form != vs_normal) {
                open_vars.push_back(dblquote);
                if (dblquote)
                    dq_vars++;
            }
            break;
        }
        case c_endvar:
            // A closing brace with no open ${ is ordinary text. Otherwise dq_vars must go down
            // together with the stack, or a later closing quote would not end the quoting.
            if (!open_vars.empty()) {
                if (open_vars.back())
                    dq_vars--;
                open_vars.pop_back();
                out += char(marker_variable_end);
            } else {
                out += char(c);
            }
            break;
        case c_lparen:
            paren_level++;
            out += char(c);
            break;
        case c_rparen:
            // Inner parentheses are matched first. In $(((1+2)*3)) the first ')' finds paren_level
            // 1 and is copied; at the end the level is 0 and "))" closes the expression.
            if (paren_level > 0) {
                out += char(c);
                paren_level--;
            } else {
                int d = read_char();
                if (d == ')') {
                    if (--arith_nest == 0) {
                        out += char(marker_arith_end);
                        // Brings back the syntax around the expression and sets dblquote to match,
                        // so text after it in the same quotes is still treated as quoted.
                        syn = syntax_before_arith;
                        dblquote = syn == dq_syntax;
                    } else {
                        out += ')';
                    }
                } else {
                    unget_char();
                    out += ')';
                }
            }
            break;
        case c_backquote:
            add_substitution(true);
            break;
        case c_newline:
            // An unquoted newline ends the word and is put back, so read_raw_token counts it and
            // returns it as t_nl. In other syntaxes it is part of the text and is counted here.
            if (syn == base_syntax)
                goto end_word;
            out += char(c);
            line_number++;
            if (prompting)
                set_prompt(2);
            // A new line begins, which is where an end marker may stand. The character returned
            // has already been read, hence reuse.
            c = check_end(read_char());
            if (ended)
                goto end_word;
            reuse = true;
            break;
        case c_eof:
            goto end_word;
        case c_ignore:
            break;
        case c_special:
            // Inside an unquoted ${...} blanks and operators do not end the word, as in ${x-a b}.
            // The end of an alias value is dropped there.
            if (!open_vars.empty()) {
                if (c != char_end_of_alias)
                    out += char(c);
                break;
            }
            goto end_word;
        }
    }
end_word:
    // When ended is set, the marker line has been consumed and there is nothing to check or put
    // back.
    if (!ended) {
        if (syn == arith_syntax)
            syntax_error("Missing '))'");
        // A here-document that runs into the end of input without its marker is accepted with the
        // text read so far.
        if (syn != base_syntax && !heredoc && !in_backquote_parse)
            syntax_error("Unterminated quoted string");
        if (!open_vars.empty()) {
            command_start_line = line_number;
            syntax_error("Missing '}'");
        }
        // An empty word or one unquoted digit right before < or > is part of the redirection:
        // "2>f" redirects descriptor 2, whereas "12>f" gives the word 12 and then a redirection of
        // descriptor 1.
        if (!heredoc && (c == '>' || c == '<') && !quote_flag &&
            (out.empty() || (out.size() == 1 && is_digit(out[0])))) {
            parse_redirection_operator(c, out.empty() ? -1 : out[0] - '0');
            return last_token = t_redir;
        }
        // The character that ended the word is a token of its own or a separator, so it goes back
        // for the next read.
        if (c != char_eof || !heredoc)
            unget_char();
    }
    word_text = stack_strndup(out.data(), out.size());
    word_substitutions = subst;
    return last_token = t_word;
}

// ---- Tokens ----

int read_raw_token()
{
    if (token_pushed_back) {
        token_pushed_back = false;
        return last_token;
    }
    // A newline just notes that a prompt is due; it is shown here, when another token is really
    // wanted. A newline that completes a command thus brings up no continuation prompt.
    if (prompt_needed)
        set_prompt(2);
    command_start_line = line_number;
    for (;;) {
        int c = read_char();
        switch (c) {
        case ' ':
        case '\t':
        case char_end_of_alias:
            continue;
        // Reached only where a token would start, so the # in "a#b" is part of the word. The
        // newline is put back because it still has to end the command.
        case '#':
            while ((c = read_char()) != '\n' && c != char_eof)
                ;
            unget_char();
            continue;
        case '\\':
            // A continued line is skipped between tokens. Otherwise the second character is put
            // back and the word reader starts from the backslash, which is still in c.
            if (read_char() == '\n') {
                line_number++;
                command_start_line = line_number;
                if (prompting)
                    set_prompt(2);
                continue;
            }
            unget_char();
            return read_word_token(c, base_syntax, nullptr, false);
        case '\n':
            line_number++;
            if (prompting)
                prompt_needed = true;
            return last_token = t_nl;
        case char_eof:
            return last_token = t_eof;
        case '&':
            if (read_char() == '&')
                return last_token = t_and;
            unget_char();
            return last_token = t_backgnd;
        case '|':
            if (read_char() == '|')
                return last_token = t_or;
            unget_char();
            return last_token = t_pipe;
        case ';':
            if (read_char() == ';')
                return last_token = t_endcase;
            unget_char();
            return last_token = t_semi;
        case '(':
            return last_token = t_lp;
        case ')':
            return last_token = t_rp;
        default:
            return read_word_token(c, base_syntax, nullptr, false);
        }
    }
}

// Adds to the raw tokens what depends on position: skipping newlines, recognizing keywords and
// expanding aliases, as asked for in keyword_check. An alias does not produce a token; its value
// is pushed as input and the loop reads again.
int read_token()
{
    for (;;) {
        int flags = keyword_check;
        int t = read_raw_token();
        if (flags & 4) {
            while (t == t_nl) {
                // Bodies begin right after the newline, so they must be consumed before another
                // token is read from the input.
                read_here_documents();
                t = read_raw_token();
            }
        }
        if (t == t_word && !quote_flag) {
            // Tested before the aliases, so where keywords are accepted an alias of the same name
            // has no effect.
            if (flags & 2) {
                int k = find_keyword(word_text);
                if (k >= 0) {
                    keyword_check = 0;
                    check_next_word_alias = false;
                    return last_token = k;
                }
            }
            if ((flags & 1) || check_next_word_alias) {
                bool after_blank = check_next_word_alias;
                check_next_word_alias = false;
                alias_entry* a = lookup_alias(word_text, true);
                if (a) {
                    // An empty value pushes nothing, and the word after the alias name is then
                    // read with the same flags.
                    if (*a->value)
                        push_string(a->value, a);
                    keyword_check = flags;
                    // The first word of the value is checked the same way.
                    check_next_word_alias = after_blank;
                    continue;
                }
            }
        }
        keyword_check = 0;
        return t;
    }
}

// Looks ahead without consuming. Words such as "done" count as list ends only if keyword_check has
// bit 2 set before the call.
bool peek_token_ends_list()
{
    int t = read_token();
    token_pushed_back = true;
    return token_names[t][0] == '1';
}

// ---- Grammar ----

void read_redirection_target()
{
    node* n = redirection_node;
    if (read_token() != t_word)
        raise_unexpected(t_word);
    if (n->kind == n_here) {
        // Several records can be waiting, so the right one is found by its node.
        here_document* h = pending_here_documents;
        while (h && h->redirection != n)
            h = h->next;
        if (!quote_flag)
            n->kind = n_xhere;
        // Expansions make no sense in an end marker and are refused. A byte behind marker_escape
        // is literal, so it is stepped over.
        for (const char* p = word_text; *p; p++) {
            unsigned char u = static_cast<unsigned char>(*p);
            if (u == marker_escape && p[1]) {
                p++;
                continue;
            }
            if (u == marker_variable || u == marker_backquote || u == marker_backquote_quoted ||
                u == marker_arith)
                syntax_error("Illegal eof marker for << redirection");
        }
        // Input lines are compared as raw text, so the marker must lose its quoting first. Its
        // length is limited to what the line comparison in read_word_token can hold.
        char* marker = remove_escapes_copy(word_text);
        size_t len = strlen(marker);
        if (len < 1 || len > 79)
            syntax_error("Illegal eof marker for << redirection");
        h->end_marker = marker;
    } else if (n->kind == n_tofd || n->kind == n_fromfd) {
        // "2" or "-" is settled now; for something like $fd the result is -2, and the word is kept
        // as the target for run time.
        fix_redirection_fd(n, word_text, false);
        if (n->dupfd == -2)
            n->target = word_node(word_text, word_substitutions);
    } else {
        n->target = word_node(word_text, word_substitutions);
    }
}

node* make_binary(int kind, node* a, node* b)
{
    node* n = new_node(kind);
    n->n1 = a;
    n->n2 = b;
    return n;
}

// Collects assignments, arguments and redirections, which may be mixed, into three lists, and
// leaves the token that ended the command pushed back. A single word followed by "(" is taken as a
// function definition instead.
node* parse_simple_command()
{
    node* args = nullptr;
    node** args_tail = &args;
    node* assign = nullptr;
    node** assign_tail = &assign;
    node* redir = nullptr;
    node** redir_tail = &redir;
    int line = command_start_line;
    // Aliases are looked up until the first argument is found. Assignments and redirections leave
    // it on, so in "a=1 ll" the word ll is still checked.
    int check = 1;
    for (;;) {
        keyword_check = check;
        int t = read_token();
        if (t == t_word) {
            // Follows each word until there is an argument, so a command behind assignments gets
            // the line of its name.
            if (!args) {
                line = command_start_line;
            }
            node* w = word_node(word_text, word_substitutions);
            // Only words before the first argument can be assignments; in "echo a=1" the second
            // word is an ordinary argument.
            if (!args && is_assignment(word_text)) {
                *assign_tail = w;
                assign_tail = &w->next;
            } else {
                *args_tail = w;
                args_tail = &w->next;
                check = 0;
            }
        } else if (t == t_redir) {
            node* r = redirection_node;
            read_redirection_target();
            *redir_tail = r;
            redir_tail = &r->next;
        } else if (t == t_lp && args && !args->next && !assign && !redir) {
            if (read_token() != t_rp)
                raise_unexpected(t_rp);
            const char* name = args->text;
            const builtin_entry* b = find_builtin(name);
            if (!is_name(name) || (b && (b->attributes & builtin_special)))
                syntax_error("Bad function name");
            // The body may start on a later line, and it may be a compound command.
            keyword_check = 7;
            node* f = new_node(n_defun);
            f->text = args->text;
            f->line = line;
            f->n2 = parse_command();
            return f;
        } else {
            token_pushed_back = true;
            break;
        }
    }
    node* n = new_node(n_cmd);
    n->line = line;
    n->assign = assign;
    n->args = args;
    n->redirect = redir;
    return n;
}

// Too deep a nesting is reported at the line being read, as a syntax
// error is.
void check_parse_depth()
{
    if (stack_too_deep()) {
        current_line = command_start_line;
        shell_error("nesting too deep");
    }
}

// Consumes one token that must be t. After parse_list this is the token that ended the list, left
// pushed back and already recognized as a keyword.
void expect(int t)
{
    if (read_token() != t)
        raise_unexpected(t);
}

node* parse_command()
{
    check_parse_depth();
    node* n;
    node* n2;
    int t = read_token();
    int line = command_start_line;
    switch (t) {
    case t_if:
        n = new_node(n_if);
        n->n1 = parse_list(0);
        expect(t_then);
        n->n2 = parse_list(0);
        n2 = n;
        while ((t = read_token()) == t_elif) {
            n2->n3 = new_node(n_if);
            n2 = n2->n3;
            n2->n1 = parse_list(0);
            expect(t_then);
            n2->n2 = parse_list(0);
        }
        if (t == t_else) {
            n2->n3 = parse_list(0);
            t = read_token();
        }
        if (t != t_fi)
            raise_unexpected(t_fi);
        break;
    case t_while:
    case t_until:
        n = new_node(t == t_while ? n_while : n_until);
        n->n1 = parse_list(0);
        expect(t_do);
        n->n2 = parse_list(0);
        expect(t_done);
        break;
    case t_for: {
        if (read_token() != t_word || quote_flag || !is_name(word_text))
            syntax_error("Bad for loop variable");
        n = new_node(n_for);
        n->text = word_text;
        keyword_check = 7;  // "in" may follow on a later line
        t = read_token();
        if (t == t_in) {
            node** tail = &n->args;
            while ((t = read_token()) == t_word) {
                node* w = word_node(word_text, word_substitutions);
                *tail = w;
                tail = &w->next;
            }
            if (t != t_nl && t != t_semi)
                raise_unexpected(-1);
        } else {
            static char all_parameters[] = {char(marker_variable), char(vs_quote | vs_normal), '@',
                                            '=', '\0'};
            n->args = word_node(all_parameters, nullptr);
            if (t != t_nl && t != t_semi)
                token_pushed_back = true;
        }
        keyword_check = 7;
        expect(t_do);
        n->n2 = parse_list(0);
        expect(t_done);
        break;
    }
    case t_case: {
        if (read_token() != t_word)
            raise_unexpected(t_word);
        n = new_node(n_case);
        n->args = word_node(word_text, word_substitutions);
        keyword_check = 7;
        expect(t_in);
        node** item_tail = &n->n2;
        keyword_check = 6;
        t = read_token();
        while (t != t_esac) {
            node* item = new_node(n_clist);
            if (t == t_lp)
                t = read_token();
            node** pattern_tail = &item->args;
            if (t >= first_keyword && t != t_esac)
                t = t_word;  // only esac is a keyword where a pattern starts
            for (;;) {
                if (t != t_word)
                    raise_unexpected(t_word);
                node* w = word_node(word_text, word_substitutions);
                *pattern_tail = w;
                pattern_tail = &w->next;
                t = read_token();
                if (t != t_pipe)
                    break;
                t = read_token();
            }
            if (t != t_rp)
                raise_unexpected(t_rp);
            item->n2 = parse_list(2);
            *item_tail = item;
            item_tail = &item->next;
            keyword_check = 6;
            t = read_token();
            if (t != t_esac) {
                if (t != t_endcase)
                    raise_unexpected(t_endcase);
                keyword_check = 6;
                t = read_token();
            }
        }
        break;
    }
    case t_lp:
        n = new_node(n_subshell);
        n->n1 = parse_list(0);
        expect(t_rp);
        break;
    case t_begin:
        n = parse_list(0);
        expect(t_end);
        line = n->line; // a lone command inside keeps its own line
        break;
    case t_word:
    case t_redir:
        token_pushed_back = true;
        return parse_simple_command();
    default:
        raise_unexpected(-1);
    }
    if (n)
        n->line = line;
    node* redir = nullptr;
    node** tail = &redir;
    for (;;) {
        keyword_check = 3;
        t = read_token();
        if (t != t_redir)
            break;
        node* r = redirection_node;
        read_redirection_target();
        *tail = r;
        tail = &r->next;
    }
    token_pushed_back = true;
    if (redir) {
        if (n->kind == n_subshell) {
            n->redirect = redir;
        } else {
            node* r = new_node(n_redir);
            r->n1 = n;
            r->redirect = redir;
            r->line = line;
            n = r;
        }
    }
    return n;
}

// Parses commands joined by "|" and builds an n_pipe only if there is more than one. A leading "!"
// applies to the whole pipeline: "! a | b" becomes n_not over n_pipe.
node* parse_pipeline()
{
    bool negate = false;
    if (read_token() == t_not) {
        negate = true;
        keyword_check = 3;
    } else {
        token_pushed_back = true;
    }
    node* n = parse_command();
    if (read_token() == t_pipe) {
        node* p = new_node(n_pipe);
        auto* l = static_cast<node_list*>(stack_alloc(sizeof(node_list)));
        l->n = n;
        l->next = nullptr;
        p->list = l;
        node_list** tail = &l->next;
        do {
            // A command must follow the "|", so newlines may come before it.
            keyword_check = 7;
            auto* m = static_cast<node_list*>(stack_alloc(sizeof(node_list)));
            m->n = parse_command();
            m->next = nullptr;
            *tail = m;
            tail = &m->next;
        } while (read_token() == t_pipe);
        n = p;
    }
    token_pushed_back = true;
    if (negate) {
        node* m = new_node(n_not);
        m->n1 = n;
        n = m;
    }
    return n;
}

// Both operators have equal rank and group to the left: "a && b || c" becomes or(and(a, b), c).
node* parse_and_or()
{
    node* n = parse_pipeline();
    for (;;) {
        int t = read_token();
        int kind;
        if (t == t_and)
            kind = n_and;
        else if (t == t_or)
            kind = n_or;
        else {
            token_pushed_back = true;
            return n;
        }
        keyword_check = 7;
        node* right = parse_pipeline();
        n = make_binary(kind, n, right);
    }
}

node* parse_list(int mode)
{
    check_parse_depth();
    node* n1 = nullptr;
    keyword_check = 7;
    if (mode == 2 && peek_token_ends_list())
        return nullptr;
    // A line whose only word was an empty alias, at the end of the input,
    // is no command.
    if (mode == 1 && peek_token_ends_list() && last_token == t_eof)
        return nullptr;
    for (;;) {
        node* n2 = parse_and_or();
        int t = read_token();
        if (t == t_backgnd) {
            if (n2->kind == n_pipe) {
                n2->flag = 1;
            } else if (n2->kind == n_redir) {
                n2->kind = n_backgnd;
            } else {
                node* b = new_node(n_backgnd);
                b->n1 = n2;
                b->line = n2->line;
                n2 = b;
            }
        }
        n1 = n1 ? make_binary(n_semi, n1, n2) : n2;
        switch (t) {
        case t_backgnd:
        case t_semi:
            t = read_token();
            [[fallthrough]];
        case t_nl:
            if (t == t_nl) {
                read_here_documents();
                if (mode == 1)
                    return n1;
            } else {
                token_pushed_back = true;
            }
            keyword_check = 7;
            if (peek_token_ends_list()) {
                // At the top level only the end of input may follow.
                if (mode == 1 && last_token != t_eof) {
                    token_pushed_back = false;
                    raise_unexpected(-1);
                }
                return n1;
            }
            break;
        case t_eof:
            if (pending_here_documents)
                read_here_documents();
            token_pushed_back = true;
            return n1;
        default:
            if (mode == 1)
                raise_unexpected(-1);
            token_pushed_back = true;
            return n1;
        }
    }
}

void read_here_documents()
{
    here_document* h = pending_here_documents;
    // Detached before the bodies are read: an expanding body can contain command substitutions,
    // and here-documents inside those must start a queue of their own.
    pending_here_documents = nullptr;
    for (; h; h = h->next) {
        if (prompting)
            set_prompt(2);
        node* r = h->redirection;
        if (!h->end_marker)
            continue;
        // A quoted marker gave n_here, read literally; n_xhere is read as if in double quotes, so
        // expansions work. The call overwrites word_text and quote_flag, so a word still needed
        // must be stored in a node before.
        read_word_token(read_char(), r->kind == n_here ? sq_syntax : dq_syntax, h->end_marker,
                        h->strip_tabs);
        r->target = word_node(word_text, word_substitutions);
    }
}

} // namespace

// An address that no parsed node can have, used purely as a distinct value. Compare against it,
// but never follow it.
node* const end_of_input = reinterpret_cast<node*>(&line_number);

node* parse_next_command(bool interactive)
{
    ++parse_depth;
    kx::scope_exit leave([] { --parse_depth; });
    token_pushed_back = false;
    prompting = interactive;
    if (interactive)
        set_prompt(1);
    prompt_needed = false;
    keyword_check = 0;
    // Records of an earlier command lived on its released allocation mark.
    pending_here_documents = nullptr;
    int t = read_token();
    if (t == t_eof)
        return end_of_input;
    if (t == t_nl)
        return nullptr;
    token_pushed_back = true;
    return parse_list(1);
}

// Drops the state an abandoned parse can leave behind. in_backquote_parse matters most, as
// parse_command_substitution restores it only when it finishes normally.
void reset_parser()
{
    token_pushed_back = false;
    keyword_check = 0;
    pending_here_documents = nullptr;
    in_backquote_parse = false;
    check_next_word_alias = false;
}

// Returns the token for a keyword, or -1. Searching "do" compares with "fi", "done" and "case",
// then hits index 2, which gives 13 + 2, or t_do.
int find_keyword(const char* text)
{
    int lo = 0, hi = keyword_count - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int cmp = strcmp(text, token_names[first_keyword + mid] + 1);
        if (cmp == 0)
            return first_keyword + mid;
        if (cmp < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

// Returns the first position after a leading name, or text itself when there is none, which is how
// is_name and is_assignment detect a missing name.
const char* end_of_name(const char* text)
{
    const char* p = text;
    if (is_name_start(static_cast<unsigned char>(*p)))
        while (is_name_char(static_cast<unsigned char>(*++p)))
            ;
    return p;
}

// The name must be non-empty and fill the whole text: "a1" qualifies, "1a" and "" do not.
bool is_name(const char* text)
{
    const char* e = end_of_name(text);
    return e != text && !*e;
}

bool is_assignment(const char* text)
{
    const char* e = end_of_name(text);
    return e != text && *e == '=';
}

// Sets dupfd from the word after >& or <&: "2" gives 2, "-" gives -1, and anything else gives -2,
// meaning still undecided. With at_run_time there is no later chance, so the last case is an
// error.
void fix_redirection_fd(node* n, const char* text, bool at_run_time)
{
    if (is_digit(static_cast<unsigned char>(text[0])) && !text[1]) {
        n->dupfd = text[0] - '0';
    } else if (text[0] == '-' && !text[1]) {
        n->dupfd = -1;
    } else {
        if (at_run_time)
            syntax_error("Bad fd number");
        n->dupfd = -2;
    }
}

// ---- Copies of function bodies ----

namespace {
// Records the block in owner, which thereby lists everything a copied tree consists of, so that it
// can be released as a whole.
void* owned_alloc(size_t n, std::vector<void*>& owner)
{
    void* p = shell_malloc(n);
    owner.push_back(p);
    return p;
}

char* copy_text(const char* s, std::vector<void*>& owner)
{
    if (!s)
        return nullptr;
    size_t n = strlen(s) + 1;
    return static_cast<char*>(memcpy(owned_alloc(n, owner), s, n));
}

node_list* copy_list(node_list* l, std::vector<void*>& owner)
{
    node_list* first = nullptr;
    node_list** tail = &first;
    for (; l; l = l->next) {
        auto* c = static_cast<node_list*>(owned_alloc(sizeof(node_list), owner));
        c->n = copy_tree(l->n, owner);
        c->next = nullptr;
        *tail = c;
        tail = &c->next;
    }
    return first;
}
} // namespace

// Makes a deep copy that no longer depends on the parser's stack allocation. Shares no nodes,
// lists or text with the original.
node* copy_tree(node* n, std::vector<void*>& owner)
{
    if (!n)
        return nullptr;
    check_stack();
    auto* c = static_cast<node*>(owned_alloc(sizeof(node), owner));
    *c = *n;
    // The assignment above copied the pointers as they were, so each link must be replaced here. A
    // pointer member added to node needs a line too, or the copy would point into memory that gets
    // released.
    c->n1 = copy_tree(n->n1, owner);
    c->n2 = copy_tree(n->n2, owner);
    c->n3 = copy_tree(n->n3, owner);
    c->next = copy_tree(n->next, owner);
    c->args = copy_tree(n->args, owner);
    c->assign = copy_tree(n->assign, owner);
    c->redirect = copy_tree(n->redirect, owner);
    c->target = copy_tree(n->target, owner);
    c->list = copy_list(n->list, owner);
    c->subst = copy_list(n->subst, owner);
    c->text = copy_text(n->text, owner);
    // Not carried over from the source, so the copy starts without it.
    c->expanded = nullptr;
    return c;
}

} // namespace sh
