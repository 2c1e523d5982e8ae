// Fuzz target for word expansion: the first byte picks IFS and the
// expansion flags, the rest is parsed as a command whose words are then
// expanded over a fixed set of variables and positional parameters. Words
// with command substitutions are skipped (they would fork); pathname
// expansion is off so that no run reads the file system.
// Run with ASAN_OPTIONS=detect_leaks=0, like every target of this tree.
#include "tools/fuzz/fuzz_shell.h"

namespace {
bool start()
{
    start_fuzz_shell();
    sh::optlist[sh::opt_noglob] = 1;
    return true;
}

constexpr const char* ifs_choices[] = {nullptr, " \t\n", "", ":", " :", "a", "\\*"};

void reset_variables(unsigned pick)
{
    const char* ifs = ifs_choices[pick % 7];
    if (ifs)
        sh::set_variable("IFS", ifs, 0);
    else
        sh::unset_variable("IFS");
    sh::set_variable("x", " a  b ", 0);
    sh::set_variable("p", "/usr/local/bin/tool.tar.gz", 0);
    sh::set_variable("q", "'\"\\*?[]~$", 0);
    sh::set_variable("n", "12", 0);
    sh::set_variable("e", "", 0);
    sh::unset_variable("u");
    sh::optlist[sh::opt_nounset] = (pick >> 3) & 1;
    static char a1[] = "one", a2[] = "two words", a3[] = "", a4[] = "*";
    static char* argv[] = {a1, a2, a3, a4, nullptr};
    sh::set_positional(argv + ((pick >> 4) & 3));
}

bool has_substitution(const sh::node* w)
{
    return w->subst != nullptr;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = start();
    (void)ready;
    if (size < 1)
        return 0;
    unsigned pick = data[0];
    std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    text += '\n';
    run_in_shell([&] {
        reset_variables(pick);
        sh::set_input_string(text.c_str());
        kx::scope_exit pop([] { sh::pop_file(); });
        sh::node* n = sh::parse_next_command(false);
        if (n && n != sh::end_of_input && n->kind == sh::n_cmd) {
            static constexpr int flag_sets[] = {
                sh::expand_full | sh::expand_tilde, sh::expand_assignment,
                sh::expand_tilde | sh::expand_redirection, sh::expand_tilde | sh::expand_case};
            int flags = flag_sets[(pick >> 6) & 3];
            for (sh::node* w = n->args; w; w = w->next) {
                if (has_substitution(w))
                    continue;
                sh::string_list out;
                sh::expand_argument(w, &out, flags);
            }
        }
    });
    sh::evaluation_skip = 0;
    return 0;
}
