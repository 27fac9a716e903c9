/*
 * Tests the registry emulation that keeps keys and values in text files in the export format, plus
 * the Run key, which maps to desktop autostart entries. The fixture points both store files and
 * the config home at a temporary folder through environment variables. The create and query
 * helpers reach the store through RegistryKey Create, Open and Query as a caller would. The tests
 * check the exact file text after writes, the parsing of hand-written exports, and that an
 * unparsable file is never overwritten. They also check that writes survive symbolic links,
 * parallel processes and a writer killed mid-write.
 */
#include "platform/registry.h"

#include "tests/support/files.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace platform;
using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;

namespace {

// The first line of every file the store writes; a blank line and the section header follow it.
const std::string HEADER = "Windows Registry Editor Version 5.00\n";
// Key path below HKEY_CURRENT_USER used by most tests, with backslashes as separators.
const char* const KEY = "Software\\quennick\\Tarnwick";

// Points both registry files and XDG_CONFIG_HOME into a temporary folder.
class RegistryTest : public ::testing::Test {
protected:
    // Runs after folder_ exists, so the paths point into this test's temporary folder; the
    // overwrite flag 1 replaces any values already in the environment.
    void SetUp() override {
        ::setenv("REGISTRY_CURRENT_USER_FILE", user_file().c_str(), 1);
        ::setenv("REGISTRY_LOCAL_MACHINE_FILE", machine_file().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", folder_.file("config").c_str(), 1);
    }
    // Unset after each test so that no later test reads files in a removed folder.
    void TearDown() override {
        for (const char* name : {"REGISTRY_CURRENT_USER_FILE", "REGISTRY_LOCAL_MACHINE_FILE", "XDG_CONFIG_HOME"})
            ::unsetenv(name);
    }
    std::string user_file() const { return folder_.file("user.reg"); }
    std::string machine_file() const { return folder_.file("machine.reg"); }

    // Creates the key in the user store and returns it; the test fails if creation failed.
    static RegistryKey create(const char* key = KEY) {
        std::optional<RegistryKey> created = RegistryKey::Create(HKEY_CURRENT_USER, key);
        EXPECT_TRUE(created);
        return *created;
    }
    // Empty when the key is missing or the value is not in it, so callers need not tell the two
    // apart.
    static std::optional<RegistryValue> query(const char* name, const char* key = KEY) {
        const std::optional<RegistryKey> opened = RegistryKey::Open(HKEY_CURRENT_USER, key);
        return opened ? opened->Query(name) : std::nullopt;
    }

    TempDir folder_{"registry"};
};

// Builds a value with any type code and bytes, for types and data that the text and number helpers
// do not make.
RegistryValue raw(uint32_t type, const std::string& data) {
    RegistryValue value;
    value.type = type;
    value.data = data;
    return value;
}

TEST_F(RegistryTest, EveryTypeIsWrittenInTheExportStyleAndReadsBackTheSame) {
    // Each case pairs a value with the one line it must become. Text with a NUL inside, a line
    // break or no closing NUL is written as hex(1) bytes, and -2 becomes dword fffffffe, its
    // 32-bit two's complement. Type 11 is written hex(b), and a one-byte REG_DWORD falls back to
    // hex(4). The Lines line ends in 00, so text appends one NUL byte.
    struct Case {
        const char* name;
        RegistryValue value;
        const char* line;
    } const cases[] = {
        {"VirtualHost", RegistryValue::text("/home/u/my psp"), "\"VirtualHost\"=\"/home/u/my psp\""},
        {"Quoted \"name\"", RegistryValue::text("C:\\PSP \"x\""), "\"Quoted \\\"name\\\"\"=\"C:\\\\PSP \\\"x\\\"\""},
        {"", RegistryValue::text("default"), "@=\"default\""},
        {"USB", RegistryValue::number(1), "\"USB\"=dword:00000001"},
        {"Minus", RegistryValue::number(-2), "\"Minus\"=dword:fffffffe"},
        {"NoNul", raw(REG_SZ, "abc"), "\"NoNul\"=hex(1):61,62,63"},
        {"Inner", raw(REG_SZ, std::string("a\0b\0", 4)), "\"Inner\"=hex(1):61,00,62,00"},
        {"Lines", RegistryValue::text("a\nb"), "\"Lines\"=hex(1):61,0a,62,00"},
        {"Expand", raw(REG_EXPAND_SZ, std::string("/\0", 2)), "\"Expand\"=hex(2):2f,00"},
        {"Binary", raw(REG_BINARY, "\x01\xff"), "\"Binary\"=hex:01,ff"},
        {"Empty", raw(REG_BINARY, ""), "\"Empty\"=hex:"},
        {"Multi", raw(REG_MULTI_SZ, std::string("a\0\0", 3)), "\"Multi\"=hex(7):61,00,00"},
        {"Qword", raw(11, std::string(8, '\0')), "\"Qword\"=hex(b):00,00,00,00,00,00,00,00"},
        {"ShortDword", raw(REG_DWORD, "\x02"), "\"ShortDword\"=hex(4):02"},
    };
    const RegistryKey key = create();
    // All cases go into one section in the order they were set, after the header and a blank line.
    std::string expected = HEADER + "\n[HKEY_CURRENT_USER\\Software\\quennick\\Tarnwick]\n";
    for (const Case& c : cases) {
        ASSERT_TRUE(key.Set(c.name, c.value)) << c.line;
        expected += std::string(c.line) + "\n";
    }
    EXPECT_EQ(read_text(user_file()), expected);
    // Reading back by name must give the same type and bytes, so the format loses nothing.
    for (const Case& c : cases) {
        const std::optional<RegistryValue> value = query(c.name);
        ASSERT_TRUE(value) << c.line;
        EXPECT_EQ(value->type, c.value.type) << c.line;
        EXPECT_EQ(value->data, c.value.data) << c.line;
    }
}

TEST_F(RegistryTest, ReadsWhatAnExportHoldsWithoutRegardToLetterCase) {
    // A hand-written export with a byte-order mark, CRLF line ends, another letter case in the key
    // path, spaces and tabs around =, a short dword, a hex list continued by a trailing backslash,
    // and a value given twice.
    write_text(user_file(),
               "\xEF\xBB\xBFWindows Registry Editor Version 5.00\r\n\r\n"
               "; written by hand\r\n"
               "[HKEY_CURRENT_USER\\SOFTWARE\\Quennick\\tarnwick]\r\n"
               "; the old folder was D:\\\r\n"  // a note is never continued on the next line
               "\"Wifi\" = dword:1\r\n"
               "\"Long\"=hex:01,\t02,\\\r\n"
               "  03,04\r\n"
               "\"Twice\"=\"first\"\r\n"
               "\"TWICE\"=\"second\"\r\n"
               "\t\"Tabbed\"\t=\t\"x\"\r\n"
               "[HKEY_CURRENT_USER\\Software\\Deeper\\Key]\r\n");
    // Names match regardless of case, and dword:1 with one digit reads as the number 1.
    const std::optional<RegistryValue> wifi = query("WIFI");
    ASSERT_TRUE(wifi);
    EXPECT_EQ(wifi->data, RegistryValue::number(1).data);
    ASSERT_TRUE(query("long"));
    // The continued line joins the hex list, giving the four bytes 01 02 03 04.
    EXPECT_EQ(query("long")->data, "\x01\x02\x03\x04");
    // Of the two spellings of Twice, the later line wins.
    EXPECT_EQ(query("twice")->data, RegistryValue::text("second").data);
    ASSERT_TRUE(query("tabbed"));
    EXPECT_EQ(query("tabbed")->data, RegistryValue::text("x").data);
    // Software\Deeper exists because a section lies below it; Software\deep is only the start of a
    // path part, so it does not.
    EXPECT_TRUE(RegistryKey::Open(HKEY_CURRENT_USER, "software\\deeper"));  // a key above a section exists
    EXPECT_FALSE(RegistryKey::Open(HKEY_CURRENT_USER, "software\\deep"));
    // The machine store was never written, so the same path there does not exist.
    EXPECT_FALSE(RegistryKey::Open(HKEY_LOCAL_MACHINE, KEY));
}

TEST_F(RegistryTest, AFileThatCannotBeParsedReadsEmptyAndIsNeverOverwritten) {
    const std::string section = "[HKEY_CURRENT_USER\\Software\\quennick\\Tarnwick]\n";
    // Each text breaks one rule of the format, and each must make the whole file read as empty.
    const std::string broken[] = {
        section + "\"USB\"=dword:00000001\n",                                        // no header
        HEADER + "\"USB\"=dword:00000001\n",                                         // value before any section
        HEADER + section + "\"USB\"=dword:123456789\n",                              // nine digits
        HEADER + section + "\"USB\"=hex:1,02\n",                                     // one-digit byte
        HEADER + section + "\"USB\"=-\n",                                            // deletion marker
        HEADER + section + "\"USB=\"x\"\n",                                          // unclosed name
        HEADER + section + "USB=1\n",                                                // INI style
        HEADER + "[HKEY_LOCAL_MACHINE\\Software]\n",                                 // another root
        HEADER + "[HKEY_CURRENT_USERS\\Software]\n",
        HEADER + section + "\"VirtualHost\"=\"/home/u\n",                            // cut in the middle
    };
    for (const std::string& content : broken) {
        SCOPED_TRACE(content);
        write_text(user_file(), content);
        EXPECT_FALSE(query("USB"));
        // Writes are refused while the file cannot be parsed, so creating a key fails, and so do
        // Set and Delete on the root.
        EXPECT_FALSE(RegistryKey::Create(HKEY_CURRENT_USER, "Software\\New"));
        // The root, with an empty path, still opens although the file reads as empty.
        const std::optional<RegistryKey> root = RegistryKey::Open(HKEY_CURRENT_USER, "");
        ASSERT_TRUE(root);
        EXPECT_FALSE(root->Set("USB", RegistryValue::number(0)));
        EXPECT_FALSE(root->Delete("USB"));
        // The refused writes leave the file byte for byte as it was.
        EXPECT_EQ(read_text(user_file()), content);
    }
}

// A file with nothing in it but blanks holds no value that a write could lose.
TEST_F(RegistryTest, ABlankFileIsAnEmptyStoreThatWritesReplace) {
    // Empty text, line ends only, spaces and tabs, and a byte-order mark with a line end all count
    // as blank.
    for (const std::string blank : {"", "\n", "\r\n\r\n", " \t\n", "\xEF\xBB\xBF\r\n"}) {
        SCOPED_TRACE(testing::PrintToString(blank));
        write_text(user_file(), blank);
        EXPECT_FALSE(query("USB"));
        EXPECT_TRUE(create().Set("USB", RegistryValue::number(1)));
        // The write replaces the blank text entirely, with LF line ends and no mark.
        EXPECT_EQ(read_text(user_file()), HEADER + "\n[HKEY_CURRENT_USER\\Software\\quennick\\Tarnwick]\n"
                                                   "\"USB\"=dword:00000001\n");
    }
}

TEST_F(RegistryTest, KeysAreCreatedWithTheirPathAndValuesDeleted) {
    EXPECT_FALSE(RegistryKey::Open(HKEY_CURRENT_USER, KEY));
    // Leading and trailing backslashes are dropped, and Create alone already writes the section
    // header.
    const RegistryKey key = create("\\Software\\quennick\\Tarnwick\\");
    EXPECT_EQ(read_text(user_file()), HEADER + "\n[HKEY_CURRENT_USER\\Software\\quennick\\Tarnwick]\n");
    // The parent path opens too, matched regardless of case.
    EXPECT_TRUE(RegistryKey::Open(HKEY_CURRENT_USER, "Software\\Quennick"));
    EXPECT_TRUE(key.Set("A", RegistryValue::number(1)));
    EXPECT_TRUE(key.Set("B", RegistryValue::number(2)));
    EXPECT_TRUE(key.Set("a", RegistryValue::number(3)));  // the same value, kept in its place
    EXPECT_TRUE(key.Delete("b"));
    // The value is gone after the first Delete, so the second reports false.
    EXPECT_FALSE(key.Delete("b"));
    // Only A remains, holding 3, under its first spelling.
    EXPECT_EQ(read_text(user_file()), HEADER + "\n[HKEY_CURRENT_USER\\Software\\quennick\\Tarnwick]\n\"A\"=dword:00000003\n");
}

TEST_F(RegistryTest, FilesComeFromTheEnvironmentOrTheirDefaultPlaces) {
    // With the variables set, each store is the file they name.
    EXPECT_EQ(registry_file(HKEY_CURRENT_USER), user_file());
    EXPECT_EQ(registry_file(HKEY_LOCAL_MACHINE), machine_file());
    ::unsetenv("REGISTRY_CURRENT_USER_FILE");
    ::unsetenv("REGISTRY_LOCAL_MACHINE_FILE");
    // Without them, the user store lies in a folder of its own under the config home.
    EXPECT_EQ(registry_file(HKEY_CURRENT_USER), folder_.file("config/tarnwick/HKEY_CURRENT_USER.reg"));
    // Only the file name, from the last slash on, is checked for the machine store, since its
    // folder is not under the test's control.
    EXPECT_EQ(registry_file(HKEY_LOCAL_MACHINE).substr(registry_file(HKEY_LOCAL_MACHINE).rfind('/')),
              "/HKEY_LOCAL_MACHINE.reg");
    EXPECT_EQ(autostart_entry_file("Tarnwick"), folder_.file("config/autostart/Tarnwick.desktop"));
    // The folder of the user's file is made on the first write.
    EXPECT_TRUE(create().Set("USB", RegistryValue::number(0)));
    // The folder did not exist before; the first Set made it along with the file.
    EXPECT_TRUE(std::filesystem::exists(folder_.file("config/tarnwick/HKEY_CURRENT_USER.reg")));
}

TEST_F(RegistryTest, RunValuesAreAutostartEntries) {
    // The Run key opens although no store file exists yet.
    const std::optional<RegistryKey> run =
        RegistryKey::Open(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    ASSERT_TRUE(run);
    EXPECT_FALSE(run->Query("Tarnwick"));
    // Setting a Run value writes a desktop entry named after the value, whose Exec line holds the
    // value's text.
    EXPECT_TRUE(run->Set("Tarnwick", RegistryValue::text("\"/opt/tarnwick/tarnwick\"")));
    EXPECT_EQ(read_text(autostart_entry_file("Tarnwick")),
              "[Desktop Entry]\nType=Application\nName=Tarnwick\nExec=\"/opt/tarnwick/tarnwick\"\n"
              "X-GNOME-Autostart-enabled=true\n");
    // Either spelling of the lookup is accepted here; the next line then reads the value under the
    // exact name.
    ASSERT_TRUE(run->Query("tarnwick") || run->Query("Tarnwick"));
    EXPECT_EQ(run->Query("Tarnwick")->data, RegistryValue::text("\"/opt/tarnwick/tarnwick\"").data);
    // Only text without line breaks can become an Exec line, so a number and a two-line text are
    // refused.
    EXPECT_FALSE(run->Set("Tarnwick", RegistryValue::number(1)));
    EXPECT_FALSE(run->Set("Tarnwick", RegistryValue::text("two\nlines")));
    // Names that are no file name, or that would lead out of the autostart folder, are refused by
    // Set and by Delete.
    for (const char* name : {"", "..", "../tarnwick/HKEY_CURRENT_USER"}) {
        EXPECT_FALSE(run->Set(name, RegistryValue::text("x"))) << name;
        EXPECT_FALSE(run->Delete(name)) << name;
    }
    EXPECT_TRUE(run->Delete("Tarnwick"));
    EXPECT_FALSE(std::filesystem::exists(autostart_entry_file("Tarnwick")));
    // Run values never touch the user store, so its file was never made.
    EXPECT_FALSE(std::filesystem::exists(user_file()));
}

// What the desktop session would run at login is what the Run value reads as.
TEST_F(RegistryTest, ARunValueReadsAsTheEntryTheSessionWouldStart) {
    // An entry with Hidden=true, or with autostart turned off, reads as no value. Only the lines
    // of the [Desktop Entry] group count, wherever it sits in the file, and an entry without Exec
    // has no value.
    struct Case {
        const char* entry;
        const char* expected;  // nullptr: no value
    } const cases[] = {
        {"[Desktop Entry]\nType=Application\nExec=\"/opt/t/tarnwick\"\n", "\"/opt/t/tarnwick\""},
        {"[Desktop Entry]\r\nExec=/opt/t/tarnwick\r\nX-GNOME-Autostart-enabled=true\r\n", "/opt/t/tarnwick"},
        {"[Desktop Entry]\nExec=/opt/t/tarnwick\nHidden=true\n", nullptr},  // turned off in the session's settings
        {"[Desktop Entry]\nX-GNOME-Autostart-enabled=false\nExec=/opt/t/tarnwick\n", nullptr},
        {"[Desktop Entry]\nExec=/opt/t/tarnwick\nHidden=false\n", "/opt/t/tarnwick"},
        {"[Desktop Entry]\nExec=/opt/t/tarnwick\n[Desktop Action New]\nExec=/opt/t/other\nHidden=true\n",
         "/opt/t/tarnwick"},  // another group's lines are not the entry's
        {"[Desktop Action New]\nExec=/opt/t/other\n[Desktop Entry]\nExec=/opt/t/tarnwick\n", "/opt/t/tarnwick"},
        {"[Desktop Entry]\nType=Application\n", nullptr},
    };
    const std::optional<RegistryKey> run =
        RegistryKey::Open(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    ASSERT_TRUE(run);
    // The autostart folder must exist before write_text puts entries into it.
    std::filesystem::create_directories(folder_.file("config/autostart"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        write_text(autostart_entry_file("Tarnwick"), c.entry);
        const std::optional<RegistryValue> value = run->Query("Tarnwick");
        if (!c.expected) {
            EXPECT_FALSE(value);
            continue;
        }
        ASSERT_TRUE(value);
        EXPECT_EQ(value->data, RegistryValue::text(c.expected).data);
    }
}

// The Exec= line holds the value's program and arguments escaped as desktop
// entries require, and reads back as the value that was written.
TEST_F(RegistryTest, ARunValueIsEscapedForTheDesktopEntryAndReadsBackTheSame) {
    // Inside quotes, $, ` and backslash each take a backslash, and the file format then doubles
    // every backslash. So $b becomes \\$b and one backslash becomes four. The cases with % check
    // only the round trip and the pairing below.
    struct Case {
        const char* value;
        const char* exec;  // nullptr: only the round trip is checked
    } const cases[] = {
        {R"("/opt/tarnwick/tarnwick")", R"("/opt/tarnwick/tarnwick")"},
        {R"("/opt/a $b/tarnwick")", R"("/opt/a \\$b/tarnwick")"},
        {R"("/opt/back\slash/tarnwick")", R"("/opt/back\\\\slash/tarnwick")"},
        {R"("/opt/tick`/tarnwick")", R"("/opt/tick\\`/tarnwick")"},
        {R"("/opt/t" "two words" plain)", R"("/opt/t" "two words" plain)"},
        {R"(/opt/t/plain)", R"(/opt/t/plain)"},
        {R"("/opt/q 100% $x/tarnwick")", nullptr},
        {R"("/opt/50%/tarnwick" a%b "c d%")", nullptr},
    };
    const std::optional<RegistryKey> run =
        RegistryKey::Open(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows\\CurrentVersion\\Run");
    ASSERT_TRUE(run);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ASSERT_TRUE(run->Set("Tarnwick", RegistryValue::text(c.value)));
        const std::string entry = read_text(autostart_entry_file("Tarnwick"));
        if (c.exec) {
            EXPECT_NE(entry.find("\nExec=" + std::string(c.exec) + "\n"), std::string::npos) << entry;
        }
        // A single % would start a field code: each run of them is of pairs.
        for (size_t at = entry.find('%'); at != std::string::npos;) {
            // end is the first character after this run of %; a run of odd length would leave a
            // lone %.
            const size_t end = entry.find_first_not_of('%', at);
            EXPECT_EQ((end - at) % 2, 0u) << entry;
            at = entry.find('%', end);
        }
        const std::optional<RegistryValue> value = run->Query("Tarnwick");
        ASSERT_TRUE(value);
        // Reading the entry undoes both escapings and gives back the value as set.
        EXPECT_EQ(value->data, RegistryValue::text(c.value).data) << entry;
    }
}

// A store kept elsewhere and linked into place (as dotfile managers do) stays
// linked: the write goes to the file the link names.
TEST_F(RegistryTest, AWriteThroughASymbolicLinkKeepsTheLink) {
    // The link target is relative, so it names dotfiles/user.reg inside the link's own folder.
    std::filesystem::create_directories(folder_.file("dotfiles"));
    const std::string real = folder_.file("dotfiles/user.reg");
    write_text(real, HEADER + "\n[HKEY_CURRENT_USER\\Software\\quennick\\Tarnwick]\n\"Wifi\"=dword:00000001\n");
    std::filesystem::create_symlink("dotfiles/user.reg", user_file());
    EXPECT_TRUE(create().Set("USB", RegistryValue::number(1)));
    // The store is still a link after the write, and the new value sits in the file it names,
    // after the existing one.
    EXPECT_TRUE(std::filesystem::is_symlink(user_file()));
    EXPECT_EQ(read_text(real), HEADER + "\n[HKEY_CURRENT_USER\\Software\\quennick\\Tarnwick]\n"
                                        "\"Wifi\"=dword:00000001\n\"USB\"=dword:00000001\n");
}

// Launchers started side by side write the same file: none loses another's values.
TEST_F(RegistryTest, WritersInSeveralProcessesLoseNoValue) {
    // Four child processes each set 40 values in the same key, with names W<writer>_<value> unique
    // to each.
    constexpr int WRITERS = 4, VALUES = 40;
    std::vector<pid_t> writers;
    for (int writer = 0; writer < WRITERS; ++writer) {
        const pid_t pid = ::fork();
        // In the child, _exit ends the process without running exit handlers or flushing the stdio
        // buffers fork copied; status 0 means every Set succeeded.
        if (pid == 0) {
            const std::optional<RegistryKey> key = RegistryKey::Create(HKEY_CURRENT_USER, KEY);
            bool all_written = key.has_value();
            for (int value = 0; all_written && value < VALUES; ++value)
                all_written = key->Set("W" + std::to_string(writer) + "_" + std::to_string(value),
                                       RegistryValue::number(value));
            ::_exit(all_written ? 0 : 1);
        }
        ASSERT_GT(pid, 0);
        writers.push_back(pid);
    }
    for (const pid_t pid : writers) {
        int status = -1;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        // A child that failed a Set, or did not exit normally, fails the test.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    int missing = 0;
    for (int writer = 0; writer < WRITERS; ++writer)
        for (int value = 0; value < VALUES; ++value)
            if (!query(("W" + std::to_string(writer) + "_" + std::to_string(value)).c_str())) ++missing;
    // All 160 values must be found after the writers end.
    EXPECT_EQ(missing, 0);
}

// A writer killed at any moment leaves the old file or the new one, whole.
TEST_F(RegistryTest, AKilledWriterNeverLeavesABrokenFile) {
    // Each value written is a round number followed by 4000 letters, so a cut value shows up as
    // data no longer than the padding.
    const std::string padding(4000, 'p');
    // Twenty trials, each killing the child after 2 to 8 milliseconds: trial 0 waits 2, trial 6
    // waits 8, trial 7 waits 2 again.
    for (int trial = 0; trial < 20; ++trial) {
        const pid_t writer = ::fork();
        if (writer == 0) {
            const std::optional<RegistryKey> key = RegistryKey::Create(HKEY_CURRENT_USER, KEY);
            // Cycles through seven names, Value0 to Value6, so writes keep going until the kill
            // lands.
            for (int round = 0; key && round < 100000; ++round)
                key->Set("Value" + std::to_string(round % 7), RegistryValue::text(std::to_string(round) + padding));
            ::_exit(0);
        }
        // The moment of the kill varies by trial: the sleep picks it, it waits for nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(2 + trial % 7));
        ::kill(writer, SIGKILL);
        ::waitpid(writer, nullptr, 0);
        // A kill before the first write leaves no file, and then there is nothing to check.
        if (!std::filesystem::exists(user_file())) continue;
        const std::optional<RegistryKey> key = RegistryKey::Open(HKEY_CURRENT_USER, KEY);
        // The file must still parse; the message shows its first 300 characters.
        ASSERT_TRUE(key) << "trial " << trial << ":\n" << read_text(user_file()).substr(0, 300);
        for (int value = 0; value < 7; ++value) {
            const std::optional<RegistryValue> stored = key->Query("Value" + std::to_string(value));
            if (stored) {
                // Any value present must be whole, longer than the padding alone.
                EXPECT_GT(stored->data.size(), padding.size());
            }
        }
    }
}

}  // namespace
