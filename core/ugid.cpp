// User and group ids from names or numbers, and the owner argument of chown.
#include "core/libkx.h"

#include <cerrno>
#include <cstring>
#include <grp.h>
#include <pwd.h>

namespace {

// True when `text` is a whole decimal number; the number goes to `id`.
bool whole_decimal(const char* text, uint32_t* id)
{
    char* stop;
    kx::ulong_t value = kx_strtoul(text, &stop, 10);
    if (errno != 0 || *stop != '\0')
        return false;
    *id = value;
    return true;
}

} // namespace

long get_ug_id(const char* text, long (*by_name)(const char*))
{
    uint32_t id;
    if (whole_decimal(text, &id))
        return id;
    return by_name(text);
}

long xuname2uid(const char* name)
{
    const passwd* pw = getpwnam(name);
    if (!pw)
        kx_error_msg_and_die("unknown user name: %s", name);
    return pw->pw_uid;
}

long xgroup2gid(const char* name)
{
    const group* gr = getgrnam(name);
    if (!gr)
        kx_error_msg_and_die("unknown group name: %s", name);
    return gr->gr_gid;
}

char* kx_getpwuid(char* buf, int size, long uid)
{
    passwd* pw = getpwuid(static_cast<uid_t>(uid));
    if (size > 0) {
        if (pw)
            safe_strncpy(buf, pw->pw_name, size_t(size));
        else
            snprintf(buf, size_t(size), "%lu", static_cast<unsigned long>(uint32_t(uid)));
        return buf;
    }
    if (size < 0 && !pw)
        kx_error_msg_and_die("unknown %cid %lu", 'u', static_cast<unsigned long>(uint32_t(uid)));
    return pw ? pw->pw_name : nullptr;
}

int resolve_user_group(uid_gid_pair* pair, char* text, bool numeric_allowed)
{
    // Split in place for the lookups and put the colon back afterwards: the
    // caller still names the whole text in its message.
    char* colon = strchr(text, ':');
    if (colon)
        *colon = '\0';
    kx::scope_exit restore{[colon] {
        if (colon)
            *colon = ':';
    }};

    uint32_t uid;
    if (numeric_allowed && whole_decimal(text, &uid)) {
        const passwd* pw = getpwuid(uid);
        pair->uid = uid;
        pair->gid = pw ? pw->pw_gid : uid;
    } else {
        const passwd* pw = getpwnam(text);
        if (!pw)
            return 0;
        pair->uid = pw->pw_uid;
        pair->gid = pw->pw_gid;
    }

    if (colon && colon[1]) {
        const char* name = colon + 1;
        uint32_t gid;
        if (whole_decimal(name, &gid)) {
            pair->gid = gid;
        } else {
            const group* gr = getgrnam(name);
            if (!gr)
                return 0;
            pair->gid = gr->gr_gid;
        }
    }
    return 1;
}

void parse_chown_usergroup_or_die(uid_gid_pair* pair, char* text)
{
    pair->uid = uint32_t(-1);
    pair->gid = uint32_t(-1);
    // The old "user.group" form is still accepted, but only when there is no
    // colon: a user name may itself contain a dot ("first.last:staff").
    char* sep = strchr(text, ':');
    if (!sep) {
        sep = strchr(text, '.');
        if (sep)
            *sep = ':';
    }
    if (!sep) {
        pair->uid = uint32_t(get_ug_id(text, xuname2uid));
        return;
    }
    if (sep == text) {
        pair->gid = uint32_t(get_ug_id(text + 1, xgroup2gid));
        return;
    }
    if (sep[1] == '\0')
        *sep = '\0';
    if (!resolve_user_group(pair, text, true))
        kx_error_msg_and_die("unknown user/group %s", text);
}
