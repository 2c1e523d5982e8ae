// Path functions: joining, splitting and simplifying file names.
#include "core/libkx.h"

#include <cstdlib>
#include <gtest/gtest.h>
#include <string>

namespace {

// Runs the path functions over tables of literal paths and expected results. Functions that build
// a new name return heap memory, which the tests free, and the one that strips slashes in place
// gets a writable copy. The last test changes the current directory of the whole process and has
// to restore it.
struct split_case {
    const char* path;
    const char* basename;
    const char* nostrip;
    const char* strip; // after trailing slashes are removed in place
};

// The columns part ways at trailing slashes: "a/b/" ends in "" until it is stripped to "b", and
// "/" keeps its slash in the last two columns while "//" does so only when stripped.
constexpr split_case split_cases[] = {
    {"a/b/c", "c", "c", "c"}, {"plain", "plain", "plain", "plain"},
    {"a/b/", "", "", "b"},    {"/", "", "/", "/"},
    {"//", "", "", "/"},      {"/bin/ls", "ls", "ls", "ls"},
    {"a//", "", "", "a"},     {"", "", "", ""},
};

TEST(Paths, LastComponent)
{
    for (const auto& c : split_cases) {
        SCOPED_TRACE(c.path);
        EXPECT_STREQ(kx_basename(c.path), c.basename);
        EXPECT_STREQ(kx_get_last_path_component_nostrip(c.path), c.nostrip);
        std::string copy = c.path;
        EXPECT_STREQ(kx_get_last_path_component_strip(copy.data()), c.strip);
    }
}

TEST(Paths, LastCharIs)
{
    EXPECT_EQ(last_char_is(nullptr, '/'), nullptr);
    EXPECT_EQ(last_char_is("", '/'), nullptr);
    EXPECT_EQ(last_char_is("ab", '/'), nullptr);
    // Held in a variable because the address is compared, and two equal literals need not share
    // one.
    const char* s = "ab/";
    EXPECT_EQ(last_char_is(s, '/'), s + 2);
}

struct concat_case {
    const char* dir;
    const char* name;
    const char* joined;
};

// A null or empty directory yields a leading slash, and an empty name leaves the trailing one.
constexpr concat_case concat_cases[] = {
    {"/", "x", "/x"},
    {"d", "//x", "d/x"},
    {nullptr, "x", "/x"},
    {"", "linuxrc", "/linuxrc"},
    {"/usr/bin", "[", "/usr/bin/["},
    {"d/", "x", "d/x"},
    {"d", "", "d/"},
};

TEST(Paths, ConcatPathFile)
{
    for (const auto& c : concat_cases) {
        SCOPED_TRACE(c.name);
        char* s = concat_path_file(c.dir, c.name);
        EXPECT_STREQ(s, c.joined);
        free(s);
    }
}

TEST(Paths, ConcatSubpathFileSkipsDotEntries)
{
    // Only the exact names "." and ".." give null.
    EXPECT_EQ(concat_subpath_file("d", "."), nullptr);
    EXPECT_EQ(concat_subpath_file("d", ".."), nullptr);
    for (const char* name : {"...", ".x", "..x"}) {
        char* s = concat_subpath_file("d", name);
        EXPECT_EQ(std::string(s), std::string("d/") + name);
        free(s);
    }
}

struct simplify_case {
    const char* path;
    const char* simple;
};

// At the root ".." has no effect: in "/a/b/../../.." the first two remove b and a, and the third
// stays at "/".
constexpr simplify_case simplify_cases[] = {
    {"/a/./b/../c//", "/a/c"},
    {"/..", "/"},
    {"//a//b", "/a/b"},
    {"/", "/"},
    {"/a/..", "/"},
    {"/a/b/../../..", "/"},
    {"/.hidden/./..x/.", "/.hidden/..x"},
    {"/a/...", "/a/..."},
};

TEST(Paths, SimplifyAbsolute)
{
    for (const auto& c : simplify_cases) {
        SCOPED_TRACE(c.path);
        char* s = kx_simplify_path(c.path);
        EXPECT_STREQ(s, c.simple);
        free(s);
    }
}

TEST(Paths, SimplifyRelativeStartsFromTheCurrentDirectory)
{
    char* cwd = xrealloc_getcwd_or_warn(nullptr);
    ASSERT_NE(cwd, nullptr);
    ASSERT_EQ(chdir("/usr/lib"), 0);
    // "/usr/lib" joined with "../bin/./x/" loses lib to the "..", then the "." and the last slash.
    char* s = kx_simplify_path("../bin/./x/");
    EXPECT_STREQ(s, "/usr/bin/x");
    free(s);
    ASSERT_EQ(chdir(cwd), 0);
    free(cwd);
}

} // namespace
