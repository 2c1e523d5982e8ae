// The smuxctl applet: creates and removes the gateway kernel's overlay
// devices (logical interfaces stacked on a lower-layer interface) through
// that kernel's private socket request.
#include "core/libkx.h"

#include <cstring>
#include <strings.h>
#include <sys/ioctl.h>

namespace {

// The gateway kernel's own request; no stock kernel knows it.
constexpr unsigned long SIOCSMUXCTL = 0x89C2;

// The request record, 40 bytes, numbers in the platform's own byte order.
struct overlay_request {
    int32_t command; // 0 add, 1 remove
    int32_t mode;    // 0 pppoe, 1 ipoe, 2 bridge; 0 for a removal
    char lower[16];  // add only
    char overlay[16];
};
static_assert(sizeof(overlay_request) == 40);

struct smux_word {
    const char* word;
    uint8_t argc; // the arguments a command needs, the applet name counted
    uint8_t code;
};

enum : uint8_t { smux_add = 0, smux_rem = 1 };

constexpr smux_word smux_commands[] = {
    {"add", 5, smux_add},
    {"rem", 3, smux_rem},
};

constexpr smux_word smux_modes[] = {
    {"pppoe", 0, 0},
    {"ipoe", 0, 1},
    {"bridge", 0, 2},
};

// Case does not matter; an unknown word shows the usage.
template <size_t N> const smux_word& find_word(const smux_word (&table)[N], const char* word)
{
    for (const smux_word& entry : table)
        if (strcasecmp(entry.word, word) == 0)
            return entry;
    kx_show_usage();
}

} // namespace

int smuxctl_main(int argc, char** argv)
{
    if (argc < 3)
        kx_show_usage();
    overlay_request req;
    memset(&req, 0, sizeof req);
    const smux_word& cmd = find_word(smux_commands, argv[1]);
    req.command = cmd.code;
    if (argc != cmd.argc)
        kx_show_usage();
    // Names are cut to 15 characters so that each field keeps its NUL.
    const char* named;
    if (cmd.code == smux_add) {
        req.mode = find_word(smux_modes, argv[2]).code;
        safe_strncpy(req.lower, argv[3], sizeof req.lower);
        safe_strncpy(req.overlay, argv[4], sizeof req.overlay);
        named = argv[2];
    } else {
        safe_strncpy(req.overlay, argv[2], sizeof req.overlay);
        named = "rem";
    }

    kx::unique_fd fd{socket(AF_INET, SOCK_STREAM, 0)};
    if (!fd || ioctl(fd.get(), SIOCSMUXCTL, &req) < 0)
        kx_perror_msg_and_die("socket or ioctl error for %s", named);
    return 0;
}
