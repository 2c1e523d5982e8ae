// The umount applet: unmounts by directory or device, or everything (-a),
// newest first; optionally forcing, detaching, or remounting read-only a
// file system that is busy (init's shutdown runs "umount -a -r").
#include "core/libkx.h"
#include "sysutils/mount.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <sys/mount.h>

namespace {

// bit i is the i-th letter of "flDnravdt:i"
enum : uint32_t {
    opt_f = 1u << 0,
    opt_l = 1u << 1,
    opt_r = 1u << 4,
    opt_a = 1u << 5,
    opt_t = 1u << 8,
};

// One mounted file system, newest first.
struct mounted {
    char* device;
    char* dir;
    mounted* next;
};

// The mount table, newest entry first, without the entries of types that
// `types` does not select; null when it is empty or cannot be read.
mounted* read_mounts(const char* types, bool must_read)
{
    kx::unique_file table(fopen(kx_path_mtab_file, "re"));
    if (!table) {
        if (must_read)
            kx_error_msg_and_die("cannot open %s", kx_path_mtab_file);
        return nullptr;
    }
    mounted* list = nullptr;
    char* line = nullptr;
    size_t cap = 0;
    kx::mnt::entry e;
    while (kx::mnt::read_entry(table.get(), &line, &cap, &e)) {
        if (kx::mnt::match_fstype(&e, types) != 0)
            continue;
        auto* m = static_cast<mounted*>(xmalloc(sizeof(mounted)));
        m->device = xstrdup(e.device);
        m->dir = xstrdup(e.dir);
        m->next = list;
        list = m;
    }
    free(line);
    return list;
}

} // namespace

int umount_main(int, char** argv)
{
    char* types = nullptr;
    uint32_t opts = getopt32(argv, "flDnravdt:i", &types);
    int force = opts & opt_l ? MNT_DETACH : opts & opt_f ? MNT_FORCE : 0;
    char** args = argv + optind;
    bool all = opts & opt_a;

    mounted* list = read_mounts(types, all);
    mounted* current = list;
    if (!all && !(opts & opt_t)) {
        if (!*args)
            kx_show_usage();
        current = nullptr;
    }

    int status = 0;
    char* resolved = nullptr;
    // The path whose further mounts follow: the resolved argument for the
    // whole run of its mounts, else the directory just unmounted.
    const char* held = nullptr;
    bool from_argument = false;
    for (;;) {
        const char* target;
        if (current) {
            target = current->dir;
            if (!from_argument)
                held = current->dir;
        } else {
            if (all || !*args)
                break;
            char* arg = *args++;
            free(resolved);
            resolved = realpath(arg, nullptr);
            held = resolved;
            from_argument = true;
            for (mounted* m = list; m && resolved; m = m->next) {
                if (strcmp(m->dir, resolved) == 0 || strcmp(m->device, resolved) == 0) {
                    current = m;
                    break;
                }
            }
            target = current ? current->dir : arg;
        }

        int rc = umount(target);
        if (rc != 0 && force) {
            rc = umount2(target, force);
            if (rc != 0) {
                int saved = errno;
                kx_error_msg("forced umount of %s failed!", target);
                errno = saved;
            }
        }
        if (rc != 0 && (opts & opt_r) && errno == EBUSY && current) {
            if (mount(current->device, target, nullptr, MS_REMOUNT | MS_RDONLY, nullptr) == 0) {
                kx_error_msg("%s busy - remounted read-only", current->device);
                rc = 0;
            } else {
                kx_error_msg("cannot remount %s read-only", current->device);
                errno = EBUSY; // the unmount's own failure is what counts
            }
        }
        if (rc != 0) {
            kx_perror_msg("cannot umount %s", target);
            status = 1;
        }

        // The next entry: with -a simply the next one; otherwise the next
        // mount of the device named, so that all its mounts go.
        if (current) {
            do
                current = current->next;
            while (current && !all && (!held || strcmp(held, current->device) != 0));
        }
        if (!current)
            from_argument = false;
    }
    free(resolved);
    return status;
}
