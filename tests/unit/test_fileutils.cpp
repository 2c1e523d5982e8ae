// The file engine's functions as ping, traceroute and the file applets call
// them: the (device, inode) table, the tree walker, the directory creator and
// the copy and removal of single files.
#include "fileutils/fileutils.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// A private scratch directory, removed with everything in it at the end.
class FileEngine : public ::testing::Test {
protected:
    std::string dir;
    void SetUp() override
    {
        char tmpl[] = "/tmp/kx-unit-fileutils-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { remove_file(dir.c_str(), FILEOP_RECURSIVE | FILEOP_FORCE); }
    std::string at(const char* name) const { return dir + "/" + name; }
    void write(const char* name, const char* text) const
    {
        int fd = open(at(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, text, strlen(text)), ssize_t(strlen(text)));
        close(fd);
    }
};

TEST_F(FileEngine, InoDevTable)
{
    struct stat a {}, b {};
    a.st_ino = 5;
    a.st_dev = 1;
    b.st_ino = 5 + 311; // same bucket
    b.st_dev = 1;
    EXPECT_EQ(is_in_ino_dev_hashtable(&a), nullptr);
    add_to_ino_dev_hashtable(&a, "first");
    add_to_ino_dev_hashtable(&b, nullptr);
    EXPECT_STREQ(is_in_ino_dev_hashtable(&a), "first");
    EXPECT_STREQ(is_in_ino_dev_hashtable(&b), "");
    b.st_dev = 2;
    EXPECT_EQ(is_in_ino_dev_hashtable(&b), nullptr);
}

struct visit_log {
    std::vector<std::string> seen;
    std::string skip;
};

int log_visit(const char* path, struct stat* st, void* data, int depth)
{
    auto* log = static_cast<visit_log*>(data);
    std::string p = path;
    log->seen.push_back(std::to_string(depth) + (S_ISDIR(st->st_mode) ? " d " : " f ") +
                        p.substr(p.rfind('/') + 1));
    return p.size() >= log->skip.size() && !log->skip.empty() &&
                   p.compare(p.size() - log->skip.size(), log->skip.size(), log->skip) == 0
               ? 2
               : 1;
}

TEST_F(FileEngine, RecursiveActionOrderAndSkip)
{
    ASSERT_EQ(mkdir(at("t").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(at("t/skipme").c_str(), 0755), 0);
    write("t/skipme/hidden", "");
    write("t/f", "");
    visit_log log;
    log.skip = "skipme";
    EXPECT_EQ(recursive_action(at("t").c_str(), WALK_RECURSE, log_visit, log_visit, &log, 0), 1);
    ASSERT_EQ(log.seen.size(), 3u);
    EXPECT_EQ(log.seen[0], "0 d t"); // the directory before its contents
    for (const auto& s : log.seen)
        EXPECT_EQ(s.find("hidden"), std::string::npos); // 2 skipped the contents

    log = {};
    EXPECT_EQ(recursive_action(at("t").c_str(), WALK_RECURSE | WALK_DEPTH_FIRST, log_visit,
                               log_visit, &log, 0),
              1);
    ASSERT_EQ(log.seen.size(), 4u);
    EXPECT_EQ(log.seen.back(), "0 d t"); // after them
    // Without WALK_RECURSE the directory alone; null actions succeed.
    log = {};
    EXPECT_EQ(recursive_action(at("t").c_str(), 0, log_visit, log_visit, &log, 0), 1);
    EXPECT_EQ(log.seen.size(), 1u);
    EXPECT_EQ(recursive_action(at("t").c_str(), WALK_RECURSE, nullptr, nullptr, nullptr, 0), 1);
    EXPECT_EQ(recursive_action(at("missing").c_str(), WALK_RECURSE, nullptr, nullptr, nullptr, 0), 0);
}

TEST_F(FileEngine, RecursiveActionFollowsLinksWithoutLooping)
{
    ASSERT_EQ(mkdir(at("t").c_str(), 0755), 0);
    ASSERT_EQ(symlink("..", at("t/up").c_str()), 0);
    visit_log log;
    // The loop through "up" is cut where it comes back to t.
    EXPECT_EQ(recursive_action(at("t").c_str(), WALK_RECURSE | WALK_FOLLOW_LINKS, log_visit,
                               log_visit, &log, 0),
              0);
    EXPECT_LT(log.seen.size(), 10u);
}

TEST_F(FileEngine, MakeDirectory)
{
    std::string p = at("a//b/c/");
    EXPECT_EQ(kx_make_directory(p.data(), -1, FILEOP_RECURSIVE), 0);
    EXPECT_EQ(p, at("a//b/c/")); // the text is given back as it was
    EXPECT_TRUE(is_directory(at("a/b/c").c_str(), false, nullptr));
    ASSERT_EQ(chmod(at("a/b/c").c_str(), 0700), 0);
    EXPECT_EQ(kx_make_directory(p.data(), 0777, FILEOP_RECURSIVE), 0);
    struct stat st;
    ASSERT_EQ(stat(at("a/b/c").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u); // an existing directory keeps its mode
    EXPECT_EQ(kx_make_directory(p.data(), -1, 0), -1);
    std::string q = at("m");
    EXPECT_EQ(kx_make_directory(q.data(), 0750, 0), 0);
    ASSERT_EQ(stat(q.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(FileEngine, StatKinds)
{
    write("f", "x");
    struct stat st;
    EXPECT_EQ(cp_mv_stat(dir.c_str(), &st), 3);
    EXPECT_EQ(cp_mv_stat(at("f").c_str(), &st), 1);
    EXPECT_EQ(cp_mv_stat(at("none").c_str(), &st), 0);
    EXPECT_EQ(cp_mv_stat(at("f/x").c_str(), &st), -1); // not a directory
    ASSERT_EQ(symlink(".", at("l").c_str()), 0);
    EXPECT_EQ(cp_mv_stat2(at("l").c_str(), &st, lstat), 1);
    EXPECT_TRUE(is_directory(at("l").c_str(), true, &st));
    EXPECT_FALSE(is_directory(at("l").c_str(), false, nullptr));
}

TEST_F(FileEngine, CopyAndRemoveFiles)
{
    write("pid", "1234\n");
    // Result files are copied without questions (traceroute passes
    // FILEOP_FORCE) and removed quietly.
    EXPECT_EQ(copy_file(at("pid").c_str(), at("copy").c_str(), FILEOP_FORCE), 0);
    char buf[16] = {};
    EXPECT_EQ(open_read_close(at("copy").c_str(), buf, sizeof buf - 1), 5);
    EXPECT_STREQ(buf, "1234\n");
    write("pid", "99\n");
    struct stat before;
    ASSERT_EQ(stat(at("copy").c_str(), &before), 0);
    EXPECT_EQ(copy_file(at("pid").c_str(), at("copy").c_str(), FILEOP_FORCE), 0);
    struct stat after;
    ASSERT_EQ(stat(at("copy").c_str(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino); // rewritten in place
    memset(buf, 0, sizeof buf);
    EXPECT_EQ(open_read_close(at("copy").c_str(), buf, sizeof buf - 1), 3);
    EXPECT_EQ(remove_file(at("copy").c_str(), FILEOP_FORCE), 0);
    EXPECT_EQ(remove_file(at("copy").c_str(), FILEOP_FORCE), 0);
    EXPECT_EQ(remove_file(at("copy").c_str(), 0), -1);
    // A FIFO under FILEOP_RECURSIVE is made again, never read.
    ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
    EXPECT_EQ(copy_file(at("fifo").c_str(), at("fifo2").c_str(), FILEOP_RECURSIVE), 0);
    struct stat st;
    ASSERT_EQ(lstat(at("fifo2").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(copy_file(at("fifo").c_str(), at("fifo2").c_str(), FILEOP_RECURSIVE), 0); // replaced
    // A directory without FILEOP_RECURSIVE is refused.
    EXPECT_EQ(copy_file(dir.c_str(), at("sub").c_str(), 0), -1);
    EXPECT_EQ(remove_file(dir.c_str(), 0), -1);
}

} // namespace
