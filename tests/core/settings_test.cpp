// The settings record and its INI file beside the program: first start,
// validation and defaults, the list rules, and save followed by load.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/vantrel_dlg.h"
#include "platform/paths.h"
#include "tests/robustness/settings_sets.h"
#include "tests/support/files.h"
#include "tests/support/small_disk.h"
#include "tests/support/temp_dir.h"

namespace {

using test_support::read_text;
using test_support::TempDir;
using test_support::write_text;
using Strings = std::vector<std::string>;

// The twelve extensions that a first start writes and that an extensionList with no usable pieces
// falls back to, in the order the file lists them.
const Strings DEFAULT_EXTENSIONS = {"AVI", "M4V", "VOB", "MP4", "MPG", "MPEG",
                                    "MP3", "WMA", "WAV", "WMV", "ASF", "MOV"};

// Each test gets its own temporary folder, and the record under test is built over that folder, so
// the INI file it reads and writes is Vantrel.ini inside it.
class SettingsFileTest : public ::testing::Test {
protected:
    std::string IniPath() const { return folder.file("Vantrel.ini"); }

    // A record built over an INI file that holds these key lines.
    std::unique_ptr<CVantrelDlg> StartWith(const std::string& keyLines) {
        // The section header is written here, so callers pass only key lines. Building the record
        // afterwards makes it load these lines and at once save the file back, so Stored sees what
        // the constructor wrote, not what was written here.
        write_text(IniPath(), "[StreamSettings]\n" + keyLines);
        return std::make_unique<CVantrelDlg>(folder.path());
    }

    // The value of a key as the file now holds it ("<missing>" when absent).
    std::string Stored(const std::string& key) {
        // Only a line that starts with the key followed by '=' matches, so asking for moviepath_1
        // never matches moviepath_10. For the line serverPort=3333 the prefix is 11 characters
        // long and the result is 3333; the first matching line wins.
        std::istringstream lines(read_text(IniPath()));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
        }
        return "<missing>";
    }

    TempDir folder{"vantrel-settings"};
};

// A missing file counts as a first start: ten key lines in a fixed order, the home folder as the
// only folder, and zero feeds and streams with no entry keys. shownoaudiomovie=0 stands beside a
// member value of 1 because the flag is stored inverted.
TEST_F(SettingsFileTest, FirstStartWritesTheTenKeysInOrder) {
    CVantrelDlg record(folder.path());
    const std::string expected =
        "[StreamSettings]\n"
        "nmoviepaths=1\n"
        "moviepath_1=" + platform::home_folder() + "\n"
        "movieBitrate=600\n"
        "audioBitrate=128\n"
        "frameRateDivider=1.000000\n"
        "serverPort=3333\n"
        "extensionList=AVI,M4V,VOB,MP4,MPG,MPEG,MP3,WMA,WAV,WMV,ASF,MOV\n"
        "nrssfeeds=0\n"
        "ninfinitestreams=0\n"
        "shownoaudiomovie=0\n";
    EXPECT_EQ(read_text(IniPath()), expected);
    EXPECT_EQ(record.m_moviePaths, Strings{platform::home_folder()});
    EXPECT_EQ(record.m_nServerPort, 3333);
    EXPECT_EQ(record.m_bShowNoAudioMovie, 1);
    EXPECT_EQ(record.m_extensionList, DEFAULT_EXTENSIONS);
    EXPECT_EQ(record.m_strSection, "StreamSettings");
    EXPECT_EQ(record.m_iniFile.GetFileName(), folder.path() + "/Vantrel.ini");
}

// A section with no keys loads nothing. Every member keeps its default, and the save made during
// construction writes those defaults out.
TEST_F(SettingsFileTest, SectionWithoutKeysLoadsNothing) {
    auto record = StartWith("");
    EXPECT_EQ(record->m_strMovieBitrate, "600");
    EXPECT_EQ(record->m_nServerPort, 3333);
    EXPECT_EQ(Stored("serverPort"), "3333");
}

// stored is the text put after serverPort=; port is both the value the member must hold and the
// value saved back.
struct PortCase {
    const char* stored;
    int port;
};
// gtest calls this to print a parameter, so a failing case is shown by its stored text in quotes.
void PrintTo(const PortCase& c, std::ostream* out) { *out << '"' << c.stored << '"'; }

// Takes the file fixture from SettingsFileTest and one PortCase per run.
class PortValidationTest : public SettingsFileTest, public ::testing::WithParamInterface<PortCase> {};

// The member and the rewritten key must both carry the result, so a port that is replaced is
// replaced in the file as well.
TEST_P(PortValidationTest, OutOfRangeGivesTheDefault) {
    auto record = StartWith(std::string("serverPort=") + GetParam().stored + "\n");
    EXPECT_EQ(record->m_nServerPort, GetParam().port);
    EXPECT_EQ(Stored("serverPort"), std::to_string(GetParam().port));
}

// 1 and 65535 are kept, while 0, -1 and 65536 become 3333. Text with no leading digits, or a
// number too large for an int, also gives 3333; 8080x keeps its leading digits as 8080.
INSTANTIATE_TEST_SUITE_P(Ports, PortValidationTest,
                         ::testing::Values(PortCase{"0", 3333}, PortCase{"-1", 3333}, PortCase{"65536", 3333},
                                           PortCase{"65535", 65535}, PortCase{"1", 1}, PortCase{"abc", 3333},
                                           PortCase{"8080x", 8080}, PortCase{"99999999999", 3333}));

// stored is the text put into the file; value is the text the member must hold afterwards.
struct TextCase {
    const char* stored;
    const char* value;
};
void PrintTo(const TextCase& c, std::ostream* out) { *out << '"' << c.stored << '"'; }

class AudioBitrateValidationTest : public SettingsFileTest, public ::testing::WithParamInterface<TextCase> {};

// The audio bit rate is held as text, so the check compares strings rather than numbers.
TEST_P(AudioBitrateValidationTest, NotAMultipleOf32GivesTheDefault) {
    auto record = StartWith(std::string("audioBitrate=") + GetParam().stored + "\n");
    EXPECT_EQ(record->m_strAudioBitrate, GetParam().value);
}

// 100 leaves a remainder (100 = 3 × 32 + 4), and so does 33, so both become 128. 96 and 512 are
// multiples and stay, and 0 and -32 count as multiples. abc, empty text and 64kbit are kept
// exactly as stored.
INSTANTIATE_TEST_SUITE_P(Bitrates, AudioBitrateValidationTest,
                         ::testing::Values(TextCase{"100", "128"}, TextCase{"96", "96"}, TextCase{"512", "512"},
                                           TextCase{"0", "0"}, TextCase{"-32", "-32"}, TextCase{"abc", "abc"},
                                           TextCase{"", ""}, TextCase{"64kbit", "64kbit"},
                                           TextCase{"33", "128"}));

// divider is the float the member must hold; saved is the text the rewritten key must show.
struct DividerCase {
    const char* stored;
    float divider;
    const char* saved;
};
void PrintTo(const DividerCase& c, std::ostream* out) { *out << '"' << c.stored << '"'; }

class DividerValidationTest : public SettingsFileTest, public ::testing::WithParamInterface<DividerCase> {};

// Both the float in memory and the text written back are checked, so a rejected divider is
// replaced in the file too.
TEST_P(DividerValidationTest, OnlyTheFiveValuesStay) {
    auto record = StartWith(std::string("frameRateDivider=") + GetParam().stored + "\n");
    EXPECT_EQ(record->m_fFrameRateDivider, GetParam().divider);
    EXPECT_EQ(Stored("frameRateDivider"), GetParam().saved);
}

// Anything other than 1, 1.25, 1.5, 1.75 or 2 becomes 1.0, including nan, a value too large for a
// float, and empty text. The saved key shows the value with six decimals.
INSTANTIATE_TEST_SUITE_P(Dividers, DividerValidationTest,
                         ::testing::Values(DividerCase{"1.3", 1.0f, "1.000000"}, DividerCase{"2", 2.0f, "2.000000"},
                                           DividerCase{"1.25", 1.25f, "1.250000"},
                                           DividerCase{"1.75", 1.75f, "1.750000"},
                                           DividerCase{"1.50000001", 1.5f, "1.500000"},  // narrows to 1.5 exactly
                                           DividerCase{"1.51", 1.0f, "1.000000"}, DividerCase{"nan", 1.0f, "1.000000"},
                                           DividerCase{"1e300", 1.0f, "1.000000"}, DividerCase{"", 1.0f, "1.000000"}));

// Unlike the other settings, an empty movieBitrate is kept and saved back empty rather than
// replaced by 600.
TEST_F(SettingsFileTest, VideoBitrateIsNotValidated) {
    auto record = StartWith("movieBitrate=\n");
    EXPECT_EQ(record->m_strMovieBitrate, "");
    EXPECT_EQ(Stored("movieBitrate"), "");
}

TEST_F(SettingsFileTest, ExtensionListPieces) {
    struct Case {
        const char* stored;
        Strings entries;
        const char* saved;
    };
    // Empty pieces from leading, trailing or doubled commas are dropped. When no piece is left,
    // the twelve defaults stand in. The save joins the pieces with commas and adds no blanks.
    const std::vector<Case> cases = {
        {",avi,,mp4,", {"avi", "mp4"}, "avi,mp4"},
        // Blanks inside the value stay part of a piece.
        {"avi , Mp4", {"avi ", " Mp4"}, "avi , Mp4"},
        {",,,", DEFAULT_EXTENSIONS, "AVI,M4V,VOB,MP4,MPG,MPEG,MP3,WMA,WAV,WMV,ASF,MOV"},
        {"", DEFAULT_EXTENSIONS, "AVI,M4V,VOB,MP4,MPG,MPEG,MP3,WMA,WAV,WMV,ASF,MOV"},
    };
    for (const Case& c : cases) {
        auto record = StartWith(std::string("extensionList=") + c.stored + "\n");
        EXPECT_EQ(record->m_extensionList, c.entries) << c.stored;
        EXPECT_EQ(Stored("extensionList"), c.saved) << c.stored;
    }
}

TEST_F(SettingsFileTest, MediaFolderCountRules) {
    struct Case {
        std::string keys;
        Strings folders;
    };
    const std::string home = platform::home_folder();
    // Entries are numbered from 1, so moviepath_0 and keys above the count are never read. A count
    // of zero, below zero or not a number gives the home folder alone. Duplicate folders are kept
    // as two entries.
    const std::vector<Case> cases = {
        {"nmoviepaths=2\nmoviepath_1=/a\n", {"/a", ""}},  // a missing entry is an empty one
        {"nmoviepaths=0\nmoviepath_1=/a\n", {home}},
        {"nmoviepaths=-3\nmoviepath_1=/a\n", {home}},
        {"nmoviepaths=x\nmoviepath_1=/a\n", {home}},
        {"nmoviepaths=1\nmoviepath_0=/zero\nmoviepath_1=/one\nmoviepath_2=/two\n", {"/one"}},
        {"nmoviepaths=2\nmoviepath_1=/same\nmoviepath_2=/same\n", {"/same", "/same"}},
    };
    for (const Case& c : cases) {
        auto record = StartWith(c.keys);
        EXPECT_EQ(record->m_moviePaths, c.folders) << c.keys;
    }
    // The empty second folder is saved back as an empty entry.
    auto record = StartWith("nmoviepaths=2\nmoviepath_1=/a\n");
    EXPECT_EQ(Stored("nmoviepaths"), "2");
    EXPECT_EQ(Stored("moviepath_2"), "");
}

// With rssfeed_2 missing, its place holds an empty URL, so the count, not the keys present,
// decides how many feeds there are. Loaded feeds have neither a title nor items.
TEST_F(SettingsFileTest, FeedsAndInfiniteStreamsLoadInOrder) {
    auto record = StartWith(
        "nrssfeeds=3\nrssfeed_1=https://a.example/rss\nrssfeed_3=http://c.example/rss\n"
        "ninfinitestreams=1\ninfinitestream_1=/m/live.avi\n");
    Strings urls;
    for (const CFeedPtr& feed : record->m_feeds) {
        urls.push_back(feed->m_strUrl);
        EXPECT_TRUE(feed->m_items.empty());
        EXPECT_EQ(feed->m_strTitle, "");
    }
    EXPECT_EQ(urls, (Strings{"https://a.example/rss", "", "http://c.example/rss"}));
    EXPECT_EQ(record->m_infiniteStreams, Strings{"/m/live.avi"});
}

TEST_F(SettingsFileTest, ClipFlagIsStoredInverted) {
    struct Case {
        const char* keys;
        int flag;
        const char* saved;
    };
    // A stored 0, an empty value or a missing key gives flag 1, saved as 0. Any non-zero stored
    // value, including 2 and -1, gives flag 0, saved as 1, so a save only ever writes 0 or 1.
    const std::vector<Case> cases = {
        {"", 1, "0"}, {"shownoaudiomovie=\n", 1, "0"}, {"shownoaudiomovie=0\n", 1, "0"},
        {"shownoaudiomovie=1\n", 0, "1"}, {"shownoaudiomovie=2\n", 0, "1"}, {"shownoaudiomovie=-1\n", 0, "1"},
    };
    for (const Case& c : cases) {
        auto record = StartWith(std::string("movieBitrate=600\n") + c.keys);
        EXPECT_EQ(record->m_bShowNoAudioMovie, c.flag) << c.keys;
        EXPECT_EQ(Stored("shownoaudiomovie"), c.saved) << c.keys;
    }
}

TEST_F(SettingsFileTest, SaveThenLoadGivesTheSameSettings) {
    // The trailing empty folder checks that an empty entry survives a save and a load, unlike an
    // empty extension piece, which is dropped.
    const Strings folders = {"/srv/films", "/srv/music/", ""};
    const Strings urls = {"https://b.example/feed", "http://a.example/rss"};
    const Strings streams = {"/srv/live1.avi", "/srv/live2.avi"};
    {
        CVantrelDlg record(folder.path());
        {
            // Members are changed under the record's lock before a save, as in every test here
            // that writes them directly.
            std::lock_guard<std::mutex> guard(record.Lock());
            record.m_moviePaths = folders;
            record.m_strMovieBitrate = "768";
            record.m_strAudioBitrate = "96";
            record.m_fFrameRateDivider = 1.75f;
            record.m_nServerPort = 4444;
            record.m_extensionList = {"avi", "mkv"};
            record.m_feeds.clear();
            for (const std::string& url : urls) {
                auto feed = std::make_shared<CFeed>();
                feed->m_strUrl = url;
                record.m_feeds.push_back(feed);
            }
            record.m_infiniteStreams = streams;
            record.m_bShowNoAudioMovie = 0;
        }
        // The record is destroyed at the end of this block, before loaded is built, so the load
        // reads the finished file.
        record.SaveSettings();
    }
    CVantrelDlg loaded(folder.path());
    EXPECT_EQ(loaded.m_moviePaths, folders);
    EXPECT_EQ(loaded.m_strMovieBitrate, "768");
    EXPECT_EQ(loaded.m_strAudioBitrate, "96");
    EXPECT_EQ(loaded.m_fFrameRateDivider, 1.75f);
    EXPECT_EQ(loaded.m_nServerPort, 4444);
    EXPECT_EQ(loaded.m_extensionList, (Strings{"avi", "mkv"}));
    Strings loadedUrls;
    for (const CFeedPtr& feed : loaded.m_feeds) loadedUrls.push_back(feed->m_strUrl);
    EXPECT_EQ(loadedUrls, urls);
    EXPECT_EQ(loaded.m_infiniteStreams, streams);
    EXPECT_EQ(loaded.m_bShowNoAudioMovie, 0);
    // Flag 0 in memory is written as 1 in the file, and 1.75 is written with six decimals.
    EXPECT_EQ(Stored("shownoaudiomovie"), "1");
    EXPECT_EQ(Stored("frameRateDivider"), "1.750000");
}

// Every setting away from its default and from what a missing key gives; lists
// of two entries or more.
robustness::SettingsSet SettingsAwayFromTheDefaults() {
    // This set saves 15 key lines: six single settings, three counts, and two entries each for
    // folders, feeds and streams. Every value also differs from what a missing key loads as; for
    // example, flag 0 saves as 1, while a missing key saves as 0.
    return {{"/srv/films", "/srv/music"},
            "768",
            "96",
            1.25f,
            4444,
            {"avi", "mkv"},
            {"https://b.example/feed", "http://a.example/rss"},
            {"/srv/live1.avi", "/srv/live2.avi"},
            0};
}

// A key that a save writes and a load does not read would fall back to its
// default at the next start. A file loaded and saved again keeps its bytes,
// and each key taken out of the file changes what the next save writes for it.
TEST_F(SettingsFileTest, EveryKeyWrittenIsReadBack) {
    {
        // Builds a file that holds every key with a value away from its default.
        CVantrelDlg record(folder.path());
        robustness::ApplySettingsSet(record, SettingsAwayFromTheDefaults());
        record.SaveSettings();
    }
    const std::string saved = read_text(IniPath());
    { CVantrelDlg loaded(folder.path()); }
    // A load followed by the constructor's save must reproduce the file byte for byte. Without
    // that, the comparisons for left-out lines below would mean nothing.
    ASSERT_EQ(read_text(IniPath()), saved);

    std::istringstream lines(saved);
    std::string header;
    // The first line is the section header, which every rewritten file keeps.
    std::getline(lines, header);
    std::vector<std::string> keyLines;
    for (std::string line; std::getline(lines, line);) keyLines.push_back(line);
    // 15 = 6 single settings + 3 counts + 6 entries, as set up by SettingsAwayFromTheDefaults.
    ASSERT_EQ(keyLines.size(), 15u);
    // Each line is left out in turn, a new record loads the shortened file and saves it, and the
    // key's new line must differ. For example, dropping moviepath_2=/srv/music loads an empty
    // second folder and saves moviepath_2= instead.
    for (size_t left_out = 0; left_out < keyLines.size(); ++left_out) {
        std::string without = header + "\n";
        for (size_t i = 0; i < keyLines.size(); ++i) {
            if (i != left_out) without += keyLines[i] + "\n";
        }
        write_text(IniPath(), without);
        { CVantrelDlg loaded(folder.path()); }
        const std::string& line = keyLines[left_out];
        const std::string key = line.substr(0, line.find('='));
        // A line that comes back unchanged shows a key whose saved value never came from that key
        // at load time.
        EXPECT_NE(key + "=" + Stored(key), line) << key << " is saved again unchanged without its line in the file";
    }
}

TEST_F(SettingsFileTest, ShrunkListLeavesOldEntryKeysThatLoadingIgnores) {
    auto record = StartWith("nmoviepaths=3\nmoviepath_1=/a\nmoviepath_2=/b\nmoviepath_3=/c\n");
    {
        std::lock_guard<std::mutex> guard(record->Lock());
        // The list shrinks from three folders to two in memory only.
        record->m_moviePaths.pop_back();
    }
    record->SaveSettings();
    EXPECT_EQ(Stored("nmoviepaths"), "2");
    // The save rewrites only the keys for entries it holds, so moviepath_3 stays in the file. The
    // count of 2 keeps the next load from reading it.
    EXPECT_EQ(Stored("moviepath_3"), "/c");
    CVantrelDlg next(folder.path());
    EXPECT_EQ(next.m_moviePaths, (Strings{"/a", "/b"}));
}

TEST_F(SettingsFileTest, LongValuesComeBackCutTo254Characters) {
    // 1 + 299 = 300 characters.
    const std::string longFolder = "/" + std::string(299, 'f');
    auto record = StartWith("nmoviepaths=1\nmoviepath_1=" + longFolder + "\n");
    // Only the first 254 of the 300 characters come back.
    EXPECT_EQ(record->m_moviePaths, Strings{longFolder.substr(0, 254)});
}

// For example, Numbered("moviepath_", 7) gives moviepath_7.
std::string Numbered(const std::string& text, int number) {
    return text + std::to_string(number);
}

std::vector<std::string> FeedUrls(const CVantrelDlg& record) {
    Strings urls;
    for (const CFeedPtr& feed : record.m_feeds) urls.push_back(feed->m_strUrl);
    return urls;
}

// Every folder and feed a user has is read, kept and saved back, in order; a
// feed added after them gets the next number and overwrites nothing.
TEST_F(SettingsFileTest, ThreeHundredFoldersAndFeedsAreReadAndRewrittenWhole) {
    constexpr int ENTRIES = 300;
    Strings folders, urls;
    std::string keys = "nmoviepaths=" + std::to_string(ENTRIES) + "\nnrssfeeds=" + std::to_string(ENTRIES) + "\n";
    for (int i = 1; i <= ENTRIES; ++i) {
        folders.push_back(Numbered("/srv/media/folder", i));
        urls.push_back(Numbered("http://feeds.example/show", i));
        // Folder and feed keys are written interleaved, one pair per number from 1 to 300.
        keys += Numbered("moviepath_", i) + "=" + folders.back() + "\n" + Numbered("rssfeed_", i) + "=" + urls.back() + "\n";
    }
    auto record = StartWith(keys);
    EXPECT_EQ(record->m_moviePaths, folders);
    EXPECT_EQ(FeedUrls(*record), urls);
    EXPECT_EQ(Stored("nmoviepaths"), "300");
    EXPECT_EQ(Stored("nrssfeeds"), "300");

    {
        std::lock_guard<std::mutex> guard(record->Lock());
        auto feed = std::make_shared<CFeed>();
        feed->m_strUrl = "http://feeds.example/new";
        record->m_feeds.push_back(feed);
        record->m_moviePaths.push_back("/srv/media/new");
    }
    // In memory there are now 301 folders and 301 feeds.
    record->SaveSettings();
    urls.push_back("http://feeds.example/new");
    folders.push_back("/srv/media/new");
    // Every entry key from 1 to 301 must hold its own value, with the new ones at 301, so no added
    // entry overwrote an old one.
    for (int i = 1; i <= ENTRIES + 1; ++i) {
        ASSERT_EQ(Stored(Numbered("rssfeed_", i)), urls[i - 1]) << i;
        ASSERT_EQ(Stored(Numbered("moviepath_", i)), folders[i - 1]) << i;
    }
    CVantrelDlg next(folder.path());
    EXPECT_EQ(next.m_moviePaths, folders);
    EXPECT_EQ(FeedUrls(next), urls);
}

// A count far beyond any real list (a damaged file) reads a bounded number of
// entries, and says so; the entries above them are neither read nor
// overwritten by a save, also when the list grew.
TEST_F(SettingsFileTest, DamagedHugeCountReadsABoundedNumberOfEntriesAndOverwritesNoneAboveThem) {
    // The bound must allow at least 10000 entries, so lists of hundreds, like the one above, are
    // never cut.
    ASSERT_GE(MAX_SETTINGS_LIST_ENTRIES, 10000);
    // The key one past the bound, which a load must skip and a save must leave alone.
    const std::string above = Numbered("rssfeed_", MAX_SETTINGS_LIST_ENTRIES + 1);
    ::testing::internal::CaptureStderr();
    // 2147483647 is the largest 32-bit int, while 99999999999 does not fit in one. Both counts are
    // cut to the bound.
    auto record = StartWith("nmoviepaths=2147483647\nmoviepath_1=/a\nnrssfeeds=99999999999\n" + above +
                            "=http://unread.example/rss\n");
    const std::string said = ::testing::internal::GetCapturedStderr();
    // Only moviepath_1 is present, yet the list is filled up to the bound.
    ASSERT_EQ(record->m_moviePaths.size(), static_cast<size_t>(MAX_SETTINGS_LIST_ENTRIES));
    EXPECT_EQ(record->m_moviePaths[0], "/a");
    EXPECT_EQ(record->m_feeds.size(), static_cast<size_t>(MAX_SETTINGS_LIST_ENTRIES));
    EXPECT_EQ(Stored("nmoviepaths"), std::to_string(MAX_SETTINGS_LIST_ENTRIES));
    const std::string bound = std::to_string(MAX_SETTINGS_LIST_ENTRIES);
    // The stderr line names the file, the key with its stored text, and how many entries were
    // read.
    EXPECT_NE(said.find(IniPath() + ": nmoviepaths=2147483647 is more than any list holds; its first " + bound +
                        " entries are read\n"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find(": nrssfeeds=99999999999 is more than any list holds"), std::string::npos) << said;

    {
        std::lock_guard<std::mutex> guard(record->Lock());
        auto feed = std::make_shared<CFeed>();
        feed->m_strUrl = "http://new.example/rss";
        record->m_feeds.push_back(feed);
    }
    ::testing::internal::CaptureStderr();
    // With bound + 1 feeds in memory, the save writes only the first bound and says so on stderr.
    record->SaveSettings();
    EXPECT_NE(::testing::internal::GetCapturedStderr().find("nrssfeeds: only the first " + bound), std::string::npos);
    EXPECT_EQ(Stored(above), "http://unread.example/rss");
    EXPECT_EQ(Stored("nrssfeeds"), bound);
}

TEST_F(SettingsFileTest, UnwritableFileKeepsTheValuesInMemoryAndSaysWhy) {
    // A folder in the file's place: every write fails, for root too.
    ASSERT_EQ(mkdir(IniPath().c_str(), 0755), 0);
    ::testing::internal::CaptureStderr();
    CVantrelDlg record(folder.path());
    const std::string said = ::testing::internal::GetCapturedStderr();
    // The constructor's own save fails and reports it on stderr, starting with the program name,
    // the file and the system's error text. The loaded defaults stay in memory.
    EXPECT_EQ(said.rfind("vantrel: settings not saved to " + IniPath() + ": Is a directory", 0), 0u) << said;
    EXPECT_EQ(record.m_nServerPort, 3333);
    EXPECT_EQ(record.m_moviePaths, Strings{platform::home_folder()});
    // The return value of SaveSettings reports whether the save succeeded.
    EXPECT_FALSE(record.SaveSettings());
    EXPECT_EQ(record.m_strMovieBitrate, "600");
}

// A save depends on no fixed name beside the file: a folder of the user's
// under the name a save once staged its copy under neither stops a save nor
// is touched by one.
TEST_F(SettingsFileTest, AFolderNamedLikeAStagingCopyNeitherStopsASaveNorIsTouched) {
    auto record = StartWith("movieBitrate=400\n");
    // The name of the file with .saving appended, taken here by a folder of the user's.
    const std::string taken = IniPath() + ".saving";
    ASSERT_EQ(mkdir(taken.c_str(), 0755), 0);
    write_text(taken + "/notes.txt", "mine");
    {
        std::lock_guard<std::mutex> guard(record->Lock());
        record->m_strMovieBitrate = "900";
    }
    // The save must succeed and write the new value while the folder and its file stay as they
    // were.
    EXPECT_TRUE(record->SaveSettings());
    EXPECT_EQ(Stored("movieBitrate"), "900");
    EXPECT_EQ(read_text(taken + "/notes.txt"), "mine");
}

// ---- saves that fail ---------------------------------------------------------

// Where a save cannot write: its file made read-only, its folder on a disk
// that is full or read-only. The disks need a tmpfs of their own (root);
// without one a read-only folder is made by its mode (which binds no root).
enum class Blocker { ReadOnlyFile, FullDisk, ReadOnlyDisk };

// name labels the case in test names; blocker picks how the save is made to fail.
struct SaveFailureCase {
    const char* name;
    Blocker blocker;
};
void PrintTo(const SaveFailureCase& c, std::ostream* out) { *out << c.name; }

// This fixture does not use SettingsFileTest because the program folder must exist before a disk
// can be mounted on it.
class SaveFailureTest : public ::testing::TestWithParam<SaveFailureCase> {
protected:
    void SetUp() override {
        ASSERT_EQ(mkdir(folder_.c_str(), 0755), 0);
        // A read-only file needs no disk of its own.
        if (GetParam().blocker == Blocker::ReadOnlyFile) return;
        // A 1 MiB tmpfs is mounted over the program folder.
        disk_ = std::make_unique<test_support::SmallDisk>(folder_, DISK_BYTES);
        if (disk_->mounted()) return;
        // A full disk needs the tmpfs, and root ignores a folder's mode, so without a mount those
        // runs are skipped. A non-root ReadOnlyDisk run falls back to setting the folder's mode.
        if (GetParam().blocker == Blocker::FullDisk || geteuid() == 0)
            GTEST_SKIP() << "needs a tmpfs of its own (root): " << disk_->error();
        disk_.reset();
    }

    // Lifting the block lets the temporary folder be removed afterwards.
    void TearDown() override { Block(false); }

    // Block(true) makes the next save fail in the way the case names; Block(false) undoes it. With
    // no disk, ReadOnlyDisk works through the folder's mode.
    void Block(bool block) {
        switch (GetParam().blocker) {
        case Blocker::ReadOnlyFile:
            chmod(ini_.c_str(), block ? 0444 : 0644);
            break;
        case Blocker::FullDisk:
            if (block) {
                ASSERT_TRUE(disk_->fill());
            } else {
                disk_->free();
            }
            break;
        case Blocker::ReadOnlyDisk:
            if (disk_) {
                ASSERT_TRUE(disk_->set_read_only(block));
            } else {
                chmod(folder_.c_str(), block ? 0555 : 0755);
            }
            break;
        }
    }

    // The system error text that the messages must carry. A folder made read-only through its mode
    // reports Permission denied, like the read-only file.
    std::string Reason() const {
        if (GetParam().blocker == Blocker::FullDisk) return "No space left on device";
        if (GetParam().blocker == Blocker::ReadOnlyDisk && disk_) return "Read-only file system";
        return "Permission denied";
    }

    // 1 << 20 = 1048576 bytes for the tmpfs.
    static constexpr size_t DISK_BYTES = 1 << 20;
    TempDir top_{"vantrel-save-failure"};
    std::string folder_ = top_.file("program");
    std::string ini_ = folder_ + "/Vantrel.ini";
    std::unique_ptr<test_support::SmallDisk> disk_;
};

// Changes made while the file cannot take them stay in force, each failure
// that follows a save that worked is said on stderr with the file and the
// reason (not every failing keystroke), the window is asked once a run for
// its box, the file stays whole as the last save left it, and the next
// change once the file can take it saves everything in force.
TEST_P(SaveFailureTest, SaidEachTimeItStartsFailingOneBoxAndTheNextChangeSavesWhatIsInForce) {
    write_text(ini_, "[StreamSettings]\nmovieBitrate=400\n");
    CVantrelDlg record(folder_);
    // Discards messages posted while the record was built, so only messages from the steps below
    // are counted.
    record.Messages().drain();
    std::string lastSaved = read_text(ini_);
    const struct {
        const char* bitrate;
        bool blocked;
        bool said;
    } steps[] = {{"900", true, true},   {"901", true, false}, {"902", false, false},
                 {"903", true, true},   {"904", true, false}, {"905", false, false}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.bitrate);
        Block(step.blocked);
        {
            std::lock_guard<std::mutex> guard(record.Lock());
            record.m_strMovieBitrate = step.bitrate;
        }
        ::testing::internal::CaptureStderr();
        const bool saved = record.SaveSettings();
        const std::string said = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(saved, !step.blocked);
        if (step.said) {
            // The report is exactly one line: program name, file and reason, followed by an
            // opening parenthesis.
            EXPECT_EQ(said.rfind("vantrel: settings not saved to " + ini_ + ": " + Reason() + " (", 0), 0u) << said;
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
        } else {
            EXPECT_EQ(said, "");
        }
        // A failed save leaves the new value in force in memory.
        EXPECT_EQ(record.m_strMovieBitrate, step.bitrate);
        if (step.blocked) {
            // A failed save leaves the file as the last successful save wrote it.
            EXPECT_EQ(read_text(ini_), lastSaved);
        } else {
            lastSaved = read_text(ini_);
            EXPECT_NE(lastSaved.find(std::string("\nmovieBitrate=") + step.bitrate + "\n"), std::string::npos)
                << lastSaved;
        }
    }
    const std::vector<platform::PostedMessage> posted = record.Messages().drain();
    // There are two runs of failures but only one box, because the window is asked once per
    // program run.
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].message, WM_SETTINGS_NOT_SAVED);
    ASSERT_NE(posted[0].text, nullptr);
    EXPECT_EQ(*posted[0].text, "Could not save the settings to " + ini_ + ": " + Reason() +
                                   "\nChanges hold only until Vantrel ends.");
    std::vector<std::string> left;
    // Any name other than Vantrel.ini here would be a copy left behind by a failed save.
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) left.push_back(entry.path().filename());
    EXPECT_EQ(left, Strings{"Vantrel.ini"}) << "failed saves left files behind";
}

// The lambda names each instance after its case, for example
// Blockers/SaveFailureTest.Said.../FullDisk.
INSTANTIATE_TEST_SUITE_P(Blockers, SaveFailureTest,
                         ::testing::Values(SaveFailureCase{"ReadOnlyFile", Blocker::ReadOnlyFile},
                                           SaveFailureCase{"FullDisk", Blocker::FullDisk},
                                           SaveFailureCase{"ReadOnlyDisk", Blocker::ReadOnlyDisk}),
                         [](const ::testing::TestParamInfo<SaveFailureCase>& info) { return info.param.name; });

// A line break cannot stand in a key's value (a folder may well be named with
// one): that one entry is left out, and every other setting is still saved.
TEST_F(SettingsFileTest, AValueWithALineBreakDoesNotStopTheOtherSettingsFromBeingSaved) {
    // Each case sets one value containing a line break, and the saved fields give what the next
    // load must find.
    const struct {
        const char* what;
        Strings folders;
        std::string feedUrl;
        Strings streams;
        std::string movieBitrate;
        Strings savedFolders;
        Strings savedUrls;
        Strings savedStreams;
        std::string savedMovieBitrate;
    } cases[] = {
        {"folder", {"/a", "/b\nc", "/d"}, "http://f/rss", {}, "768", {"/a", "/d"}, {"http://f/rss"}, {}, "768"},
        {"feed", {"/a"}, "http://f/\rrss", {"/s.avi"}, "768", {"/a"}, {}, {"/s.avi"}, "768"},
        {"stream", {"/a"}, "http://f/rss", {"/s\r\n.avi", "/t.avi"}, "768", {"/a"}, {"http://f/rss"}, {"/t.avi"},
         "768"},
        {"bit rate", {"/a", "/b"}, "http://f/rss", {}, "7\n68", {"/a", "/b"}, {"http://f/rss"}, {}, "600"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts with no file, so the record does not pick up values saved by the case
        // before it.
        std::remove(IniPath().c_str());
        {
            CVantrelDlg record(folder.path());
            {
                std::lock_guard<std::mutex> guard(record.Lock());
                record.m_moviePaths = c.folders;
                record.m_strMovieBitrate = c.movieBitrate;
                // 4444 differs from the default, so finding it after the load shows the rest of
                // the save went through.
                record.m_nServerPort = 4444;
                auto feed = std::make_shared<CFeed>();
                feed->m_strUrl = c.feedUrl;
                record.m_feeds = {feed};
                record.m_infiniteStreams = c.streams;
            }
            record.SaveSettings();
        }
        CVantrelDlg loaded(folder.path());
        EXPECT_EQ(loaded.m_nServerPort, 4444);
        EXPECT_EQ(loaded.m_moviePaths, c.savedFolders);
        // A bit rate containing a line break is not written, so the load falls back to 600.
        EXPECT_EQ(loaded.m_strMovieBitrate, c.savedMovieBitrate);
        Strings loadedUrls;
        for (const CFeedPtr& feed : loaded.m_feeds) loadedUrls.push_back(feed->m_strUrl);
        EXPECT_EQ(loadedUrls, c.savedUrls);
        EXPECT_EQ(loaded.m_infiniteStreams, c.savedStreams);
    }
}

TEST_F(SettingsFileTest, ChangesMadeByHandAreOverwrittenByTheNextSave) {
    CVantrelDlg record(folder.path());
    // The file is edited after the record has loaded it.
    write_text(IniPath(), "[StreamSettings]\nserverPort=5555\nmovieBitrate=1\n");
    // The save writes the values held in memory, so both keys go back to 3333 and 600.
    record.SaveSettings();
    EXPECT_EQ(Stored("serverPort"), "3333");
    EXPECT_EQ(Stored("movieBitrate"), "600");
}

// A whole file as a save leaves it: the other section and every key.
bool WholeSettingsFile(const std::string& text) {
    // The [Other] section, the second folder and the last key written must all be present.
    return text.find("[Other]\nkeep=1\n") != std::string::npos && text.find("moviepath_2=") != std::string::npos &&
           text.find("shownoaudiomovie=") != std::string::npos;
}

// Waits at most a minute for a forked child (one already reaped keeps the
// status given); a child still running then is killed. True when it exited 0.
bool ChildSucceeded(pid_t pid, int status = -1) {
    // 6000 tries of 10 ms each is about a minute. waitpid returns 0 while the child runs. For a
    // child already reaped it returns -1, which ends the loop with the status passed in.
    for (int tries = 0; tries < 6000 && waitpid(pid, &status, WNOHANG) == 0; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A status of -1 is not an exit status, so a child that never ended is killed and then reaped.
    if (!WIFEXITED(status)) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Saves until the round bound, checking the file after each; the exit code
// says whether every file seen was whole.
[[noreturn]] void SaveInChildProcess(const std::string& folder, const std::string& iniPath, int rounds) {
    bool whole = true;
    {
        // The record lives in an inner block so its destructor runs before _Exit. _Exit runs no
        // destructors or exit handlers, so the child never returns into the test framework it
        // copied at fork.
        CVantrelDlg record(folder);
        for (int round = 0; round < rounds; ++round) {
            {
                std::lock_guard<std::mutex> guard(record.Lock());
                // Each round sets a distinct value, from 300 to 449 over 150 rounds.
                record.m_strMovieBitrate = std::to_string(300 + round);
            }
            record.SaveSettings();
            whole = whole && WholeSettingsFile(read_text(iniPath));
        }
    }
    std::_Exit(whole ? 0 : 1);
}

// Two copies of the program in one folder (started twice by mistake) save
// at the same moments: neither may lose the other's file, a section or a key.
TEST_F(SettingsFileTest, SavesOfTwoProcessesInOneFolderTakeTurns) {
    constexpr int ROUNDS = 150;
    // The file starts with a second section and two folders, which are the parts WholeSettingsFile
    // checks for.
    write_text(IniPath(), "[Other]\nkeep=1\n[StreamSettings]\nnmoviepaths=2\nmoviepath_1=/a\nmoviepath_2=/b\n");
    std::vector<pid_t> savers;
    for (int i = 0; i < 2; ++i) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        // The child saves and exits inside this call, so only the parent reaches push_back.
        if (pid == 0) SaveInChildProcess(folder.path(), IniPath(), ROUNDS);
        savers.push_back(pid);
    }
    for (pid_t pid : savers) EXPECT_TRUE(ChildSucceeded(pid)) << "a save left a broken file";
    EXPECT_TRUE(WholeSettingsFile(read_text(IniPath()))) << read_text(IniPath());
    // Both children write the same sequence of values, so whichever saves last writes round 149's
    // value: 300 + 150 - 1 = 449.
    EXPECT_EQ(Stored("movieBitrate"), std::to_string(300 + ROUNDS - 1));
}

// A copy of the program that starts while another one saves reads the one
// whole file or the other, never keys of both.
TEST_F(SettingsFileTest, ALoadWhileAnotherProcessSavesReadsOneWholeFile) {
    constexpr int SAVER_ROUNDS = 60;
    constexpr int MAX_LOADS = 100000;  // loads run back to back for as long as the saver does
    {
        CVantrelDlg first(folder.path());
        // Before the saver starts, the file holds set A whole, so the first loads already find a
        // complete file.
        robustness::ApplySettingsSet(first, robustness::SettingsSetA());
        first.SaveSettings();
    }
    const pid_t saver = fork();
    ASSERT_GE(saver, 0);
    if (saver == 0) {
        {
            CVantrelDlg record(folder.path());
            for (int round = 0; round < SAVER_ROUNDS; ++round) {
                // Even rounds save set B and odd rounds save set A, so consecutive saves differ.
                robustness::ApplySettingsSet(record, round % 2 == 0 ? robustness::SettingsSetB()
                                                                    : robustness::SettingsSetA());
                record.SaveSettings();
            }
        }
        std::_Exit(0);
    }
    CVantrelDlg loaded(folder.path());
    int mixed = 0;
    int status = -1;
    // The loop ends when the saver has exited and waitpid has stored its status. That status is
    // passed to ChildSucceeded, because a second waitpid on a reaped child has nothing left to
    // report.
    for (int load = 0; load < MAX_LOADS && waitpid(saver, &status, WNOHANG) == 0; ++load) {
        {
            std::lock_guard<std::mutex> guard(loaded.Lock());
            loaded.m_moviePaths.clear();  // a load adds to these lists
            loaded.m_infiniteStreams.clear();
        }
        loaded.LoadSettings();
        // A load counts as mixed when the record matches neither set.
        if (!robustness::RecordHoldsSet(loaded, robustness::SettingsSetA()) &&
            !robustness::RecordHoldsSet(loaded, robustness::SettingsSetB())) {
            ++mixed;
        }
    }
    EXPECT_TRUE(ChildSucceeded(saver, status));
    EXPECT_EQ(mixed, 0) << "loads that took keys of two saves";
}

TEST(SettingsRecordTest, DividerRuleAloneAfterAClientChange) {
    TempDir folder("vantrel-record");
    CVantrelDlg record(folder.path());
    for (float divider : {1.3f, 0.0f, -1.0f}) {
        {
            std::lock_guard<std::mutex> guard(record.Lock());
            record.m_fFrameRateDivider = divider;
            record.m_strAudioBitrate = "100";  // the divider rule leaves the bit rate alone
        }
        // 1.3, 0 and -1 are each reset to 1.0, and the bit rate of 100, which is no multiple of
        // 32, is left alone.
        record.ValidateFrameRateDivider();
        EXPECT_EQ(record.m_fFrameRateDivider, 1.0f);
        EXPECT_EQ(record.m_strAudioBitrate, "100");
    }
    EXPECT_TRUE(CVantrelDlg::IsValidFrameRateDivider(1.25f));
    // The comparison is exact: 1.2500001f is a different float from 1.25f, and it is rejected.
    EXPECT_FALSE(CVantrelDlg::IsValidFrameRateDivider(1.2500001f));
}

TEST(SettingsRecordTest, PostedMessagesKeepOrderAndText) {
    TempDir folder("vantrel-record");
    CVantrelDlg record(folder.path());
    // The first and third messages carry no text; the second carries a string the queue takes
    // ownership of.
    record.PostMessage(WM_PROGRESS_UPDATE);
    record.PostMessage(WM_SERVER_MESSAGE, 0, std::make_unique<std::string>("audio packet size is huge (3000)"));
    record.PostMessage(WM_SETTINGS_CHANGED);
    const std::vector<platform::PostedMessage> posted = record.Messages().drain();
    ASSERT_EQ(posted.size(), 3u);
    // The numeric ids the queue must report, in the order the messages were posted.
    EXPECT_EQ(posted[0].message, 0x401u);
    EXPECT_EQ(posted[1].message, 0x402u);
    ASSERT_NE(posted[1].text, nullptr);
    EXPECT_EQ(*posted[1].text, "audio packet size is huge (3000)");
    EXPECT_EQ(posted[2].message, 0x403u);
    // A message posted without text comes back with a null text pointer.
    EXPECT_EQ(posted[2].text, nullptr);
}

}  // namespace
