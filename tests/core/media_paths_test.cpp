/*
 * These tests pin down what the media path helpers accept: a file name's extension against a list,
 * a path reduced by its text alone, a path inside a folder, a path resolved through real links, a
 * name beginning with a dot, and a path visible below chosen folders. Most are table-driven: each
 * case holds an input and the expected answer. A PrintTo overload labels each failing case by its
 * path. Only ResolvePathTest touches the disk, building a temporary tree with links in its
 * constructor so each of its tests starts from the same tree.
 */
#include "core/media_paths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>

#include "tests/support/temp_dir.h"

namespace {

// One file name and whether it should pass against a list holding only "avi".
struct ExtensionCase {
    const char* name;
    bool passes;
};
// gtest finds this PrintTo by argument-dependent lookup, so a failing case is reported by its file
// name rather than as raw bytes of the struct.
void PrintTo(const ExtensionCase& c, std::ostream* out) { *out << c.name; }

class HasSupportedExtensionTest : public ::testing::TestWithParam<ExtensionCase> {};

// The cases show the rule: after the last dot comes an entry, optionally followed by one more
// character, so "CLIP.AVI12" fails with two extra and ".AVI" fails with nothing before the dot,
// while "X.AVI" passes with one.
TEST_P(HasSupportedExtensionTest, EndsInExtensionOrOneCharacterMore) {
    const std::vector<std::string> list = {"avi"};
    EXPECT_EQ(HasSupportedExtension(list, GetParam().name), GetParam().passes) << GetParam().name;
}

INSTANTIATE_TEST_SUITE_P(AviList, HasSupportedExtensionTest,
                         ::testing::Values(ExtensionCase{"CLIP.AVI", true}, ExtensionCase{"CLIP.AVI1", true},
                                           ExtensionCase{"CLIP.AVI12", false},
                                           ExtensionCase{"CLIP.AVI.TXT", false}, ExtensionCase{".AVI", false},
                                           ExtensionCase{"X.AVI", true}, ExtensionCase{"CLIPAVI", false},
                                           ExtensionCase{"CLIP.AV", false},
                                           // The caller upper-cases; a lower-case name does not pass.
                                           ExtensionCase{"clip.avi", false}));

// Entries match whatever their case ("Mp4" passes "A.MP4"), but "MPG" is neither entry nor an
// entry plus one character; an empty list passes nothing.
TEST(HasSupportedExtensionTest, ListEntriesInAnyCaseAndInOrder) {
    const std::vector<std::string> list = {"Mp4", "MPEG"};
    EXPECT_TRUE(HasSupportedExtension(list, "A.MP4"));
    EXPECT_TRUE(HasSupportedExtension(list, "A.MPEG"));
    EXPECT_FALSE(HasSupportedExtension(list, "A.MPG"));
    EXPECT_FALSE(HasSupportedExtension({}, "A.MP4"));
}

// The one extra character is counted as a UTF-8 sequence, not a byte, so two- and three-byte
// sequences pass while one more byte after them fails; the stem and the entry may be multi-byte
// too, yet a name that is only the dot and the extension still fails.
TEST(HasSupportedExtensionTest, OneMoreCharacterMayTakeSeveralBytes) {
    const std::vector<std::string> list = {"avi"};
    EXPECT_TRUE(HasSupportedExtension(list, "CLIP.AVI\xc3\xa9"));        // one two-byte character
    EXPECT_TRUE(HasSupportedExtension(list, "CLIP.AVI\xe2\x82\xac"));   // one three-byte character
    EXPECT_FALSE(HasSupportedExtension(list, "CLIP.AVI\xc3\xa9x"));
    EXPECT_TRUE(HasSupportedExtension(list, "\xc3\x89.AVI"));
    EXPECT_TRUE(HasSupportedExtension({"\xc3\xa9"}, "A.\xc3\xa9"));
    EXPECT_FALSE(HasSupportedExtension({"\xc3\xa9"}, ".\xc3\xa9"));
}

// With an empty entry the extension is the dot alone, so zero or one character after it passes and
// two ("NAME.XY") fail.
TEST(HasSupportedExtensionTest, EmptyEntryPassesADotAtTheEndOrOneBefore) {
    const std::vector<std::string> list = {""};
    EXPECT_TRUE(HasSupportedExtension(list, "NAME."));
    EXPECT_TRUE(HasSupportedExtension(list, "NAME.X"));
    EXPECT_FALSE(HasSupportedExtension(list, "NAME.XY"));
}

struct NormalCase {
    const char* path;
    const char* normal;
};
void PrintTo(const NormalCase& c, std::ostream* out) { *out << c.path; }

class NormalizeTest : public ::testing::TestWithParam<NormalCase> {};

// No file system is consulted: ".." above the root stays at the root ("/a/../../etc" gives
// "/etc"), while in a relative path it is kept ("a/../.." gives "..").
TEST_P(NormalizeTest, ResolvesDotsLexically) {
    EXPECT_EQ(NormalizePathLexically(GetParam().path), GetParam().normal) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(Paths, NormalizeTest,
                         ::testing::Values(NormalCase{"/a/b/../c", "/a/c"}, NormalCase{"/a/./b/", "/a/b"},
                                           NormalCase{"//a//b", "/a/b"}, NormalCase{"/..", "/"},
                                           NormalCase{"/a/../../etc", "/etc"}, NormalCase{"/", "/"},
                                           NormalCase{"a/../..", ".."}, NormalCase{"a/./b", "a/b"}));

struct InsideCase {
    const char* path;
    const char* folder;
    bool inside;
};
void PrintTo(const InsideCase& c, std::ostream* out) { *out << c.path << " in " << c.folder; }

class InsideFolderTest : public ::testing::TestWithParam<InsideCase> {};

// Backslashes count as separators before dots are resolved, so "/m\\..\\..\\etc" becomes "/etc",
// outside "/m"; the match is by whole components, so "/media2" is not inside "/m", a trailing
// slash on the folder makes no difference, an empty folder holds nothing and a relative path is
// not inside "/".
TEST_P(InsideFolderTest, AfterBackslashesAndDots) {
    EXPECT_EQ(IsPathInsideFolder(GetParam().path, GetParam().folder), GetParam().inside)
        << GetParam().path << " in " << GetParam().folder;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, InsideFolderTest,
    ::testing::Values(InsideCase{"/m/films", "/m", true}, InsideCase{"/m", "/m", true},
                      InsideCase{"/m", "/m/", true}, InsideCase{"/m\\films\\x", "/m", true},
                      InsideCase{"/m\\..\\..\\etc", "/m", false}, InsideCase{"/m/a/../../m/b", "/m", true},
                      InsideCase{"/m/a/../..", "/m", false}, InsideCase{"/media2", "/m", false},
                      InsideCase{"/mx/y", "/m", false}, InsideCase{"/anything", "/", true},
                      InsideCase{"/m/x", "", false}, InsideCase{"relative", "/", false}));

// A tree with links, made on disk: what the file system resolves is compared
// with the folders as canonical() gives them.
class ResolvePathTest : public ::testing::Test {
protected:
    // Each link gives resolution a different case to meet: a directory link and a file link
    // leading from media_ into outside_, and "loop", whose relative target names itself.
    ResolvePathTest() {
        namespace fs = std::filesystem;
        fs::create_directories(media_ + "/Sub");
        fs::create_directories(outside_ + "/inner");
        std::ofstream(media_ + "/clip.avi") << "x";
        std::ofstream(outside_ + "/secret.avi") << "x";
        fs::create_directory_symlink(outside_ + "/inner", media_ + "/linkdir");
        fs::create_symlink(outside_ + "/secret.avi", media_ + "/outside.avi");
        fs::create_symlink("loop", media_ + "/loop");
    }

    // Expected values are taken through canonical() so the comparison does not depend on how the
    // temporary root itself is reached.
    static std::string canonical(const std::string& path) { return std::filesystem::canonical(path).string(); }

    // root_ is declared first, so it is made before media_ and outside_, which are built from its
    // path.
    test_support::TempDir root_{"resolve"};
    const std::string media_ = root_.file("media");
    const std::string outside_ = root_.file("outside");
};

// Unlike the lexical normalisation, ".." after a link steps up from the link's target, so
// linkdir/.. lands in outside_; anything that cannot be resolved, whether missing, a file used as
// a folder, a link loop or an empty path, yields "".
TEST_F(ResolvePathTest, FollowsLinksAndTakesDotDotWhereTheyLead) {
    const struct {
        std::string path;
        std::string resolved;
    } cases[] = {
        {media_ + "/Sub/../clip.avi", canonical(media_ + "/clip.avi")},
        {media_ + "/linkdir", canonical(outside_ + "/inner")},
        {media_ + "/linkdir/..", canonical(outside_)},  // not media_, as the written text would say
        {media_ + "/linkdir/../secret.avi", canonical(outside_ + "/secret.avi")},
        // Names that do not exist are resolved lexically, then what they lead to is followed.
        {media_ + "/missing/../clip.avi", canonical(media_ + "/clip.avi")},
        {media_ + "/missing/../outside.avi", canonical(outside_ + "/secret.avi")},
        {media_ + "/missing", ""},
        {media_ + "/clip.avi/x", ""},
        {media_ + "/loop", ""},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ResolvePath(c.path), c.resolved) << c.path;
    }
}

// Only the steps "." and ".." are exempt: any other component starting with a dot is hidden,
// including "..." and "..b", while "a.b/c." has dots only inside or at the end of names.
TEST(HiddenNameTest, ANameBeginningWithADotButNotAStep) {
    const struct {
        const char* path;
        bool hidden;
    } cases[] = {
        {"", false}, {"a/b.avi", false}, {"./a/../b", false}, {"/..", false}, {"a/b/.", false},
        {"a.b/c.", false}, {".a", true}, {"a/.b/c", true}, {"a/...", true}, {"a/..b", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HasHiddenName(c.path), c.hidden) << c.path;
    }
}

struct VisibleCase {
    const char* path;
    std::vector<std::string> folders;
    bool visible;
};
void PrintTo(const VisibleCase& c, std::ostream* out) { *out << c.path; }

class VisibleInsideTest : public ::testing::TestWithParam<VisibleCase> {};

// The path must lie in one of the folders, and nothing below that folder may be hidden; so "/"
// admits "/etc/passwd" but not "/.ssh/id", and an empty folder or empty list admits nothing.
TEST_P(VisibleInsideTest, BelowAFolderWithNothingHiddenOnTheWay) {
    EXPECT_EQ(IsVisibleInsideFolders(GetParam().path, GetParam().folders), GetParam().visible) << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(
    Paths, VisibleInsideTest,
    ::testing::Values(VisibleCase{"/m", {"/m"}, true}, VisibleCase{"/m/a/b.avi", {"/m"}, true},
                      VisibleCase{"/mx/a", {"/m"}, false}, VisibleCase{"/", {"/m"}, false},
                      VisibleCase{"/m/.wine/z", {"/m"}, false},
                      // A folder the user chose may itself be hidden, or lie in a hidden one.
                      VisibleCase{"/m/.local/v/a", {"/m", "/m/.local/v"}, true},
                      VisibleCase{"/.m/a", {"/.m"}, true}, VisibleCase{"/etc/passwd", {"/"}, true},
                      VisibleCase{"/.ssh/id", {"/"}, false}, VisibleCase{"/m/a", {""}, false},
                      VisibleCase{"/m/a", {}, false},
                      // Compared as they stand: a "\" is part of a name here.
                      VisibleCase{"/a/b/secret", {"/a\\b"}, false}));

}  // namespace
