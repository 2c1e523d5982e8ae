// linectl: controls and queries the DSL line through the command file of
// the chipset driver, and shows the answers the driver leaves in its result
// files.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <initializer_list>
#include <string_view>

#include "kx_config.h"

namespace {

constexpr int max_options = 24; // option records per command, and option names per table entry
constexpr int max_values = 24;  // value words per option record
constexpr size_t command_buffer_size = 1024;
constexpr size_t command_text_size = 2000;
constexpr size_t shell_command_size = 64;

constexpr char control_file[] = "/proc/tc3162/tcci_cmd";
constexpr char result_file[] = "/tmp/linectl_result.txt";
constexpr char delt_result_file[] = "/tmp/linectl_result_delt.txt";

// The management software tells outcomes apart by these codes alone.
enum : int {
    status_ok = 0,
    status_no_driver = 1,
    status_bad_command = 102,
    status_too_many_values = 103,
    status_bad_option = 104,
    status_too_many_options = 105,
};

// Modulation flags, in the order the "std manual" shell command takes them.
enum : int { mod_d, mod_t, mod_l, mod_2, mod_p, mod_count };

} // namespace

struct linectl_option {
    const char* name;
    const char* values[max_values];
    int value_count;
};

struct linectl_options {
    linectl_option records[max_options];
    int count;
};

struct linectl_command;
using linectl_action = int (*)(const linectl_command&, const linectl_options&);

// One command of the table: its name, the option names its parser accepts
// (ending with an empty name, then null entries) and its action.
struct linectl_command {
    char name[16];
    const char* options[max_options];
    linectl_action action;
};

int linectl_cmd_begin(const linectl_command&, const linectl_options&);
int linectl_cmd_end(const linectl_command&, const linectl_options&);
int linectl_cmd_connect(const linectl_command&, const linectl_options&);
int linectl_cmd_configure(const linectl_command&, const linectl_options&);
int linectl_cmd_info(const linectl_command&, const linectl_options&);
int linectl_cmd_delt(const linectl_command&, const linectl_options&);
int linectl_cmd_query(const linectl_command&, const linectl_options&);
int linectl_cmd_help(const linectl_command&, const linectl_options&);

// The legacy configuration has no "--mode" query; its info entry ends earlier.
constexpr linectl_command linectl_commands[] = {
    {"begin", {"--up", "--modulation", "--bitswap", "--sra", ""}, linectl_cmd_begin},
    {"end", {""}, linectl_cmd_end},
    {"connect", {"--up", "--down", ""}, linectl_cmd_connect},
    {"configure", {"--modulation", "--bitswap", "--sra", ""}, linectl_cmd_configure},
    {"info",
     {"--state", "--show", "--stats", "--showtime", "--total", kx_legacy ? "" : "--mode",
      kx_legacy ? nullptr : ""},
     linectl_cmd_info},
    {"delt", {"--start", "--status", "--show", ""}, linectl_cmd_delt},
    {"fwversion", {""}, linectl_cmd_query},
    {"driverversion", {""}, linectl_cmd_query},
    {"version", {""}, linectl_cmd_query},
    {"uptime", {""}, linectl_cmd_query},
    {"help", {""}, linectl_cmd_help},
    {"", {}, nullptr},
};

// The words of the command being built, each preceded by a blank.
char linectl_command_buffer[command_buffer_size];
size_t linectl_command_length;
int linectl_modulation_flags[mod_count];
// Set while the delt command runs: its answers live in a file of their own.
bool linectl_delt_flag;

int linectl_append_word(const char* word);
int linectl_send_command();
void linectl_show_result();
void VXK_LINECTL_HelpProc();

namespace {

// The fixed texts are whole lines, each written in one piece; a failed
// write has nowhere to be reported.
void write_text(int fd, std::string_view text)
{
    if (write(fd, text.data(), text.size()) < 0)
        return;
}

void say(std::string_view text) { write_text(STDOUT_FILENO, text); }

void clear_modulation_flags()
{
    for (int& flag : linectl_modulation_flags)
        flag = 0;
}

bool any_modulation_flag()
{
    for (int flag : linectl_modulation_flags)
        if (flag != 0)
            return true;
    return false;
}

void start_command(const char* name)
{
    linectl_command_length = 0;
    linectl_command_buffer[0] = '\0';
    // Command names come from the table and always fit an empty buffer.
    (void)linectl_append_word(name);
}

const linectl_command* find_command(const linectl_command* table, std::string_view word)
{
    // The empty name ends the table; it is never a command.
    for (const linectl_command* command = table; command->name[0] != '\0'; ++command)
        if (word == command->name)
            return command;
    return nullptr;
}

bool is_option_of(const linectl_command& command, std::string_view word)
{
    for (const char* option : command.options) {
        if (option == nullptr)
            break;
        if (word == option)
            return true;
    }
    return false;
}

// info, delt and connect look at their first option only, which must carry
// no values and be one of `allowed`.
const linectl_option* first_plain_option(const linectl_options& options,
                                         std::initializer_list<std::string_view> allowed)
{
    if (options.count == 0)
        return nullptr;
    const linectl_option& first = options.records[0];
    if (first.value_count != 0)
        return nullptr;
    for (std::string_view name : allowed)
        if (name == first.name)
            return &first;
    return nullptr;
}

int send_one(const char* command, const char* option)
{
    start_command(command);
    if (linectl_append_word(option) != 0)
        return status_bad_option;
    return linectl_send_command() == 0 ? status_ok : status_no_driver;
}

} // namespace

// Appends a blank and `word`; refuses (-1) when the blank, the word and the
// terminating NUL would not fit the buffer.
int linectl_append_word(const char* word)
{
    size_t length = strlen(word);
    if (linectl_command_length + 1 + length >= command_buffer_size)
        return -1;
    linectl_command_buffer[linectl_command_length] = ' ';
    memcpy(linectl_command_buffer + linectl_command_length + 1, word, length + 1);
    linectl_command_length += 1 + length;
    return 0;
}

// Hands the command to the driver, or, with modulation flags set, to the
// DSL subsystem's shell command. Returns 0 or -1 (reported).
int linectl_send_command()
{
    static_assert(sizeof("linectl") - 1 + command_buffer_size <= command_text_size);
    char text[command_text_size];
    int length = snprintf(text, sizeof text, "linectl%s", linectl_command_buffer);

    if (any_modulation_flag()) {
        char shell[shell_command_size];
        snprintf(shell, sizeof shell, "wan ghs set std manual %d %d %d %d %d",
                 linectl_modulation_flags[mod_d] != 0, linectl_modulation_flags[mod_t] != 0,
                 linectl_modulation_flags[mod_l] != 0, linectl_modulation_flags[mod_2] != 0,
                 linectl_modulation_flags[mod_p] != 0);
        clear_modulation_flags();
        // The shell command's own result is not examined.
        (void)system(shell);
        return 0;
    }

    // Opened as with mode "w": the driver's /proc directory refuses to
    // create the file when the driver does not offer it.
    int fd = open(control_file, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0) {
        say("open /proc/tc3162/tcci_cmd fail\n");
        return -1;
    }
    // The driver takes one command per write; a short or failed write, or a
    // failed close, means the driver did not take it.
    ssize_t written = write(fd, text, size_t(length));
    int closed = close(fd);
    if (written != length || closed != 0) {
        say("write /proc/tc3162/tcci_cmd fail\n");
        return -1;
    }
    return 0;
}

// Shows the driver's answer through the shell's cat; the delt answer is
// removed once shown, so a stale one is never shown twice.
void linectl_show_result()
{
    const char* file = linectl_delt_flag ? delt_result_file : result_file;
    static_assert(sizeof("cat ") - 1 + sizeof delt_result_file <= shell_command_size);
    char shell[shell_command_size];
    snprintf(shell, sizeof shell, "cat %s", file);
    (void)system(shell);
    if (linectl_delt_flag)
        unlink(delt_result_file);
}

void VXK_LINECTL_HelpProc()
{
    constexpr std::string_view usage = "Usage: linectl begin\n"
                                       "                 [--up]\n"
                                       "                 [--modulation {a|d|l|t|2|p|e|m}]\n"
                                       "                 [--bitswap {on|off}]\n"
                                       "                 [--sra {on|off}]\n"
                                       "       linectl end\n"
                                       "       linectl connect [--up] [--down]\n"
                                       "       linectl info [--state] [--show] [--stats]\n"
                                       "       linectl fwversion\n"
                                       "       linectl driverversion\n"
                                       "       linectl version\n"
                                       "       linectl delt [--start] [--status] [--show "
                                       "{actpsd|actatp|hlinscale|hlin|qln|snr|bits|gains}]\n"
                                       "       linectl uptime\n"
                                       "       linectl help\n";
    write_text(STDERR_FILENO, usage);
}

// Parses the words after a command name into option records and runs the
// command's action. A word naming another command ends this one; the count
// of words this command took is stored in `consumed`.
int linectl_parse_command(const linectl_command& command, int word_count, char** words,
                          const linectl_command* table, int* consumed)
{
    linectl_options options{};
    linectl_option* current = nullptr;
    int index = 0;
    for (; index < word_count; ++index) {
        std::string_view word = words[index];
        if (is_option_of(command, word)) {
            if (options.count == max_options) {
                say("Too many options.\n");
                return status_too_many_options;
            }
            current = &options.records[options.count++];
            current->name = words[index];
            continue;
        }
        if (find_command(table, word) != nullptr)
            break;
        if (current == nullptr) {
            say("Too many options\n");
            return status_too_many_options;
        }
        if (current->value_count == max_values) {
            say("Invalid option\n");
            return status_too_many_values;
        }
        current->values[current->value_count++] = words[index];
    }
    *consumed = index;
    return command.action(command, options);
}

int linectl_cmd_query(const linectl_command& command, const linectl_options&)
{
    start_command(command.name);
    if (linectl_send_command() != 0)
        return status_no_driver;
    linectl_show_result();
    return status_ok;
}

// Without an option there is no question to ask: nothing is sent (as for
// delt and connect).
int linectl_cmd_info(const linectl_command& command, const linectl_options& options)
{
    const linectl_option* option = first_plain_option(options, {"--state", "--show", "--stats"});
    if (option == nullptr)
        return status_bad_option;
    int status = send_one(command.name, option->name);
    if (status != status_ok)
        return status;
    linectl_show_result();
    return status_ok;
}

int linectl_cmd_delt(const linectl_command& command, const linectl_options& options)
{
    // Only this command's own answer comes from the delt file; a query
    // later on the same command line shows its own result again.
    struct delt_scope {
        delt_scope() { linectl_delt_flag = true; }
        ~delt_scope() { linectl_delt_flag = false; }
    } scope;

    const linectl_option* option = first_plain_option(options, {"--start", "--status", "--show"});
    if (option == nullptr)
        return status_bad_option;
    int status = send_one(command.name, option->name);
    if (std::string_view{option->name} == "--start") {
        if (status == status_no_driver)
            say("start adsl delt fail.\n");
        return status;
    }
    if (status != status_ok)
        return status;
    linectl_show_result();
    return status_ok;
}

int linectl_cmd_connect(const linectl_command& command, const linectl_options& options)
{
    const linectl_option* option = first_plain_option(options, {"--up", "--down"});
    if (option == nullptr)
        return status_bad_option;
    return send_one(command.name, option->name);
}

int linectl_cmd_end(const linectl_command& command, const linectl_options&)
{
    start_command(command.name);
    return linectl_send_command() == 0 ? status_ok : status_no_driver;
}

int linectl_cmd_configure(const linectl_command&, const linectl_options&) { return status_ok; }

int linectl_cmd_help(const linectl_command&, const linectl_options&)
{
    VXK_LINECTL_HelpProc();
    return status_ok;
}

namespace {

enum class modulation_result : int { send, annex_b_done, rejected };

// Appends the letters of a --modulation value, setting the flags of the
// standards that go through the "std manual" shell command.
modulation_result append_modulation(const char* letters)
{
    clear_modulation_flags();
    for (const char* letter = letters; *letter != '\0'; ++letter) {
        // Annex B is chosen through the shell alone and ends the action; the
        // legacy firmware does not know the letter.
        if constexpr (!kx_legacy) {
            if (*letter == 'b') {
                // Flags set by earlier letters must not leak into the next
                // command sent on this command line.
                clear_modulation_flags();
                (void)system("wan ghs set annex b");
                return modulation_result::annex_b_done;
            }
        }
        int flag = -1;
        switch (*letter) {
        case 'a':
        case 'e':
        case 'm':
            break;
        case 'd':
            flag = mod_d;
            break;
        case 't':
            flag = mod_t;
            break;
        case 'l':
            flag = mod_l;
            break;
        case '2':
            flag = mod_2;
            break;
        case 'p':
            flag = mod_p;
            break;
        default:
            clear_modulation_flags();
            return modulation_result::rejected;
        }
        char word[2] = {*letter, '\0'};
        // A value longer than the buffer holds is refused whole rather than
        // sent cut short.
        if (linectl_append_word(word) != 0) {
            clear_modulation_flags();
            return modulation_result::rejected;
        }
        if (flag >= 0)
            linectl_modulation_flags[flag] = 1;
    }
    return modulation_result::send;
}

bool is_on_off(std::string_view value) { return value == "on" || value == "off"; }

} // namespace

// Each option is sent as a command of its own, in the order given.
int linectl_cmd_begin(const linectl_command& command, const linectl_options& options)
{
    bool seen_up = false;
    bool seen_modulation = false;
    bool seen_bitswap = false;
    bool seen_sra = false;
    for (int index = 0; index < options.count; ++index) {
        const linectl_option& option = options.records[index];
        std::string_view name = option.name;
        start_command(command.name);
        if (name == "--up") {
            if (seen_up)
                return status_bad_option;
            seen_up = true;
            if (linectl_append_word(option.name) != 0)
                return status_bad_option;
        } else if (name == "--modulation") {
            if (seen_modulation || option.value_count != 1)
                return status_bad_option;
            seen_modulation = true;
            if (linectl_append_word(option.name) != 0)
                return status_bad_option;
            switch (append_modulation(option.values[0])) {
            case modulation_result::send:
                break;
            case modulation_result::annex_b_done:
                return status_ok;
            case modulation_result::rejected:
                return status_bad_option;
            }
        } else if (name == "--bitswap" || name == "--sra") {
            bool& seen = name == "--bitswap" ? seen_bitswap : seen_sra;
            if (seen || option.value_count != 1 || !is_on_off(option.values[0]))
                return status_bad_option;
            seen = true;
            if (linectl_append_word(option.name) != 0 || linectl_append_word(option.values[0]) != 0)
                return status_bad_option;
        } else if (!name.empty()) {
            return status_bad_option;
        }
        if (linectl_send_command() != 0)
            return status_no_driver;
    }
    return status_ok;
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        VXK_LINECTL_HelpProc();
        return status_ok;
    }
    int next = 1;
    while (next < argc) {
        const linectl_command* command = find_command(linectl_commands, argv[next]);
        if (command == nullptr) {
            write_text(STDERR_FILENO, "linectl: invalid command parameters.\n");
            return status_bad_command;
        }
        int consumed = 0;
        int status = linectl_parse_command(*command, argc - next - 1, argv + next + 1,
                                           linectl_commands, &consumed);
        if (status != status_ok)
            return status;
        next += 1 + consumed;
    }
    return status_ok;
}
