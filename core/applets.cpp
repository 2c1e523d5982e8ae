// The applet table and dispatch: which applet runs under which name, the
// multi-call binary's own answers (function listing, --install, --help) and
// the usage texts.
#include "core/libkx.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>

#include "applet_tables.h"
#include "platform/bunzip.h"

namespace {

constexpr bool names_sorted()
{
    for (int i = 1; i < applet_count; i++) {
        const char* a = applet_name_list + applet_name_offsets[i - 1];
        const char* b = applet_name_list + applet_name_offsets[i];
        while (*a && *a == *b)
            a++, b++;
        if ((unsigned char)*a >= (unsigned char)*b)
            return false;
    }
    return true;
}
static_assert(names_sorted(), "the applet table must be in strcmp order");

constexpr const char* install_directories[] = {"", "/bin", "/sbin", "/usr/bin", "/usr/sbin"};

const char* name_of(int index) { return applet_name_list + applet_name_offsets[index]; }

unsigned install_index_of(int index)
{
    return (applet_install_index[index / 2] >> (index % 2 * 4)) & 0x0f;
}

void print_function_listing()
{
    printf("%s multi-call binary\n", kx_banner);
    fputs("Copyright (C) the Kaltrop authors.\n"
          "This is the command-line userland of the gateway; each function below\n"
          "runs when the binary is started under its name.\n"
          "\n"
          "Usage: kaltrop [function] [arguments]...\n"
          "   or: function [arguments]...\n"
          "\n"
          "\tKaltrop is a multi-call binary that combines many common Unix\n"
          "\tutilities into a single executable.  Most people will create a\n"
          "\tlink to kaltrop for each function they wish to use and Kaltrop\n"
          "\twill act like whatever it was invoked as!\n"
          "\n"
          "Currently defined functions:\n",
          stdout);
    int col = 0;
    for (int i = 0; i < applet_count; i++) {
        if (col >= 53) {
            fputs(",\n", stdout);
            col = 0;
        }
        col += printf("%s%s", col ? ", " : "\t", name_of(i));
    }
    fputs("\n\n", stdout);
}

// Links every applet name to the running executable; existing files stay.
void install_links(bool symbolic)
{
    char* target = xmalloc_readlink(kx_kaltrop_exec_path);
    if (!target)
        target = xstrdup(kx_kaltrop_exec_path);
    for (int i = 0; i < applet_count; i++) {
        char* path = concat_path_file(install_directories[install_index_of(i)], name_of(i));
        int rc = symbolic ? symlink(target, path) : link(target, path);
        if (rc != 0 && errno != EEXIST)
            kx_simple_perror_msg(path);
        free(path);
    }
    free(target);
}

} // namespace

int lookup_applet(const char* name)
{
    int lo = 0, hi = applet_count - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int cmp = strcmp(name, name_of(mid));
        if (cmp == 0)
            return mid;
        if (cmp < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

// Beside the dispatcher, which calls it at every start: one page of code
// fewer to fault in.
void kx_sanitize_stdio()
{
    // Callers write to 0 to 2 without checking: a closed one would make the
    // next open file stand in for it. Read-only, so that what an applet
    // writes there still fails (EBADF) as it would have.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lower ones are open by now: this is the descriptor it gets.
        if (open(kx_dev_null, O_RDONLY) < 0)
            return;
    }
}

void kx::reset_message_state(const char* name)
{
    applet_name = name;
    xfunc_error_retval = 1;
    logmode = LOGMODE_STDIO;
    msg_eol = "\n";
    die_sleep = 0;
    clearerr(stdout);
}

void kx::reset_applet_state(const char* name)
{
    reset_message_state(name);
    option_mask32 = 0;
    opt_complementary = nullptr;
    ptr_to_globals = nullptr;
    memset(kx_common_bufsiz1, 0, sizeof kx_common_bufsiz1);
    // optind 0 makes glibc restart its scanner (the position inside a
    // cluster such as "-ab", the ordering mode); the empty scan leaves 1.
    char empty[] = "";
    char* no_args[] = {empty, nullptr};
    optind = 0;
    getopt(1, no_args, "");
    optind = 1;
    opterr = 1;
    optopt = 0;
    optarg = nullptr;
}

void kx::exit_applet(int status)
{
    // An applet that returned 0 without checking its output would report a
    // failed write as success: cat, ls and ps to a full disk.
    bool flushed = fflush(stdout) == 0;
    if (status == 0 && (!flushed || ferror(stdout))) {
        if (flushed)
            kx_error_msg("%s", kx_msg_write_error);
        else
            kx_perror_msg("%s", kx_msg_write_error);
        status = 1;
    }
    exit(status);
}

void run_applet_by_index(int index, char** argv)
{
    int argc = 0;
    while (argv[argc])
        argc++;
    // A fresh process: every global the applets share still holds its
    // initial value, which is what reset_applet_state would write. Writing
    // it anyway would fault in the pages of the shared buffer and of glibc's
    // getopt at every start of every applet.
    applet_name = name_of(index);
    if (argc == 2 && strcmp(argv[1], "--help") == 0)
        kx_show_usage();
    kx::exit_applet(applet_entries[index](argc, argv));
}

void dispatch_applet(const char* name, char** argv)
{
    int index = lookup_applet(name);
    if (index >= 0)
        run_applet_by_index(index, argv);
    // Any name that starts with the product's (kaltrop, kaltrop.static)
    // is the multi-call binary itself.
    if (strncmp(name, "kaltrop", 7) != 0)
        return;
    if (!argv[1]) {
        print_function_listing();
        fflush_stdout_and_exit(0);
    }
    if (strcmp(argv[1], "--install") == 0) {
        install_links(argv[2] && strcmp(argv[2], "-s") == 0);
        exit(0);
    }
    if (strcmp(argv[1], "--help") == 0) {
        if (!argv[2]) {
            print_function_listing();
            fflush_stdout_and_exit(0);
        }
        // kaltrop --help ls becomes ls --help.
        argv[0] = argv[2];
        argv[2] = nullptr;
    } else {
        argv++;
    }
    applet_name = kx_get_last_path_component_nostrip(argv[0]);
    dispatch_applet(applet_name, argv);
    kx_error_msg_and_die("applet not found");
}

void kx_show_usage()
{
    int index = lookup_applet(applet_name);
    if (index < 0)
        xfunc_die();
    char* texts = nullptr;
    bunzip_data* bd = nullptr;
    if (start_bunzip(&bd, -1, usage_store, int(usage_packed_len)) == 0) {
        texts = static_cast<char*>(malloc_or_warn(usage_unpacked_len));
        if (texts && read_bunzip(bd, texts, int(usage_unpacked_len)) != int(usage_unpacked_len)) {
            free(texts);
            texts = nullptr;
        }
    }
    dealloc_bunzip(bd);

    if (!texts)
        xfunc_die();
    const char* text = texts;
    while (index--)
        text += strlen(text) + 1;

    // Built whole and written at once, like every other line on stderr.
    char* msg =
        text[0] == '\b'
            ? xasprintf("%s multi-call binary\n\nNo help available.\n\n", kx_banner)
            : xasprintf("%s multi-call binary\n\nUsage: %s %s\n\n", kx_banner, applet_name, text);
    fflush(stdout);
    (void)full_write(STDERR_FILENO, msg, strlen(msg)); // nowhere else to report to
    free(msg);
    free(texts);
    xfunc_die();
}
