/*
 * Tests the INI-style profile functions against files in a temporary folder. They cover reads of
 * one key, of a whole section, and of key and section name lists, and writes of one key or of many
 * at once. The ProfileRead fixture writes the sample file before each parameterized test, once
 * with LF and once with CRLF line ends, so every read expectation must hold for both. Write tests
 * compare the exact file text afterward. That pins down the layout, the line ends, the byte-order
 * mark, and that a refused or failed write leaves the file byte for byte as it was.
 */
#include "platform/profile.h"

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <vector>

using namespace platform;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

namespace {

// Reads through GetPrivateProfileString and checks that the returned length equals the number of
// characters placed in value, so every caller also checks the count. size is the buffer size as
// the function takes it, and the expectations below keep at most size - 1 characters: 255 keeps
// 254.
std::string read_key(const std::string& file, const char* section, const char* key, int size = 255,
                     const char* default_value = "") {
    std::string value;
    const int length = GetPrivateProfileString(section, key, default_value, value, size, file);
    EXPECT_EQ(length, static_cast<int>(value.size()));
    return value;
}

// 300 characters cycling through the 26 lower-case letters, longer than the default size of 255,
// so reads of it show the cut.
const std::string LONG_VALUE = [] {
    std::string value;
    for (int i = 0; i < 300; ++i) value.push_back(static_cast<char>('a' + i % 26));
    return value;
}();

// Puts the given line end after every line, the last included. The lines hold a comment and a key
// before any section, padding, both quote kinds, an unclosed quote, an empty value, a duplicate
// key, a commented-out key and a section with no keys, each read back by the cases below.
std::string sample_file(const std::string& eol) {
    const std::string lines[] = {
        "; settings of the streaming server",
        "stray=before any section",
        "[Settings]",
        "MediaFolder=/home/u/media",
        "  Spaced Key  =   padded value  ",
        "Double=\"quoted value\"",
        "Single='single'",
        "Unbalanced=\"half",
        "Empty=",
        "Long=" + LONG_VALUE,
        "Twice=first",
        "Twice=second",
        "; Commented=yes",
        "",
        "[empty]",
        "[Other]",
        "MediaFolder=other",
    };
    std::string text;
    for (const std::string& line : lines) text += line + eol;
    return text;
}

}  // namespace

class ProfileRead : public testing::TestWithParam<const char*> {
protected:
    // Runs before each test, so every case starts from a fresh sample file with this instance's
    // line end.
    void SetUp() override { write_text(file, sample_file(GetParam())); }
    TempDir dir;
    // Members initialize in declaration order, so dir already exists when dir.file is called here.
    std::string file = dir.file("Vantrel.ini");
};

TEST_P(ProfileRead, ValuesFollowTheProfileRules) {
    struct Case {
        const char* section;
        const char* key;
        std::string expected;
    };
    // Long expects 254 characters, one fewer than the size; Twice expects the first of its two
    // lines; stray expects nothing because it sits before any section; Unbalanced keeps its lone
    // quote; a missing section or key gives the empty default.
    const Case cases[] = {
        {"Settings", "MediaFolder", "/home/u/media"},
        {"settings", "MEDIAFOLDER", "/home/u/media"},  // names ignore case
        {"Other", "MediaFolder", "other"},             // keys belong to their section
        {"Settings", "Spaced Key", "padded value"},
        {"Settings", "Double", "quoted value"},
        {"Settings", "Single", "single"},
        {"Settings", "Unbalanced", "\"half"},
        {"Settings", "Empty", ""},
        {"Settings", "Long", LONG_VALUE.substr(0, 254)},
        {"Settings", "Twice", "first"},
        {"Settings", "Commented", ""},
        {"Settings", "stray", ""},
        {"Settings", "Missing", ""},
        {"Missing", "MediaFolder", ""},
        {"empty", "MediaFolder", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read_key(file, c.section, c.key), c.expected) << c.section << "/" << c.key;
    }
}

// The default goes through the same cut as a value: size 4 leaves the three characters fal of
// fallback. A key that exists with an empty value stays empty instead of taking the default, and
// size 1 leaves room for no character.
TEST_P(ProfileRead, DefaultOnlyForAMissingKeyAndCutToo) {
    EXPECT_EQ(read_key(file, "Settings", "Missing", 255, "fallback"), "fallback");
    EXPECT_EQ(read_key(file, "Settings", "Missing", 4, "fallback"), "fal");
    EXPECT_EQ(read_key(file, "Settings", "Empty", 255, "fallback"), "");
    EXPECT_EQ(read_key(file, "Settings", "MediaFolder", 6), "/home");
    EXPECT_EQ(read_key(file, "Settings", "MediaFolder", 1), "");
}

TEST_P(ProfileRead, KeyAndSectionNameLists) {
    using namespace std::string_literals;
    // A null key asks for the section's key names, each followed by a NUL, as one string; the s
    // suffix keeps the embedded NULs in the expected text.
    EXPECT_EQ(read_key(file, "Other", nullptr), "MediaFolder\0"s);
    EXPECT_EQ(read_key(file, "empty", nullptr), "");
    EXPECT_EQ(read_key(file, "Missing", nullptr), "");
    // With a null section too, the section names come back in file order, the keyless one
    // included.
    EXPECT_EQ(read_key(file, nullptr, nullptr), "Settings\0empty\0Other\0"s);
    // A list that does not fit is cut, and still counts.
    const std::string cut = read_key(file, "Settings", nullptr, 20);
    // Cut to size 20, the list keeps MediaFolder, its NUL and Spaced: 11 + 1 + 6 = 18 characters,
    // two short of the size, and read_key checks that the returned length is 18 as well.
    EXPECT_EQ(cut, "MediaFolder\0Spaced"s);
}

// One read of a section gives what a read of each key would: cut, unquoted,
// the first of two equal names, names without regard to case, the default
// only for a missing key.
TEST_P(ProfileRead, ASectionReadAtOnceGivesWhatEachKeyReadGives) {
    // A padded name and an empty name are included so trimming and the empty key are compared too.
    const char* const keys[] = {"MediaFolder", "mediafolder", "Spaced Key", " Spaced Key ", "Double",
                                "Single",      "Unbalanced",  "Empty",      "Long",         "Twice",
                                "Commented",   "stray",       "Missing",    ""};
    for (const char* section : {"Settings", "SETTINGS", "Other", "empty", "Missing"}) {
        // Read once per section; get then answers each key from this copy under the same default
        // and size rules.
        const ProfileSection keys_read = ReadPrivateProfileSection(section, file);
        for (const char* key : keys) {
            for (int size : {255, 6, 1}) {
                std::string at_once;
                const int length = keys_read.get(key, "fallback", at_once, size);
                // The single-key read of the file is the reference, so any difference in cutting,
                // quoting or case is reported with its section, key and size.
                EXPECT_EQ(at_once, read_key(file, section, key, size, "fallback")) << section << "/" << key << "/" << size;
                EXPECT_EQ(length, static_cast<int>(at_once.size()));
            }
        }
    }
}

// Runs every ProfileRead test with LF and with CRLF; the name function labels the instances LF and
// CRLF instead of by index.
INSTANTIATE_TEST_SUITE_P(LineEnds, ProfileRead, testing::Values("\n", "\r\n"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param) == "\n" ? "LF" : "CRLF";
                         });

// A missing file, an empty name and a folder hold no keys, so each read gives the empty default.
TEST(ProfileRead, MissingOrUnnamedFileReadsEmpty) {
    TempDir dir;
    EXPECT_EQ(read_key(dir.file("none.ini"), "Settings", "Key", 255, ""), "");
    EXPECT_EQ(read_key(dir.file("none.ini"), "Settings", nullptr), "");
    EXPECT_EQ(read_key("", "Settings", "Key"), "");
    EXPECT_EQ(read_key(dir.path(), "Settings", "Key"), "");  // a folder, not a file
}

TEST(ProfileWrite, CreatesFileAndSection) {
    TempDir dir;
    const std::string file = dir.file("new.ini");
    // A nonzero result means success; a new file gets LF line ends and the section header before
    // its first key.
    ASSERT_NE(WritePrivateProfileString("Settings", "Port", "1234", file), 0);
    EXPECT_EQ(read_text(file), "[Settings]\nPort=1234\n");
    // A section that does not exist yet is appended after the last one.
    ASSERT_NE(WritePrivateProfileString("Second", "A", "b", file), 0);
    EXPECT_EQ(read_text(file), "[Settings]\nPort=1234\n[Second]\nA=b\n");
}

// Some editors save with a UTF-8 byte-order mark before the first section.
TEST(ProfileWrite, AFileThatStartsWithAByteOrderMarkIsReadAndKeepsIt) {
    TempDir dir;
    const std::string file = dir.file("Vantrel.ini");
    const std::string bom = "\xEF\xBB\xBF";
    write_text(file, bom + "[StreamSettings]\nserverPort=4444\n");
    EXPECT_EQ(read_key(file, "StreamSettings", "serverPort"), "4444");
    // The rewrite must keep the mark in front of the first header.
    ASSERT_NE(WritePrivateProfileString("StreamSettings", "serverPort", "5555", file), 0);
    EXPECT_EQ(read_text(file), bom + "[StreamSettings]\nserverPort=5555\n");
}

TEST(ProfileWrite, ReplacesInPlaceAndAppendsAtTheEndOfTheSection) {
    TempDir dir;
    const std::string file = dir.file("Vantrel.ini");
    write_text(file,
               "; kept comment\n"
               "[Settings]\n"
               "First=1\n"
               "; note inside\n"
               "Second=2\n"
               "\n"
               "[Other]\n"
               "X=y\n");
    // Section and key match regardless of case, and the replaced line keeps the file's spelling
    // First. Third goes after Second, the section's last key, so the blank line and the comments
    // stay where they were.
    ASSERT_NE(WritePrivateProfileString("SETTINGS", "first", "one", file), 0);
    ASSERT_NE(WritePrivateProfileString("Settings", "Third", "3", file), 0);
    EXPECT_EQ(read_text(file),
              "; kept comment\n"
              "[Settings]\n"
              "First=one\n"
              "; note inside\n"
              "Second=2\n"
              "Third=3\n"
              "\n"
              "[Other]\n"
              "X=y\n");
}

TEST(ProfileWrite, NewKeyLayout) {
    struct Case {
        const char* what;
        const char* before;
        const char* after;
    };
    // The first input has no final line end and still gets one after X=y; the second shows that
    // the new line takes the file's CRLF.
    const Case cases[] = {
        {"a section without keys takes it right below its header", "[Settings]\n\n[Other]\nX=y",
         "[Settings]\nK=v\n\n[Other]\nX=y\n"},
        {"CRLF line ends are kept", "[Settings]\r\nA=1\r\n", "[Settings]\r\nA=1\r\nK=v\r\n"},
    };
    TempDir dir;
    const std::string file = dir.file("a.ini");
    for (const Case& c : cases) {
        write_text(file, c.before);
        ASSERT_NE(WritePrivateProfileString("Settings", "K", "v", file), 0) << c.what;
        EXPECT_EQ(read_text(file), c.after) << c.what;
    }
}

TEST(ProfileWrite, ValueReadsBackUnchanged) {
    TempDir dir;
    const std::string file = dir.file("v.ini");
    // Values holding =, ; and brackets, and the empty value, must survive a write and a read
    // unchanged.
    for (const std::string value : {"", "a=b=c", "/media/My Films", "x;y", "[brackets]"}) {
        ASSERT_NE(WritePrivateProfileString("S", "Key", value.c_str(), file), 0) << value;
        EXPECT_EQ(read_key(file, "S", "Key"), value);
    }
}

TEST(ProfileWrite, RefusesWhatWouldReadBackAsSomethingElse) {
    TempDir dir;
    const std::string file = dir.file("v.ini");
    write_text(file, "[S]\nKey=old\n");
    struct Case {
        const char* section;
        const char* key;
        const char* value;
    };
    // Each case would read back differently or not at all. A line break in the value would start
    // new lines or a section, = in the key would split it, and a bracket would start or end a
    // header. Null arguments are refused too.
    const Case cases[] = {
        {"S", "Key", "line\n[Injected]\nX=1"},
        {"S", "Key", "cr\rvalue"},
        {"S", "Ke=y", "v"},
        {"S", "", "v"},
        {"S", "[Key", "v"},
        {"S]", "Key", "v"},
        {nullptr, "Key", "v"},
        {"S", nullptr, "v"},
        {"S", "Key", nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(WritePrivateProfileString(c.section, c.key, c.value, file), 0);
    }
    // None of the refused writes touched the file.
    EXPECT_EQ(read_text(file), "[S]\nKey=old\n");
}

// A failed write leaves errno saying why, as the system's last error would.
TEST(ProfileWrite, FailsWithoutTouchingAReadOnlyFileOrMissingFolderAndSaysWhy) {
    TempDir dir;
    const std::string file = dir.file("ro.ini");
    write_text(file, "[S]\nKey=old\n");
    // Read-only for everyone, so the write cannot replace it and must report EACCES.
    chmod(file.c_str(), 0444);
    std::filesystem::create_directory(dir.file("folder.ini"));
    // Each target paired with the errno its failed write must leave: a read-only file, a path
    // through a missing folder, a folder in place of the file, and an empty name.
    const struct {
        std::string file;
        int error;
    } cases[] = {{file, EACCES}, {dir.file("no/such/folder.ini"), ENOENT}, {dir.file("folder.ini"), EISDIR},
                 {"", EINVAL}};
    for (const auto& c : cases) {
        // Cleared before each call so that a value left by an earlier case cannot pass the check.
        errno = 0;
        EXPECT_EQ(WritePrivateProfileString("S", "Key", "new", c.file), 0) << c.file;
        EXPECT_EQ(errno, c.error) << c.file;
    }
    EXPECT_EQ(read_text(file), "[S]\nKey=old\n");
}

// Many keys in one write land exactly as the same keys written one after the
// other would: in place under the file's spelling, new ones after the
// section's last key in their order, a key given twice once with its last
// value, a missing section at the end, the file's line ends and mark kept.
TEST(ProfileWrite, ManyKeysAtOnceLandAsOneWriteAfterAnother) {
    // Holds names in another case than the file's, a key given twice as New1 then new1, a padded
    // name, and an empty value being filled. The one-by-one writes settle each of these on their
    // own.
    const ProfileEntries entries = {{"mediafolder", "/srv/films"}, {"New1", "a"},     {"TWICE", "third"},
                                    {"New2", "b"},                 {"new1", "again"}, {"Empty", "filled"},
                                    {" Padded ", "p"},             {"padded", "q"}};
    // Sample files with both line ends, a file with the byte-order mark, one without the section,
    // an empty file, and one whose section is followed by a blank line and a comment.
    const std::string files[] = {sample_file("\n"), sample_file("\r\n"), "\xEF\xBB\xBF[Settings]\nA=1\n",
                                 "[Other]\nX=y\n", "", "[Settings]\n\n; trailing note\n[Next]\nZ=z\n"};
    TempDir dir;
    const std::string one_by_one = dir.file("one.ini");
    const std::string at_once = dir.file("all.ini");
    for (const std::string& before : files) {
        SCOPED_TRACE(before);
        write_text(one_by_one, before);
        write_text(at_once, before);
        for (const auto& [key, value] : entries) {
            ASSERT_NE(WritePrivateProfileString("Settings", key.c_str(), value.c_str(), one_by_one), 0);
        }
        // The sequential writes to the other file are the reference for this combined one.
        ASSERT_NE(WritePrivateProfileStrings("Settings", entries, at_once, Durability::Synced), 0);
        EXPECT_EQ(read_text(at_once), read_text(one_by_one));
    }
}

// All keys or none: one that cannot be written leaves the file as it was.
TEST(ProfileWrite, ManyKeysAtOnceWithOneThatCannotBeWrittenWriteNone) {
    TempDir dir;
    const std::string file = dir.file("a.ini");
    write_text(file, "[S]\nKey=old\n");
    errno = 0;
    // The second key's value holds a line break, so the call fails with EINVAL and the valid first
    // key must not be written either.
    EXPECT_EQ(WritePrivateProfileStrings("S", {{"Key", "new"}, {"Other", "two\nlines"}}, file), 0);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(read_text(file), "[S]\nKey=old\n");
}

TEST(ProfileWrite, LeavesNoTemporaryFilesAndKeepsModeAndLinks) {
    TempDir dir;
    const std::string target = dir.file("real.ini");
    const std::string link = dir.file("link.ini");
    write_text(target, "[S]\n");
    chmod(target.c_str(), 0640);
    std::filesystem::create_symlink(target, link);
    // Five writes go through the link; a write that replaced the link with a plain file would
    // leave no link and an untouched target.
    for (int i = 0; i < 5; ++i) ASSERT_NE(WritePrivateProfileString("S", "Key", std::to_string(i).c_str(), link), 0);

    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(read_text(target), "[S]\nKey=4\n");
    struct stat status {};
    ASSERT_EQ(stat(target.c_str(), &status), 0);
    // The target's permission bits stay 0640 after the rewrites.
    EXPECT_EQ(status.st_mode & 0777, 0640u);
    int entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++entries;
    }
    // Only real.ini and link.ini remain, so none of the five writes left a temporary file behind.
    EXPECT_EQ(entries, 2);
}

// Each write rewrites the whole file; writes from two threads must not undo
// each other.
TEST(ProfileWrite, ConcurrentWritersKeepEveryKey) {
    TempDir dir;
    const std::string file = dir.file("shared.ini");
    constexpr int KEYS = 40;
    // Each thread writes 40 distinct keys, A0 to A39 or B0 to B39, and ignores the results; a lost
    // update would drop keys the other thread wrote.
    auto writer = [&file](const char* prefix) {
        for (int i = 0; i < KEYS; ++i) {
            const std::string key = prefix + std::to_string(i);
            WritePrivateProfileString("S", key.c_str(), "v", file);
        }
    };
    std::thread a(writer, "A"), b(writer, "B");
    a.join();
    b.join();
    std::string names;
    // The buffer of 100000 holds all 80 names, and each name ends in one NUL, so counting NULs
    // counts keys.
    GetPrivateProfileString("S", nullptr, "", names, 100000, file);
    int count = 0;
    for (char c : names) count += c == '\0';
    EXPECT_EQ(count, 2 * KEYS);
}
