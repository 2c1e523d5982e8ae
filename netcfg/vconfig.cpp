// The vconfig applet: creates, removes and configures 802.1Q VLAN
// interfaces through the kernel's VLAN request.
#include "core/libkx.h"

#include <cstring>
#include <fcntl.h>
#include <linux/if_vlan.h>
#include <linux/sockios.h>
#include <strings.h>
#include <sys/ioctl.h>

namespace {

static_assert(sizeof(vlan_ioctl_args) == 56, "the VLAN request is the kernel's 56-byte record");

// What a command's numbers are; the request's `cmd` is the command's code.
enum class vlan_args : uint8_t {
    vid,         // add: the VLAN id
    none,        // rem
    map,         // set_*_map: skb priority and a QoS
    name_type,   // set_name_type: a name type word, no interface
    flag,        // set_flag: a flag number and its value
    nfmark,      // nfmark_to_priority: the QoS of a mark
};

struct vlan_command {
    const char* word;
    uint8_t argc;  // the arguments it needs, the applet name counted
    uint8_t code;
    vlan_args args;
};

// The kernel's command numbers, taken from its header where it has them;
// nfmark_to_priority (10) is the gateway kernel's own.
constexpr vlan_command vlan_commands[] = {
    {"add", 4, ADD_VLAN_CMD, vlan_args::vid},
    {"rem", 3, DEL_VLAN_CMD, vlan_args::none},
    {"set_ingress_map", 5, SET_VLAN_INGRESS_PRIORITY_CMD, vlan_args::map},
    {"set_egress_map", 5, SET_VLAN_EGRESS_PRIORITY_CMD, vlan_args::map},
    {"set_name_type", 3, SET_VLAN_NAME_TYPE_CMD, vlan_args::name_type},
    {"set_flag", 5, SET_VLAN_FLAG_CMD, vlan_args::flag},
    {"nfmark_to_priority", 4, 10, vlan_args::nfmark},
};
static_assert(ADD_VLAN_CMD == 0 && DEL_VLAN_CMD == 1 && SET_VLAN_INGRESS_PRIORITY_CMD == 2 &&
              SET_VLAN_EGRESS_PRIORITY_CMD == 3 && SET_VLAN_NAME_TYPE_CMD == 6 &&
              SET_VLAN_FLAG_CMD == 7);

struct name_type {
    const char* word;
    uint8_t code;
};

constexpr name_type name_types[] = {
    {"VLAN_PLUS_VID", VLAN_NAME_TYPE_PLUS_VID},
    {"VLAN_PLUS_VID_NO_PAD", VLAN_NAME_TYPE_PLUS_VID_NO_PAD},
    {"DEV_PLUS_VID", VLAN_NAME_TYPE_RAW_PLUS_VID},
    {"DEV_PLUS_VID_NO_PAD", VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD},
};
static_assert(VLAN_NAME_TYPE_PLUS_VID == 0 && VLAN_NAME_TYPE_RAW_PLUS_VID == 1 &&
              VLAN_NAME_TYPE_PLUS_VID_NO_PAD == 2 && VLAN_NAME_TYPE_RAW_PLUS_VID_NO_PAD == 3);

// Case does not matter in either table; an unknown word shows the usage.
template <class T, size_t N> const T& find_word(const T (&table)[N], const char* word)
{
    for (const T& entry : table)
        if (strcasecmp(entry.word, word) == 0)
            return entry;
    kx_show_usage();
}

} // namespace

int vconfig_main(int argc, char** argv)
{
    if (argc < 3)
        kx_show_usage();
    // Only to see that the kernel has VLAN support; xopen says why not.
    kx::unique_fd probe{xopen("/proc/net/vlan/config", O_RDONLY)};

    vlan_ioctl_args req;
    memset(&req, 0, sizeof req);
    const vlan_command& cmd = find_word(vlan_commands, argv[1]);
    req.cmd = cmd.code;
    if (argc != cmd.argc)
        kx_show_usage();

    if (cmd.args == vlan_args::name_type) {
        req.u.name_type = find_word(name_types, argv[2]).code;
    } else {
        if (strlen(argv[2]) > 15)
            kx_error_msg_and_die("if_name >= %d chars", 16);
        strcpy(req.device1, argv[2]);
        switch (cmd.args) {
        case vlan_args::vid:
            req.u.VID = int(xatoul_range(argv[3], 0, 4095));
            break;
        case vlan_args::map:
            req.u.skb_priority = xatoul(argv[3]);
            req.vlan_qos = short(xatoul_range(argv[4], 0, 7));
            break;
        case vlan_args::flag:
            req.u.flag = xatoul_range(argv[3], 0, 1);
            req.vlan_qos = short(xatoul_range(argv[4], 0, 7));
            break;
        case vlan_args::nfmark:
            req.u.flag = xatoul_range(argv[3], 0, 29);
            break;
        case vlan_args::none:
        case vlan_args::name_type:
            break;
        }
    }

    kx::unique_fd fd{xsocket(AF_INET, SOCK_STREAM, 0)};
    ioctl_or_perror_and_die(fd.get(), SIOCSIFVLAN, &req, "ioctl error for %s", argv[1]);
    return 0;
}
