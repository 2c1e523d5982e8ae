// Shell variables, positional parameters, function-local variables, the
// environment of programs, and the built-ins that manage them.
#include "shell/shell.h"

#include <algorithm>
#include <cerrno>

// Keeps variables in a hash table of "NAME=value" texts, where a text without "=" marks a name
// that has no value. Assignments end in set_variable_entry, which checks read-only, runs the
// variable's callback and then swaps the text; flags record whether the old text may be freed.
// make_local saves a variable's text and flags on local_list and pop_locals puts them back. The
// positional parameters live in params, which getopts also uses to hold its place between calls.
// init_variables must run before the rest, since it links the built-in entries that carry the
// callbacks.
extern char** environ;

namespace sh {

// optind is the 1-based index of the next argument getopts will look at. optoff is an offset into
// the argument before that one while its letters are still being read, or -1 when a new argument
// is due.
positional_parameters params;
local_record* local_list;

// What make_local saved. With var null the record holds the option letters saved by "local -" and
// text and flags go unused; otherwise text is the variable's old text, held here until pop_locals
// hands it back.
struct local_record {
    local_record* next;
    variable* var;
    int flags;
    char* text;
    char options[option_count];
};

// True when two "NAME" or "NAME=value" texts name the same variable.
bool same_name(const char* a, const char* b)
{
    while (*a && *a != '=' && *a == *b) {
        a++;
        b++;
    }
    return (*a == '\0' || *a == '=') && (*b == '\0' || *b == '=');
}

namespace {

variable* table[39];

void mail_callback(const char*) { mail_changed = true; }
// An assignment to OPTIND moves getopts, and dropping optoff makes it start at the head of an
// argument rather than inside a cluster of letters.
void optind_callback(const char* value)
{
    params.optind = parse_number(value);
    params.optoff = -1;
}

char ps1_text[] = "PS1=$ ";
char ifs_text[] = "IFS= \t\n";
char mail_text[] = "MAIL";
char mailpath_text[] = "MAILPATH";
char ps2_text[] = "PS2=> ";
char ps4_text[] = "PS4=+ ";
char optind_text[] = "OPTIND=1";

// The entry is static storage and so is its text: neither may go to free(). Assigning a new value
// clears only the text half of this.
constexpr int fixed = var_fixed_entry | var_fixed_text;
// Variables with a callback, or with a value before the environment is read. Their structs stay
// linked for good, because unset_variable only blanks an entry that has var_fixed_entry, so the
// callback outlives an unset.
variable initial[8] = {
    {nullptr, fixed, ifs_text, nullptr},
    {nullptr, fixed | var_unset, mail_text, mail_callback},
    {nullptr, fixed | var_unset, mailpath_text, mail_callback},
    {nullptr, fixed, const_cast<char*>(kx_PATH_root_path), path_changed},
    {nullptr, fixed, ps1_text, nullptr},
    {nullptr, fixed, ps2_text, nullptr},
    {nullptr, fixed, ps4_text, nullptr},
    {nullptr, fixed, optind_text, optind_callback},
};

// LINENO is the running command's line until a script assigns or unsets
// it: its text is this buffer, brought up to date whenever it is read.
char lineno_text[24] = "LINENO=0";
variable lineno_var = {nullptr, fixed, lineno_text, nullptr};

// The pointer test is what ends the live value: once LINENO is assigned or unset its text is
// another allocation and is left alone. "LINENO=" is 7 bytes, so the number goes in at offset 7
// with 17 bytes of room, enough for any 32-bit int.
void refresh_lineno(variable* v)
{
    if (v == &lineno_var && v->text == lineno_text)
        snprintf(lineno_text + 7, sizeof lineno_text - 7, "%d", current_line);
}

// Stops at "=", so a bare name and a full "NAME=value" text land in the same chain: "A" and "A=1"
// both give 65*16 + 65 = 1105, and 1105 % 39 = 13. The casts keep bytes above 127 from counting as
// negative.
unsigned var_hash(const char* name)
{
    unsigned h = unsigned(static_cast<unsigned char>(*name)) << 4;
    for (const char* p = name; *p && *p != '='; p++)
        h += static_cast<unsigned char>(*p);
    return h % 39;
}

// Returns the link that points at the variable, or the null link that ends its chain. Through it a
// caller can insert or unlink an entry without tracking the one before it.
variable** find_slot(const char* name)
{
    variable** slot = &table[var_hash(name)];
    while (*slot && !same_name((*slot)->text, name))
        slot = &(*slot)->next;
    return slot;
}

size_t name_length(const char* text)
{
    const char* e = strchr(text, '=');
    return e ? size_t(e - text) : strlen(text);
}

// Frees only text that the table owns. Static initial texts, environment strings and texts lent to
// a local_record are marked fixed and pass through untouched.
void free_text(variable* v)
{
    if (!(v->flags & (var_fixed_text | var_on_stack)))
        free(v->text);
}

} // namespace

variable* find_variable(const char* name) { return *find_slot(name); }

void init_variables()
{
    memset(table, 0, sizeof table);
    // Index 4 is the "$" that follows "PS1=".
    if (geteuid() == 0)
        ps1_text[4] = '#';
    for (variable& v : initial) {
        variable** slot = find_slot(v.text);
        v.next = *slot;
        *slot = &v;
    }
    {
        // Text and flags are put back to the static buffer, so LINENO follows the running line
        // again even if it had been assigned before.
        lineno_var.flags = fixed;
        lineno_var.text = lineno_text;
        variable** slot = find_slot(lineno_var.text);
        lineno_var.next = *slot;
        *slot = &lineno_var;
    }
    // Comes after the built-in entries are linked, so that an inherited PATH or OPTIND finds its
    // entry and runs its callback. The strings are used in place, hence var_fixed_text; names are
    // not checked here, so the table can hold ones that set_variable would reject.
    for (char** e = environ; e && *e; e++)
        if (strchr(*e, '='))
            set_variable_entry(*e, var_export | var_fixed_text);
}

// The result points into the stored text and is good only until the variable is next set or unset.
// Null means no value; a variable set to nothing gives "".
const char* lookup_variable(const char* name)
{
    variable* v = *find_slot(name);
    if (!v || (v->flags & var_unset))
        return nullptr;
    refresh_lineno(v);
    const char* eq = strchr(v->text, '=');
    return eq ? eq + 1 : nullptr;
}

// A match in command_environment wins over the table, which lets read_builtin see an IFS that the
// table does not hold. Each entry there must contain "=", as the result of strchr is used
// unchecked.
const char* lookup_variable_env(const char* name)
{
    if (command_environment) {
        for (char** p = command_environment; *p; p++)
            if (same_name(*p, name))
                return strchr(*p, '=') + 1;
    }
    return lookup_variable(name);
}

const char* ifs_value() { return lookup_variable("IFS"); }

// Builds the text and hands it over. The name may be followed by "=...", which is ignored, so
// export_builtin can pass its whole argument. A null value stores the bare name and marks it
// unset.
void set_variable(const char* name, const char* value, int flags)
{
    const char* e = end_of_name(name);
    size_t n = size_t(e - name);
    if (!n || (*e && *e != '=')) {
        // The message names what was given as the name: all of it up to "=".
        const char* eq = strchrnul(name, '=');
        shell_error("%.*s: bad variable name", int(eq - name), name);
    }
    size_t vlen = value ? strlen(value) : 0;
    critical_section cs;
    // Two extra bytes for "=" and the NUL: "AB" with "xyz" takes 2 + 3 + 2 = 7.
    char* text = static_cast<char*>(shell_malloc(n + vlen + 2));
    memcpy(text, name, n);
    if (value) {
        text[n] = '=';
        memcpy(text + n + 1, value, vlen + 1);
    } else {
        text[n] = '\0';
        flags |= var_unset;
    }
    // var_no_copy passes ownership: from here set_variable_entry either keeps the text or frees
    // it.
    set_variable_entry(text, flags | var_no_copy);
}

// Takes "NAME=value", or a bare name when flags has var_unset. The text is duplicated unless flags
// say it is fixed, on the stack, or handed over with var_no_copy; in the last case the early exits
// must free it.
void set_variable_entry(const char* text, int flags)
{
    if (option(opt_allexport))
        flags |= var_export;
    variable** slot = find_slot(text);
    variable* v = *slot;
    critical_section cs;
    if (v) {
        if (v->flags & var_readonly) {
            size_t n = name_length(text);
            // The name is copied out first because the text it comes from may be freed before the
            // message is made.
            std::string name(text, n);
            if (flags & var_no_copy)
                free(const_cast<char*>(text));
            shell_error("%s: is read only", name.c_str());
        }
        if (flags & var_do_not_set) {
            if (flags & var_no_copy)
                free(const_cast<char*>(text));
            return;
        }
        // Runs while the entry still holds its old text, so a callback gets the new value as its
        // argument and would find the old one by lookup. If it unwinds, the variable is unchanged.
        if (v->callback && !(flags & var_no_callback)) {
            const char* eq = strchr(text, '=');
            v->callback(eq ? eq + 1 : "");
        }
        free_text(v);
        // Export, fixed-entry and similar marks carry over to the new value. The masked bits
        // describe the old text or the old lack of a value, and keeping them would leak the new
        // text or hide it.
        flags |= v->flags & ~(var_fixed_text | var_on_stack | var_no_copy | var_unset);
    } else {
        if (flags & var_do_not_set) {
            if (flags & var_no_copy)
                free(const_cast<char*>(text));
            return;
        }
        v = static_cast<variable*>(shell_malloc(sizeof(variable)));
        v->next = *slot;
        v->callback = nullptr;
        v->flags = 0;
        *slot = v;
    }
    if (!(flags & (var_fixed_text | var_on_stack | var_no_copy)))
        text = shell_strdup(text);
    v->text = const_cast<char*>(text);
    // These three bits are instructions for this call only and are not stored.
    v->flags = flags & ~(var_no_copy | var_no_callback | var_do_not_set);
}

// Returns 1 where set_variable would unwind with an ordinary error, so getopts can finish its
// other assignments first. Interrupts, exits and other kinds pass through.
int set_variable_safely(const char* name, const char* value, int flags)
{
    try {
        set_variable(name, value, flags);
        return 0;
    } catch (const shell_exception& e) {
        if (e.kind != exc_error)
            throw;
        // Drops every level at once, including those a caller holds. The destructor of
        // critical_section tests for a positive count, so leaving those scopes later cannot take
        // it below zero.
        shell.critical_count = 0;
        return 1;
    }
}

// Returns 0 when done, 1 when the variable is read-only and 2 when there is no such variable;
// unset_builtin relies on 2 to go on to a function of that name.
int unset_variable(const char* name)
{
    variable** slot = find_slot(name);
    variable* v = *slot;
    if (!v)
        return 2;
    if (v->flags & var_readonly)
        return 1;
    // A variable that has no value is left as it is, flags and all.
    if (v->flags & var_unset)
        return 0;
    critical_section cs;
    // The struct must survive, either because it is static or because a local_record points at it.
    // Setting a null value also runs the callback; export is cleared afterwards since
    // opt_allexport may just have added it.
    if (v->flags & var_fixed_entry) {
        set_variable(name, nullptr, 0);
        v->flags = (v->flags | var_fixed_entry) & ~var_export;
        return 0;
    }
    *slot = v->next;
    free_text(v);
    free(v);
    return 0;
}

// Assigns in order. An error at a read-only name leaves the earlier assignments in force.
void apply_assignments(const string_list& list, int flags)
{
    critical_section cs;
    for (char* s : list)
        set_variable_entry(s, flags);
}

// Picks variables that have all the required bits and none of the excluded ones. With required 0x1
// and excluded 0x20 the mask is 0x21: flags 0x3 match, 0x21 do not. The array lives on the
// allocation stack and its strings are the live texts, so it must be used before variables change
// or the stack mark is popped.
char** list_variables(int required, int excluded)
{
    size_t n = 0;
    for (variable* head : table)
        for (variable* v = head; v; v = v->next)
            if ((v->flags & (required | excluded)) == required)
                n++;
    auto** out = static_cast<char**>(stack_alloc((n + 1) * sizeof(char*)));
    size_t i = 0;
    refresh_lineno(&lineno_var);
    for (variable* head : table)
        for (variable* v = head; v; v = v->next)
            if ((v->flags & (required | excluded)) == required)
                out[i++] = v->text;
    out[i] = nullptr;
    return out;
}

void show_variables(const char* prefix, int required, int excluded)
{
    char** list = list_variables(required, excluded);
    size_t n = 0;
    while (list[n])
        n++;
    std::stable_sort(list, list + n, [](const char* a, const char* b) {
        while (*a && *a != '=' && *a == *b) {
            a++;
            b++;
        }
        // "=" counts as the end of the name. Compared as a byte it is 61, above the digits, and
        // "A1=" would sort ahead of "A=".
        int ca = *a == '=' ? 0 : static_cast<unsigned char>(*a);
        int cb = *b == '=' ? 0 : static_cast<unsigned char>(*b);
        return ca < cb;
    });
    for (size_t i = 0; i < n; i++) {
        const char* t = list[i];
        const char* eq = strchr(t, '=');
        std::string q = eq ? single_quote(eq + 1) : std::string();
        // The precision takes in the "=" itself, so only the value is quoted; a name without a
        // value is printed bare.
        out_printf("%s%s%.*s%s\n", prefix, *prefix ? " " : "", int(eq ? eq - t + 1 : strlen(t)), t,
                   q.c_str());
    }
}

// The pointers and the strings they point to are one allocation.
void set_positional(char** argv)
{
    int n = 0;
    size_t bytes = 0;
    while (argv[n])
        bytes += strlen(argv[n++]) + 1;
    critical_section cs;
    // One more pointer than there are arguments, for the closing null. With 8-byte pointers, "a"
    // and "bc" take 24 + 5 = 29 bytes, the strings starting at offset 24.
    size_t pointers = size_t(n + 1) * sizeof(char*);
    auto** p = static_cast<char**>(shell_malloc(pointers + bytes));
    char* text = reinterpret_cast<char*>(p) + pointers;
    for (int i = 0; i < n; i++) {
        size_t len = strlen(argv[i]) + 1;
        p[i] = static_cast<char*>(memcpy(text, argv[i], len));
        text += len;
    }
    p[n] = nullptr;
    // The old set goes only after the new one is complete, so argv may point into it.
    free_parameters(&params);
    params.p = p;
    params.count = n;
    params.owned = true;
    params.optind = 1;
    params.optoff = -1;
}

// Leaves borrowed arrays alone. Clearing the pointer makes a second call harmless; count is not
// reset.
void free_parameters(positional_parameters* p)
{
    if (!p->owned || !p->p)
        return;
    free(p->p);
    p->p = nullptr;
}

// The new record goes to the head of local_list, so undoing runs from newest to oldest.
void make_local(const char* argument)
{
    critical_section cs;
    auto* r = static_cast<local_record*>(shell_malloc(sizeof(local_record)));
    r->var = nullptr;
    r->text = nullptr;
    r->flags = 0;
    if (argument[0] == '-' && !argument[1]) {
        memcpy(r->options, optlist, sizeof optlist);
    } else {
        variable** slot = find_slot(argument);
        variable* v = *slot;
        if (!v) {
            if (strchr(argument, '='))
                set_variable_entry(argument, var_fixed_entry);
            else
                set_variable(argument, nullptr, var_fixed_entry);
            v = *find_slot(argument);
            // Unset without var_fixed_entry is the mark for a name that had to be created here;
            // pop_locals then removes it instead of restoring a text.
            r->flags = var_unset;
        } else {
            r->text = v->text;
            r->flags = v->flags;
            // The record now shares the old text and points at the struct, so an assignment must
            // not free the one, nor an unset the other.
            v->flags |= var_fixed_entry | var_fixed_text;
            if (strchr(argument, '='))
                set_variable_entry(argument, 0);
        }
        r->var = v;
    }
    r->next = local_list;
    local_list = r;
}

// Empties local_list. If x is 1 and is made local as 2 and then as 3, the first record restores 2
// and the second 1.
void pop_locals()
{
    while (local_record* r = local_list) {
        local_list = r->next;
        variable* v = r->var;
        if (!v) {
            memcpy(optlist, r->options, sizeof optlist);
            options_changed();
        } else if ((r->flags & var_unset) && !(r->flags & var_fixed_entry)) {
            std::string name(v->text, name_length(v->text));
            // Both flags would stop unset_variable from removing the entry: read-only makes it
            // refuse, and a fixed entry is only blanked.
            v->flags &= ~(var_readonly | var_fixed_entry);
            unset_variable(name.c_str());
        } else {
            // The callback has to hear of the restored value as well, or state derived from the
            // variable would stay at the local one.
            if (v->callback) {
                const char* eq = r->text ? strchr(r->text, '=') : nullptr;
                v->callback(eq ? eq + 1 : "");
            }
            // Frees a value assigned during the function. If there was none, the text is still the
            // saved one and the var_fixed_text set by make_local protects it.
            free_text(v);
            v->flags = r->flags;
            v->text = r->text;
        }
        free(r);
    }
}

// ---- Built-ins ----

int set_builtin(int, char**)
{
    // Operands left after the options replace the positional parameters; when there are none, the
    // parameters stay as they are.
    if (!*argument_pointer) {
        show_variables("", 0, var_unset);
        return 0;
    }
    critical_section cs;
    process_options(false);
    options_changed();
    if (*argument_pointer)
        set_positional(argument_pointer);
    return 0;
}

int shift_builtin(int, char**)
{
    int n = 1;
    if (*argument_pointer)
        n = parse_number(*argument_pointer);
    if (n > params.count)
        shell_error("can't shift that many");
    critical_section cs;
    // Owned strings stay in their allocation until the whole set goes.
    memmove(params.p, params.p + n, size_t(params.count - n + 1) * sizeof(char*));
    // The move took the closing null along: with 3 parameters and a shift of 1, three pointers
    // moved. The array still begins at the same address, so free_parameters can release it.
    params.count -= n;
    params.optind = 1;
    params.optoff = -1;
    return 0;
}

int export_builtin(int, char** argv)
{
    // Serves both export and readonly, told apart by the first letter of the command's name.
    int flag = argv[0][0] == 'r' ? var_readonly : var_export;
    bool list = false;
    while (next_option("p"))
        list = true;
    if (!list && *argument_pointer) {
        for (char** ap = argument_pointer; *ap; ap++) {
            const char* eq = strchr(*ap, '=');
            if (eq) {
                set_variable(*ap, eq + 1, flag);
            } else {
                variable* v = *find_slot(*ap);
                // An existing variable only gains the flag, with no new text and no callback, so a
                // read-only one can still be exported. The name test matters for odd names taken
                // from the environment, which go to set_variable for its check. A missing variable
                // is created without a value, and a later assignment inherits the flag.
                if (v && is_name(*ap))
                    v->flags |= flag;
                else
                    set_variable(*ap, nullptr, flag);
            }
        }
        return 0;
    }
    show_variables(argv[0], flag, 0);
    return 0;
}

int unset_builtin(int, char**)
{
    int which = 0;
    int c;
    while ((c = next_option("vf")) != 0)
        which = c;
    int status = 0;
    for (char** ap = argument_pointer; *ap; ap++) {
        int r = 2;
        // With -f the variable is not touched and r stays 2. With neither option the function is
        // tried only if no variable was found.
        if (which != 'f') {
            r = unset_variable(*ap);
            status |= r == 1;
        }
        if ((r == 2 || which == 'f') && which != 'v')
            unset_function(*ap);
    }
    return status;
}

int local_builtin(int, char**)
{
    for (char** ap = argument_pointer; *ap; ap++)
        make_local(*ap);
    return 0;
}

int getopts_builtin(int, char**)
{
    char** ap = argument_pointer;
    if (!ap[0] || !ap[1])
        shell_error("usage: getopts optstring var [arg]");
    const char* optstr = ap[0];
    const char* var = ap[1];
    char** args;
    int nargs;
    if (ap[2]) {
        args = ap + 2;
        nargs = 0;
        while (args[nargs])
            nargs++;
    } else {
        args = params.p;
        nargs = params.count;
    }
    // The argument list may be shorter than at the last call, or a different one; an index beyond
    // its end starts the scan over.
    if (params.optind > nargs + 1) {
        params.optind = 1;
        params.optoff = -1;
    }
    if (params.optind < 1)
        return 1;
    int pos = params.optind;
    int off = params.optoff;
    const char* p = nullptr;
    // Continues inside a cluster. For "-ab" the first call returns a and leaves optind 2, optoff
    // 2; the second resumes at args[0] + 2, finds b and stores -1. The length test guards against
    // arguments that changed in between.
    if (pos > 1 && off >= 0 && off <= int(strlen(args[pos - 2])))
        p = args[pos - 2] + off;
    int status = 0;
    char letter[3] = {0, 0, 0};
    bool ended = false;
    if (!p || !*p) {
        if (pos > nargs || args[pos - 1][0] != '-' || !args[pos - 1][1]) {
            ended = true;
        } else {
            p = args[pos - 1] + 1;
            pos++;
            // "--" ends the options but is itself consumed, so pos is already past it. A lone "-"
            // or a plain word ends them with pos still on that word.
            if (p[0] == '-' && !p[1]) {
                ended = true;
            }
        }
    }
    const char* optarg = nullptr;
    bool optarg_unset = false;
    if (ended) {
        status = 1;
        letter[0] = '?';
        off = -1;
        optarg_unset = false;
    } else {
        char c = *p++;
        const char* q = optstr[0] == ':' ? optstr + 1 : optstr;
        // Steps over the colon behind a letter, so a colon is not compared as a letter itself.
        for (; *q && *q != c; q++)
            if (q[1] == ':')
                q++;
        static char buf[2];
        if (!*q || c == ':') {
            if (optstr[0] == ':') {
                buf[0] = c;
                optarg = buf;
            } else {
                err_printf("Illegal option -%c\n", c);
                optarg_unset = true;
            }
            letter[0] = '?';
        } else if (q[1] == ':') {
            if (*p) {
                optarg = p;
                // An argument uses up the rest of the word. The empty string makes the offset
                // below -1, which avoids subtracting pointers into different arguments.
                p = "";
            } else if (pos <= nargs) {
                optarg = args[pos - 1];
                pos++;
                p = "";
            } else if (optstr[0] == ':') {
                buf[0] = c;
                optarg = buf;
                letter[0] = ':';
                // Zero keeps the assignment below from replacing the letter already chosen.
                c = 0;
            } else {
                err_printf("No arg for -%c option\n", c);
                optarg_unset = true;
                letter[0] = '?';
                c = 0;
            }
            if (c)
                letter[0] = c;
        } else {
            optarg = "";
            letter[0] = c;
        }
        off = *p ? int(p - args[pos - 2]) : -1;
    }
    params.optind = pos;
    params.optoff = off;
    char num[16];
    snprintf(num, sizeof num, "%d", pos);
    int failed = 0;
    if (!ended) {
        if (optarg)
            failed |= set_variable_safely("OPTARG", optarg, 0);
        else if (optarg_unset)
            unset_variable("OPTARG");
    }
    // The callback would reset optoff and lose the place inside a cluster such as "-ab".
    failed |= set_variable_safely("OPTIND", num, var_no_callback);
    failed |= set_variable_safely(var, letter, 0);
    // All assignments have been tried by now; the scan is reset before the error unwinds, so the
    // next getopts starts afresh.
    if (failed) {
        params.optind = 1;
        params.optoff = -1;
        raise_exception(exc_error);
    }
    return status;
}

int read_builtin(int, char**)
{
    bool raw = false;
    const char* prompt = nullptr;
    int c;
    while ((c = next_option("p:r")) != 0) {
        if (c == 'p')
            prompt = option_argument;
        else
            raw = true;
    }
    if (prompt && isatty(0)) {
        fflush_all();
        (void)full_write(2, prompt, strlen(prompt));
    }
    char** names = argument_pointer;
    if (!*names)
        shell_error("arg count");
    const char* ifs = lookup_variable_env("IFS");
    // An unset IFS means the default separators, while an empty one leaves the table blank and
    // splits nothing.
    if (!ifs)
        ifs = " \t\n";
    bool separator[256] = {};
    for (const char* f = ifs; *f; f++)
        separator[static_cast<unsigned char>(*f)] = true;
    auto in_ifs = [&](char ch) { return separator[static_cast<unsigned char>(ch)]; };
    std::string field;
    int status = 0;
    bool escaped = false;
    bool at_start = true;
    // Bytes that came from a backslash escape are never separators: the
    // field ends in separators that go only after the last of them.
    size_t literal_end = 0;
    // A regular file is read a block at a time and the descriptor moved
    // back to just after the line; anything else a byte at a time, so that
    // nothing after the line is taken from the next reader.
    // Some regular files cannot seek (a kernel trace pipe): whether one can
    // is a property of the file, so the last file that could is not asked
    // again on every line of a loop.
    struct stat st;
    static dev_t seekable_dev;
    static ino_t seekable_ino;
    bool blocks = fstat(0, &st) == 0 && S_ISREG(st.st_mode);
    if (blocks && !(st.st_ino == seekable_ino && st.st_dev == seekable_dev && seekable_ino)) {
        blocks = lseek(0, 0, SEEK_CUR) >= 0;
        if (blocks) {
            seekable_dev = st.st_dev;
            seekable_ino = st.st_ino;
        }
    }
    char buf[256];
    ssize_t have = 0, at = 0;
    auto give_back = [&] {
        if (blocks && at < have)
            lseek(0, -off_t(have - at), SEEK_CUR);
    };
    // Runs on every way out, including an error from a read-only name or an interrupt. With 256
    // bytes read and a line of 10, the descriptor moves back by 246.
    kx::scope_exit back(give_back);
    for (;;) {
        if (at == have) {
            ssize_t n = read(0, buf, blocks ? sizeof buf : 1);
            if (n < 0 && errno == EINTR) {
                check_interrupt();
                continue;
            }
            // End of input or an error gives status 1, but what was gathered so far is still
            // assigned below.
            if (n <= 0) {
                status = 1;
                break;
            }
            have = n;
            at = 0;
        }
        if (!escaped && !at_start) {
            // A run of plain bytes goes in one piece.
            ssize_t k = at;
            while (k < have) {
                char b = buf[k];
                // Separators stop the run only while another name follows, since the last name
                // takes the rest of the line with its separators.
                if (b == '\n' || b == '\0' || (b == '\\' && !raw) || (names[1] && in_ifs(b)))
                    break;
                k++;
            }
            if (k > at) {
                field.append(buf + at, size_t(k - at));
                at = k;
                continue;
            }
        }
        char ch = buf[at++];
        // Values are C strings and cannot hold a NUL, so it is dropped, without ending a pending
        // escape.
        if (ch == '\0')
            continue;
        if (escaped) {
            escaped = false;
            // A backslash before a newline joins the two lines and leaves no byte behind.
            if (ch == '\n')
                continue;
            field += ch;
            literal_end = field.size();
            at_start = false;
            continue;
        }
        if (!raw && ch == '\\') {
            escaped = true;
            continue;
        }
        if (ch == '\n')
            break;
        // When IFS begins with a space, a run of any separators counts as one: with " :" the line
        // "a::b" gives a and b. With ":" alone, three names get a, an empty field and b.
        if (at_start && ifs[0] == ' ' && in_ifs(ch))
            continue;
        if (at_start && in_ifs(ch) && (ch == ' ' || ch == '\t' || ch == '\n'))
            continue;
        if (names[1] && in_ifs(ch)) {
            set_variable(*names, field.c_str(), 0);
            names++;
            field.clear();
            literal_end = 0;
            at_start = true;
            continue;
        }
        field += ch;
        at_start = false;
    }
    // Trailing separators are dropped, but not past an escaped byte: "a", an escaped space and two
    // plain spaces leave "a" and one space.
    while (field.size() > literal_end && in_ifs(field.back()))
        field.pop_back();
    set_variable(*names, field.c_str(), 0);
    // Names beyond the last field are set to the empty string, so no value from an earlier line
    // remains.
    while (*++names)
        set_variable(*names, "", 0);
    return status;
}

} // namespace sh
