// Path functions: join, split and simplify file names.
#include "core/libkx.h"

#include <cstdlib>
#include <cstring>

// Splits, joins and simplifies paths as text; symbolic links are not resolved. The component
// getters and last_char_is return pointers into the caller's string, while the joins and
// kx_simplify_path build new ones. Relative input to kx_simplify_path first goes through
// concat_path_file, so its rewriting loop can rely on a leading slash.
const char* kx_basename(const char* path)
{
    const char* slash = strrchr(path, '/');
    return slash ? slash + 1 : path;
}

char* kx_get_last_path_component_nostrip(const char* path)
{
    const char* slash = strrchr(path, '/');
    if (!slash || (slash == path && !slash[1]))
        return const_cast<char*>(path);
    return const_cast<char*>(slash + 1);
}

char* kx_get_last_path_component_strip(char* path)
{
    char* end = path + strlen(path);
    // Stopping at path + 1 keeps the root: "///" becomes "/", while "/usr/lib//" is cut in place
    // and yields "lib".
    while (end > path + 1 && end[-1] == '/')
        *--end = '\0';
    return kx_get_last_path_component_nostrip(path);
}

char* last_char_is(const char* s, int c)
{
    if (!s || !*s)
        return nullptr;
    const char* last = s + strlen(s) - 1;
    return *last == c ? const_cast<char*>(last) : nullptr;
}

char* concat_path_file(const char* dir, const char* name)
{
    if (!dir)
        dir = "";
    while (*name == '/')
        name++;
    return xasprintf("%s%s%s", dir, last_char_is(dir, '/') ? "" : "/", name);
}

char* concat_subpath_file(const char* dir, const char* name)
{
    // Null marks "." and "..", so callers must check before using the result; ".x" and "..." are
    // joined normally.
    if (name[0] == '.' && (!name[1] || (name[1] == '.' && !name[2])))
        return nullptr;
    return concat_path_file(dir, name);
}

char* kx_simplify_path(const char* path)
{
    char* s;
    if (path[0] == '/') {
        s = xstrdup(path);
    } else {
        char* cwd = xrealloc_getcwd_or_warn(nullptr);
        // Without a current directory the path is taken from the root.
        s = concat_path_file(cwd ? cwd : "", path);
        free(cwd);
    }
    // Walk with a read and a write position; every part follows a '/'.
    const char* r = s;
    char* w = s;
    while (*r) {
        if (*r != '/') {
            *w++ = *r++;
            continue;
        }
        while (r[1] == '/')
            r++;
        if (r[1] == '.' && (r[2] == '/' || !r[2])) {
            r += 2;
            continue;
        }
        if (r[1] == '.' && r[2] == '.' && (r[3] == '/' || !r[3])) {
            // Drops the last part written, with its slash: in "/a/b/../c" w backs up to just after
            // "/a", then "/c" follows. At the root w stays at s.
            while (w > s && *--w != '/') {
            }
            r += 3;
            continue;
        }
        *w++ = *r++;
    }
    if (w == s)
        *w++ = '/';
    else if (w > s + 1 && w[-1] == '/')
        w--;
    *w = '\0';
    return s;
}
