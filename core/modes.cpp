// Permission modes: the chmod-style mode language, the ls-style display
// form, and device numbers.
#include "core/libkx.h"

#include <sys/stat.h>

namespace {

// Read, write and execute of one class (0 to 7), spread to all three classes.
mode_t spread_to_all_classes(mode_t rwx) { return rwx | (rwx << 3) | (rwx << 6); }

mode_t current_umask()
{
    mode_t mask = umask(0);
    umask(mask);
    return mask;
}

// One clause: who-letters, then one or more actions. Leaves `p` at the
// comma or the end; false on a syntax error.
bool apply_clause(const char*& p, mode_t& m)
{
    mode_t who = 0;
    for (;; ++p) {
        if (*p == 'a')
            who |= 07777;
        else if (*p == 'u')
            who |= 04700;
        else if (*p == 'g')
            who |= 02070;
        else if (*p == 'o')
            who |= 00007;
        else
            break;
    }
    if (*p == '\0')
        return false; // who-letters with nothing to do

    do {
        char op = *p++;
        if (op != '+' && op != '-' && op != '=')
            return false;
        // A permission copy and `X` read the mode as it was before this
        // action, not after `=` has cleared it: "u=u" keeps the user bits,
        // "ug=u" copies them to the group, "a=rX" keeps an executable file
        // executable.
        const mode_t before = m;
        if (op == '=')
            m &= ~(who ? who : mode_t(07777));

        mode_t perm = 0;
        if (*p == 'u' || *p == 'g' || *p == 'o') {
            int shift = *p == 'u' ? 6 : *p == 'g' ? 3 : 0;
            perm = spread_to_all_classes((before >> shift) & 7);
            ++p;
        } else {
            for (;; ++p) {
                if (*p == 'r')
                    perm |= 0444;
                else if (*p == 'w')
                    perm |= 0222;
                else if (*p == 'x')
                    perm |= 0111;
                else if (*p == 'X') {
                    if (S_ISDIR(before) || (before & 0111))
                        perm |= 0111;
                } else if (*p == 's')
                    perm |= 06000;
                else if (*p == 't')
                    perm |= 01000;
                else
                    break;
            }
        }
        if (perm) {
            perm &= who ? who : ~current_umask();
            if (op == '-')
                m &= ~perm;
            else
                m |= perm;
        }
    } while (*p && *p != ',');
    return true;
}

} // namespace

int kx_parse_mode(const char* text, mode_t* mode)
{
    if (*text >= '0' && *text <= '7') {
        char* stop;
        kx::ulong_t value = kx::strtoul32(text, &stop, 8);
        if (*stop || value > 07777)
            return 0;
        *mode = static_cast<mode_t>(value);
        return 1;
    }
    mode_t m = *mode;
    const char* p = text;
    while (*p) {
        if (*p == ',') {
            ++p; // empty clauses are allowed
            continue;
        }
        if (!apply_clause(p, m))
            return 0;
    }
    *mode = m;
    return 1;
}

const char* kx_mode_string(mode_t mode)
{
    static constexpr char type_chars[] = "?pc?d?b?-?l?s???";
    static constexpr char rwx[] = "rwx";
    static char buf[11];
    buf[0] = type_chars[(mode >> 12) & 15];
    for (int i = 0; i < 9; ++i)
        buf[1 + i] = (mode & (0400u >> i)) ? rwx[i % 3] : '-';
    // A special bit takes the execute place: lower case when execute is
    // set as well, upper case when it is not.
    struct special {
        mode_t bit;
        int at;
        char letter;
    };
    static constexpr special specials[] = {{S_ISUID, 3, 's'}, {S_ISGID, 6, 's'}, {S_ISVTX, 9, 't'}};
    for (const special& s : specials)
        if (mode & s.bit)
            buf[s.at] = buf[s.at] == 'x' ? s.letter : char(s.letter - 'a' + 'A');
    buf[10] = '\0';
    return buf;
}

dev_t kx_makedev(unsigned major, unsigned minor)
{
    uint64_t dev = minor & 0xffu;
    dev |= uint64_t(major & 0xfffu) << 8;
    dev |= uint64_t(minor & ~0xffu) << 12;
    dev |= uint64_t(major & ~0xfffu) << 32;
    return static_cast<dev_t>(dev);
}
