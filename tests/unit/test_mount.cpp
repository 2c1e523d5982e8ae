// The mount-table reader and the option parser of mount and umount.
#include "core/libkx.h"
#include "sysutils/mount.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>
#include <sys/mount.h>

namespace {

// Checks the text parsing behind mount and umount on strings in memory, so nothing gets mounted.
// Tables pair each input with the expected flags, strings or match result. data_of wraps
// parse_mount_options: it copies the data text by its returned length, frees the parser's buffer
// and passes the flags back through its pointer. The line parsers take writable text, so they are
// given arrays or copies, not literals.
std::string data_of(const char* options, uint32_t* flags)
{
    char* data;
    size_t len;
    *flags = kx::mnt::parse_mount_options(options, &data, &len);
    std::string s(data, len);
    free(data);
    return s;
}

TEST(MountOptions, FlagsAndData)
{
    // MS_SILENT is on until "loud" clears it. Items act from left to right, so "ro,rw" sets
    // MS_RDONLY and then clears it. Flag names match in either case (NODEV), but unknown items go
    // to the data with their case kept and empty items dropped: ",,uid=0,,Gid=5," gives
    // "uid=0,Gid=5".
    struct {
        const char* options;
        uint32_t flags;
        const char* data;
    } cases[] = {
        {"", MS_SILENT, ""},
        {"defaults", MS_SILENT, ""},
        {"ro,nosuid,NODEV,noexec", MS_SILENT | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, ""},
        {"ro,rw", MS_SILENT, ""},
        {"nosuid,suid,dev,exec", MS_SILENT, ""},
        {"loud", 0, ""},
        {"sync,async,noatime,atime,nodiratime", MS_SILENT | MS_NODIRATIME, ""},
        {"rprivate", MS_SILENT | MS_PRIVATE | MS_REC, ""},
        {"bind,move,remount", MS_SILENT | MS_BIND | MS_MOVE | MS_REMOUNT, ""},
        {"noauto,sw", MS_SILENT | kx::mnt::NOAUTO_FLAG | kx::mnt::SWAP_FLAG, ""},
        {"rw,relatime,size=64k,mode=755", MS_SILENT | MS_RELATIME, "size=64k,mode=755"},
        {"lazytime,nosymfollow,strictatime,dirsync",
         MS_SILENT | MS_LAZYTIME | MS_NOSYMFOLLOW | MS_STRICTATIME | MS_DIRSYNC, ""},
        {",,uid=0,,Gid=5,", MS_SILENT, "uid=0,Gid=5"},
    };
    for (const auto& c : cases) {
        // Filled by data_of, so the data comparison has to run first.
        uint32_t flags;
        EXPECT_EQ(data_of(c.options, &flags), c.data) << c.options;
        EXPECT_EQ(flags, c.flags) << c.options;
    }
}

TEST(MountOptions, AddOnlyNewItems)
{
    // Opposites are not resolved here: adding "ro" to "rw,relatime" keeps both, and the later one
    // wins in parse_mount_options. Empty items are dropped while appending.
    struct {
        const char* collected;
        const char* text;
        const char* result;
    } cases[] = {
        {nullptr, "ro,,bind", "ro,,bind"},   // the first text is taken as it is
        {"rw,relatime", "remount,ro", "rw,relatime,remount,ro"},
        {"rw,relatime", "relatime,rw", "rw,relatime"},
        {"ro", ",,rw,,", "ro,rw"},
        {"", "ro", "ro"},
        {"mode=755", "mode=75", "mode=755,mode=75"},   // whole items only
    };
    for (const auto& c : cases) {
        // The collected text goes in as a heap copy and only the result is freed, so the old
        // buffer counts as handed over.
        char* got = kx::mnt::add_mount_options(c.collected ? xstrdup(c.collected) : nullptr, c.text);
        EXPECT_STREQ(got, c.result) << c.text;
        free(got);
    }
}

TEST(MountTable, MatchFstype)
{
    char type[] = "ext2";
    kx::mnt::entry e{type, type, type, type};
    struct {
        // A leading "no" negates the whole list, so "nonfs,ext2" refuses ext2 as well. A bare "no"
        // excludes nothing and matches, while an empty list matches nothing.
        const char* list;
        int result;
    } cases[] = {
        {nullptr, 0}, {"ext2", 0}, {"ext3", 1}, {"nfs,ext2", 0}, {"ext2,nfs", 0},
        {"ext", 1}, {"ext2x", 1}, {"noext2", 1}, {"nonfs", 0}, {"nonfs,ext2", 1},
        {"", 1}, {"no", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kx::mnt::match_fstype(&e, c.list), c.result) << (c.list ? c.list : "(null)");
    EXPECT_EQ(kx::mnt::match_fstype(nullptr, "ext2"), -1);
}

TEST(MountTable, Lines)
{
    // Octal 040 is a space and 134 a backslash, so the directory reads "/mnt/a b\c".
    char line[] = "  /dev/sda1\t/mnt/a\\040b\\134c  ext2 ro,noatime 0 0  \n";
    kx::mnt::entry e;
    ASSERT_TRUE(kx::mnt::parse_line(line, &e));
    EXPECT_STREQ(e.device, "/dev/sda1");
    EXPECT_STREQ(e.dir, "/mnt/a b\\c");
    EXPECT_STREQ(e.type, "ext2");
    EXPECT_STREQ(e.options, "ro,noatime");

    // Two fields are enough. The same entry is reused, so the old "ext2" must give way to an empty
    // string, not a null pointer.
    char short_line[] = "none /x\n";
    ASSERT_TRUE(kx::mnt::parse_line(short_line, &e));
    EXPECT_STREQ(e.type, "");
    EXPECT_STREQ(e.options, "");

    for (const char* none : {"", "\n", "   \t\n", "# comment", "  # indented comment\n"}) {
        std::string copy = none;
        EXPECT_FALSE(kx::mnt::parse_line(copy.data(), &e)) << none;
    }
}

TEST(MountTable, FilesystemLines)
{
    // "nodev" counts only as a whole word before a space or tab; "nodevfs" is an ordinary type
    // name.
    struct {
        const char* line;
        const char* type;
    } cases[] = {
        {"\text2\n", "ext2"}, {"nodev\tproc\n", nullptr}, {"nodev proc\n", nullptr},
        {"nodevfs\n", "nodevfs"}, {"  vfat\n", "vfat"}, {"# note\n", nullptr},
        {"*\n", nullptr}, {"\n", nullptr}, {"  \n", nullptr},
    };
    for (const auto& c : cases) {
        std::string copy = c.line;
        const char* got = kx::mnt::filesystem_type_of_line(copy.data());
        if (c.type)
            EXPECT_STREQ(got, c.type) << c.line;
        else
            EXPECT_EQ(got, nullptr) << c.line;
    }
}

} // namespace
