// State shared by the modules of the command shell: the frame, the lexer and
// parser, input sources and aliases, word expansion, evaluation and
// redirection, jobs, variables, arithmetic and the built-in commands.
#pragma once

#include "core/libkx.h"
#include "shell/lineedit.h"

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

namespace sh {

// ---- Frame (main.cpp) ----

// The state every shell starts from (also used by the fuzz targets).
void init_shell();
// What the top-level handler resets after an error, without the exit.
void recover_from_error(int kind);
extern int message_fd; // where the shell's messages go (2)

enum option_index : int {
    opt_errexit, opt_noglob, opt_ignoreeof, opt_interactive, opt_monitor, opt_noexec,
    opt_stdin, opt_xtrace, opt_verbose, opt_noclobber, opt_allexport, opt_notify,
    opt_nounset, opt_vi, option_count
};
extern char optlist[option_count];
inline bool option(int i) { return optlist[i] != 0; }

enum exception_kind : int {
    exc_interrupt = 0, exc_error = 1, exc_exec_failed = 3, exc_exit = 4, exc_signal = 5
};
// What unwinds the shell: the kind is also kept in `shell.exception`.
struct shell_exception {
    int kind;
};

enum skip_bits : int {
    skip_break = 1, skip_continue = 2, skip_function = 4, skip_file = 8, skip_eval = 0x10
};

enum signal_mode : uint8_t {
    sig_unknown = 0, sig_default, sig_caught, sig_ignored, sig_hard_ignored, sig_reset
};
inline constexpr int trap_count = 128;

struct shell_state_t {
    pid_t root_pid;
    int subshell_level;
    const char* minusc;
    char* logical_dir;
    char* physical_dir;
    const char* arg0;
    int exception;
    volatile sig_atomic_t critical_count;
    volatile sig_atomic_t interrupt_pending;
    volatile sig_atomic_t wait_interruptible;
    volatile sig_atomic_t pending_signal;
    char* traps[trap_count];
    bool login;
    char empty_string[1];
    uint8_t signal_modes[trap_count];
    volatile sig_atomic_t signal_received[trap_count];
};
extern shell_state_t shell;

extern int evaluation_skip;
extern int exit_status;
extern int exit_trap_status; // while the EXIT trap runs: the status it ends with, else -1
extern const char* command_name;
extern int current_line; // line of the command being run, for messages

[[noreturn]] void raise_exception(int kind);
[[noreturn]] void shell_error(const char* fmt, ...) KX_PRINTF(1, 2);
[[noreturn]] void raise_error_of_kind(int kind, const char* fmt, ...) KX_PRINTF(2, 3);
[[noreturn]] void syntax_error(const char* text);
void print_shell_message(const char* fmt, ...) KX_PRINTF(1, 2);
void vprint_shell_message(const char* fmt, va_list ap) KX_PRINTF(1, 0);
int parse_number(const char* text);
const char* error_text(int err, const char* text);
[[noreturn]] void raise_interrupt();

inline void interrupts_off() { shell.critical_count = shell.critical_count + 1; }
void interrupts_on();
void force_interrupts_on();
// Called where a blocking call came back with EINTR: unwinds when an
// interrupt is due.
void check_interrupt();

struct critical_section {
    critical_section() { interrupts_off(); }
    ~critical_section() { if (shell.critical_count > 0) shell.critical_count = shell.critical_count - 1; }
    critical_section(const critical_section&) = delete;
    critical_section& operator=(const critical_section&) = delete;
};

int command_loop(int top);
int evaluate_string(const char* text, int mask);
void read_profile(const char* path);
[[noreturn]] void exit_shell();
void process_options(bool from_command_line);
void options_changed();
void set_signal_mode(int signo);
void ignore_signal_permanently(int signo);
void run_pending_traps();
void clear_traps_in_child();
extern bool traps_set; // some trap has a non-empty action

extern char** argument_pointer;
extern char* option_argument;
int next_option(const char* optstring);

// Allocation stack: everything one command needs, released at once.
struct stack_block;
struct stack_mark {
    stack_block* block;
    char* next_free;
    size_t left;
    stack_mark* prev;
};
void* stack_alloc(size_t n);
void set_stack_mark(stack_mark* mark);
void pop_stack_mark(stack_mark* mark);
char* stack_strdup(const char* text);
char* stack_strndup(const char* text, size_t n);
// Holds a mark for the extent of a scope.
struct stack_scope {
    stack_mark mark;
    stack_scope() { set_stack_mark(&mark); }
    ~stack_scope() { pop_stack_mark(&mark); }
    stack_scope(const stack_scope&) = delete;
    stack_scope& operator=(const stack_scope&) = delete;
};
void* shell_malloc(size_t n);
void* shell_realloc(void* p, size_t n);
char* shell_strdup(const char* s);

// Guarded output: a failed write sets the indicator that call_builtin reads.
void out_write(int fd, const char* s, size_t n);
void fflush_all();
void reset_option_scanner(char** argv);
std::string option_letters_on();
int current_input_fd(); // -1 while a string is read
// Unwinds with "nesting too deep" before the machine stack runs out.
void check_stack();
// Ends a forked child the way the top level would, without unwinding the
// frames it inherited from its parent (whose depth grows with nesting).
[[noreturn]] void end_child(int kind);
// Runs body in a forked child, which then ends.
template <class F> [[noreturn]] void run_child(F body)
{
    int kind = exc_exit;
    try {
        body();
    } catch (const shell_exception& e) {
        kind = e.kind;
    }
    end_child(kind);
}
bool stack_too_deep();
void out_str(const char* s);
void out_printf(const char* fmt, ...) KX_PRINTF(1, 2);
void err_printf(const char* fmt, ...) KX_PRINTF(1, 2);
extern bool stdout_error;

// ---- Parse trees (parser.cpp) ----

enum node_kind : int {
    n_cmd = 0, n_pipe, n_redir, n_backgnd, n_subshell, n_and, n_or, n_semi, n_if, n_while,
    n_until, n_for, n_case, n_clist, n_defun, n_arg, n_to, n_clobber, n_from, n_fromto,
    n_append, n_tofd, n_fromfd, n_here, n_xhere, n_not
};

enum marker : unsigned char {
    marker_escape = 0x81, marker_variable = 0x82, marker_variable_end = 0x83,
    marker_backquote = 0x84, marker_backquote_quoted = 0x85, marker_arith = 0x86,
    marker_arith_end = 0x87, marker_quote = 0x88
};
inline bool is_marker(int c) { return c >= 0x81 && c <= 0x88; }
enum var_form : int {
    vs_normal = 1, vs_minus, vs_plus, vs_question, vs_assign, vs_trimright, vs_trimright_max,
    vs_trimleft, vs_trimleft_max, vs_length, vs_type = 0x0f, vs_nul = 0x10, vs_quote = 0x80
};

struct node;
struct node_list {
    node_list* next;
    node* n;
};
struct node {
    int kind;
    int flag;       // pipeline: background; redirection: descriptor
    int dupfd;      // duplication target (-1 close)
    int line;       // line the command started on
    node* n1;       // left, test, command, body of a defun
    node* n2;       // right, then-part, body
    node* n3;       // else-part
    node* next;     // chains of words, redirections, case items
    node* args;     // words, patterns, subject
    node* assign;   // prefix assignments
    node* redirect; // redirections
    node_list* list;  // pipeline commands
    char* text;     // word text, variable or function name
    node_list* subst; // command substitutions of a word
    node* target;   // redirection target word, here-document body
    char* expanded; // expanded file name
};

extern int line_number;
extern int command_start_line;
extern int parse_depth; // non-zero while a command is being parsed
extern bool in_backquote_parse;
node* parse_next_command(bool interactive);
extern node* const end_of_input;
int find_keyword(const char* text);
const char* end_of_name(const char* text);
bool is_name(const char* text);
bool is_assignment(const char* text);
void fix_redirection_fd(node* n, const char* text, bool at_run_time);
void reset_parser();
node* copy_tree(node* n, std::vector<void*>& owner);

// ---- Input sources and aliases (input.cpp) ----

inline constexpr int char_eof = -1000;
inline constexpr int char_end_of_alias = -1001;
struct alias_entry {
    alias_entry* next;
    char* name;
    char* value;
    int flags;
};
enum : int { alias_in_use = 1, alias_dead = 2 };
int read_char();
int read_char_no_alias_end();
void unget_char();
int set_input_file(const char* path, int flags);
void set_input_string(const char* text);
void push_string(const char* text, alias_entry* alias);
void pop_string();
void pop_file();
void pop_all_files();
void close_script_input();
void set_prompt(int which);
void reset_input();
void sync_script_input();
extern bool prompting;
extern bool prompt_needed;
// The interactive line editor's settings and history (shell/lineedit.h),
// made at start-up with history, completion and the shell's own PATH.
extern line_input_t* line_editor;
extern bool check_next_word_alias;
alias_entry* lookup_alias(const char* name, bool skip_in_use);
alias_entry** alias_slot(const char* name);
int remove_alias(const char* name);
void remove_all_aliases();
void print_alias(const alias_entry* a);
extern alias_entry* alias_table[39];

// ---- Word expansion (expand.cpp) ----

enum expand_flags : int {
    expand_full = 1, expand_tilde = 2, expand_assignment = 4, expand_redirection = 8,
    expand_case = 0x10
};
using string_list = std::vector<char*>;
void expand_argument(node* word, string_list* list, int flags);
// Here-document body: the expanded text.
std::string expand_here_document(node* word);
char* make_glob_pattern(const char* text, bool quoted);
// Quote removal on the allocation stack; with glob, escaped characters keep
// a backslash (outside quotes only, with quoted).
char* remove_escapes(const char* text, bool glob, bool quoted);
char* remove_escapes_copy(const char* text);
std::string single_quote(const char* text);
extern int back_quote_status;
extern int here_document_fd;

// ---- Evaluation and redirection (eval.cpp) ----

enum eval_flags : int { eval_exit = 1, eval_tested = 2 };
void evaluate_tree(node* n, int flags);
extern int loop_depth;
extern int skip_count;
extern int function_depth;
extern char** command_environment;
enum command_kind : int { cmd_unknown = -1, cmd_normal = 0, cmd_function = 1, cmd_builtin = 2 };
struct builtin_entry;
struct function_block {
    int refcount;
    node* body;
    std::vector<void*> owner;
};
struct command_entry {
    command_entry* next;
    union {
        int index;
        const builtin_entry* builtin;
        function_block* function;
    } param;
    int kind;
    bool rehash;
    char name[1];
};
struct command_result {
    int kind;
    union {
        int index;
        const builtin_entry* builtin;
        function_block* function;
    } param;
};
void find_command(const char* name, command_result* result, int flags, const char* path);
command_entry* lookup_command_entry(const char* name, bool create);
void delete_command_entry(const char* name);
void clear_command_entries(int first_changed);
void mark_commands_for_rehash();
void path_changed(const char* value);
const char* next_path_entry(const char** cursor, const char* name, const char** option_text);
[[noreturn]] void shell_exec(char** argv, const char* path, int index);
void release_function(function_block* f);
void unset_function(const char* name);
void print_command_table();
int hash_command(const char* name, bool report);
extern int builtin_location;
extern int last_search_error; // errno of the last failed command search
void pop_redirections(bool drop);
void clear_redirections(bool drop);
const char* path_value();
struct command_entry_iter {
    static command_entry* table[31];
};

// ---- Jobs (jobs.cpp) ----

struct process_record {
    pid_t pid;
    int status;
    char* text;
};
struct job;
enum fork_mode : int { fork_foreground = 0, fork_background = 1, fork_no_job = 2 };
job* make_job(node* n, int processes);
pid_t fork_shell(job* j, node* n, int mode);
// A plain program started without a copy of the shell; -1 when the
// command is not one (see eval.cpp).
pid_t spawn_plain_command(job* j, node* cmd, int in, int out, int next_read, int mode,
                          bool substitutions);
// Records a process started for a job without fork_shell.
void record_process(job* j, pid_t pid, node* n);
// The terminal descriptor of job control, -1 when there is none.
int job_terminal();
int wait_for_job(job* j);
int wait_one(bool block, job* interest);
void forget_jobs();
int stopped_jobs();
void set_job_control(bool on);
void show_changed_jobs();
extern pid_t last_background_pid;
extern bool job_control;
void halve_stopped_warning();
// The first pid of a job; *own_group: the job has a process group of its own.
int get_job_pid(const char* spec, bool* own_group);
std::string command_text(node* n);

// ---- Variables (var.cpp) ----

enum var_flags : int {
    var_export = 0x1, var_readonly = 0x2, var_fixed_entry = 0x4, var_fixed_text = 0x8,
    var_on_stack = 0x10, var_unset = 0x20, var_no_callback = 0x40, var_do_not_set = 0x80,
    var_no_copy = 0x100
};
struct variable {
    variable* next;
    int flags;
    char* text;
    void (*callback)(const char* value);
};
struct positional_parameters {
    int count;
    int optind;
    int optoff;
    bool owned;
    char** p;
};
extern positional_parameters params;
void init_variables();
bool same_name(const char* a, const char* b);
const char* lookup_variable(const char* name);
const char* lookup_variable_env(const char* name);
void set_variable(const char* name, const char* value, int flags);
void set_variable_entry(const char* text, int flags);
int set_variable_safely(const char* name, const char* value, int flags);
int unset_variable(const char* name);
void apply_assignments(const string_list& list, int flags);
char** list_variables(int required, int excluded);
void show_variables(const char* prefix, int required, int excluded);
void set_positional(char** argv);
void free_parameters(positional_parameters* p);
struct local_record;
extern local_record* local_list;
void make_local(const char* argument);
void pop_locals();
const char* ifs_value();
extern bool mail_changed;
variable* find_variable(const char* name);

// ---- Arithmetic (arith.cpp) ----

// Error codes: 0, -1 syntax, -2 division by zero, -3 negative exponent,
// -5 recursion, -6 too deep.
kx::long_t arith_evaluate(const char* expression, int* error);
kx::long_t arith_expand(const char* expression);
// Writes the decimal form of v (no NUL) and returns its length; buf holds 21.
size_t format_number(char* buf, long v);

// ---- Built-in commands (builtins.cpp) ----

enum builtin_attributes : int { builtin_special = 1, builtin_regular = 2, builtin_assignment = 4 };
struct builtin_entry {
    const char* name;
    int (*function)(int argc, char** argv);
    int attributes;
};
const builtin_entry* find_builtin(const char* name);
extern const builtin_entry null_builtin;
void set_working_dir(const char* dir, bool record_old);
int describe_command(const char* name, int verbose);

int true_builtin(int, char**);
int false_builtin(int, char**);
int dot_builtin(int, char**);
int alias_builtin(int, char**);
int unalias_builtin(int, char**);
int break_builtin(int, char**);
int cd_builtin(int, char**);
int command_builtin(int, char**);
int eval_builtin(int, char**);
int exec_builtin(int, char**);
int exit_builtin(int, char**);
int export_builtin(int, char**);
int fg_bg_builtin(int, char**);
int getopts_builtin(int, char**);
int hash_builtin(int, char**);
int help_builtin(int, char**);
int jobs_builtin(int, char**);
int kill_builtin(int, char**);
int let_builtin(int, char**);
int local_builtin(int, char**);
int pwd_builtin(int, char**);
int read_builtin(int, char**);
int return_builtin(int, char**);
int set_builtin(int, char**);
int shift_builtin(int, char**);
int times_builtin(int, char**);
int trap_builtin(int, char**);
int type_builtin(int, char**);
int ulimit_builtin(int, char**);
int umask_builtin(int, char**);
int unset_builtin(int, char**);
int wait_builtin(int, char**);
int null_command_builtin(int, char**);

} // namespace sh

int ash_main(int argc, char** argv);
int kill_main(int argc, char** argv);
