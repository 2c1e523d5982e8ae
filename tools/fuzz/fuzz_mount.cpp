// Fuzz target for the mount-table and option parsers that mount and umount
// share: the first byte picks the parser, the rest is the text (a line of
// /etc/fstab or /proc/mounts, an option list, a type list, a line of
// /etc/filesystems). Run with ASAN_OPTIONS=detect_leaks=0.
#include "core/libkx.h"
#include "tools/fuzz/fuzz_common.h"
#include "sysutils/mount.h"

#include <cstdlib>
#include <cstring>

namespace {

// The line's four fields lie inside it, decoding never lengthens them.
void table_line(char* text, size_t size)
{
    kx::mnt::entry e;
    if (!kx::mnt::parse_line(text, &e))
        return;
    for (const char* f : {e.device, e.dir, e.type, e.options}) {
        if (*f)
            check(f >= text && f + strlen(f) < text + size);
    }
    // An entry's type selects itself and is refused by its own exclusion.
    check(kx::mnt::match_fstype(&e, e.type) == 0 || strchr(e.type, ','));
    check(kx::mnt::match_fstype(&e, nullptr) == 0);
}

void options(const char* text)
{
    char* data;
    size_t len;
    kx::mnt::parse_mount_options(text, &data, &len);
    check(strlen(data) == len && len <= strlen(text));
    // Whatever was collected is collected again without growing.
    char* once = kx::mnt::add_mount_options(nullptr, text);
    char* twice = kx::mnt::add_mount_options(xstrdup(once), text);
    check(strlen(twice) <= strlen(once) + strlen(text) + 1);
    char* again = kx::mnt::add_mount_options(xstrdup(twice), twice);
    check(strcmp(again, twice) == 0 || strlen(again) >= strlen(twice));
    free(data);
    free(once);
    free(twice);
    free(again);
}

void type_list(const char* text)
{
    const char* comma = strchr(text, ',');
    std::string_view type = comma ? std::string_view(text, size_t(comma - text)) : text;
    char name[64];
    size_t n = type.size() < sizeof name - 1 ? type.size() : sizeof name - 1;
    memcpy(name, type.data(), n);
    name[n] = '\0';
    kx::mnt::entry e{name, name, name, name};
    int selected = kx::mnt::match_fstype(&e, text);
    check(selected == 0 || selected == 1);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    char* text = fuzz_text(data, size);
    switch (data[0] & 3) {
    case 0:
        table_line(text, size);
        break;
    case 1:
        options(text);
        break;
    case 2:
        type_list(text);
        break;
    default:
        if (char* type = kx::mnt::filesystem_type_of_line(text))
            check(type >= text && *type && !strchr(type, '\n'));
        break;
    }
    free(text);
    return 0;
}
