// The settings file: the record's saved settings in "Vantrel.ini" beside the
// program, section "StreamSettings". Lists are a count key plus entry keys
// numbered from 1.

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "core/text_to_number.h"
#include "core/vantrel_dlg.h"
#include "platform/atomic_file.h"
#include "platform/file_lock.h"

namespace {

std::string IndexedKey(const char* format, int index) {
    char key[64];
    std::snprintf(key, sizeof key, format, index);
    return key;
}

std::string FormatInt(int value) {
    return std::to_string(value);
}

// Entries above the count are not read; a count beyond any real list (a
// damaged file) reads the first MAX_SETTINGS_LIST_ENTRIES.
std::vector<std::string> ReadList(const CIniSection& ini, const std::string& fileName, const char* countKey,
                                  const char* entryFormat) {
    const std::string stored = ini.GetString(countKey);
    const int count = std::min(TextToInt(stored), MAX_SETTINGS_LIST_ENTRIES);
    if (TextToInt(stored) > count) {
        std::fprintf(stderr, "vantrel: %s: %s=%s is more than any list holds; its first %d entries are read\n",
                     fileName.c_str(), countKey, stored.c_str(), count);
    }
    std::vector<std::string> entries;
    for (int i = 1; i <= count; ++i) {
        entries.push_back(ini.GetString(IndexedKey(entryFormat, i)));
    }
    return entries;
}

// A value holds one line of the file: one with a line break would read back
// as something else, and the file refuses it.
bool Storable(const std::string& value) {
    return value.find_first_of("\r\n") == std::string::npos;
}

using Entries = platform::ProfileEntries;

// A value that cannot be stored is left out: it must not keep every other
// setting from being saved.
void AddValue(Entries& entries, const char* key, const std::string& value) {
    if (Storable(value)) entries.emplace_back(key, value);
}

// The count and the entries numbered from 1. Entries that cannot be stored
// are left out. A list grown past what a load reads keeps its first entries
// only: an entry above them would overwrite one that the load did not read.
void AddList(Entries& entries, const std::string& fileName, const char* countKey, const char* entryFormat,
             const std::vector<std::string>& list) {
    std::vector<std::string> stored;
    std::copy_if(list.begin(), list.end(), std::back_inserter(stored), Storable);
    if (stored.size() > static_cast<size_t>(MAX_SETTINGS_LIST_ENTRIES)) {
        std::fprintf(stderr, "vantrel: %s: %s: only the first %d of %zu entries are saved\n", fileName.c_str(),
                     countKey, MAX_SETTINGS_LIST_ENTRIES, stored.size());
        stored.resize(MAX_SETTINGS_LIST_ENTRIES);
    }
    entries.emplace_back(countKey, FormatInt(static_cast<int>(stored.size())));
    for (size_t i = 0; i < stored.size(); ++i) {
        entries.emplace_back(IndexedKey(entryFormat, static_cast<int>(i) + 1), stored[i]);
    }
}

// Non-empty pieces between commas, blanks and case kept.
std::vector<std::string> SplitExtensionList(const std::string& text) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) comma = text.size();
        if (comma > start) pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    return pieces;
}

std::string JoinExtensionList(const std::vector<std::string>& entries) {
    std::string joined;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) joined += ',';
        joined += entries[i];
    }
    return joined;
}

std::string FormatDivider(float divider) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", static_cast<double>(divider));
    return text;
}

using Texts = std::vector<std::string>;

void Append(Texts& list, Texts more) {
    list.insert(list.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
}

Texts FeedUrls(const CVantrelDlg& record) {
    Texts urls;
    for (const CFeedPtr& feed : record.m_feeds) urls.push_back(feed->m_strUrl);
    return urls;
}

// Feeds come back as their addresses alone; their items are fetched anew.
void SetFeeds(CVantrelDlg& record, const Texts& urls) {
    record.m_feeds.clear();
    for (const std::string& url : urls) {
        CFeedPtr feed = std::make_shared<CFeed>();
        feed->m_strUrl = url;
        record.m_feeds.push_back(std::move(feed));
    }
}

// One saved setting: a value under one key, or a list under a count key with
// entry keys numbered from 1. Its texts are taken from the record and given
// back to it under the record lock; the file is touched without the lock.
// Defaults and validation stay with the record.
struct SettingKey {
    const char* key;          // the value's key, or the list's count key
    const char* entryFormat;  // the list's entry keys; nullptr for a single value
    Texts (*save)(const CVantrelDlg& record);
    void (*load)(CVantrelDlg& record, Texts texts);  // a single value is given exactly one text
};

// Every saved setting, in the order the keys are written to the section.
constexpr SettingKey SETTING_KEYS[] = {
    {"nmoviepaths", "moviepath_%d", [](const CVantrelDlg& r) { return r.m_moviePaths; },
     [](CVantrelDlg& r, Texts t) { Append(r.m_moviePaths, std::move(t)); }},
    {"movieBitrate", nullptr, [](const CVantrelDlg& r) { return Texts{r.m_strMovieBitrate}; },
     [](CVantrelDlg& r, Texts t) { r.m_strMovieBitrate = t.front(); }},
    {"audioBitrate", nullptr, [](const CVantrelDlg& r) { return Texts{r.m_strAudioBitrate}; },
     [](CVantrelDlg& r, Texts t) { r.m_strAudioBitrate = t.front(); }},
    {"frameRateDivider", nullptr, [](const CVantrelDlg& r) { return Texts{FormatDivider(r.m_fFrameRateDivider)}; },
     [](CVantrelDlg& r, Texts t) { r.m_fFrameRateDivider = NarrowToFloat(TextToDouble(t.front())); }},
    {"serverPort", nullptr, [](const CVantrelDlg& r) { return Texts{FormatInt(r.m_nServerPort)}; },
     [](CVantrelDlg& r, Texts t) { r.m_nServerPort = TextToInt(t.front()); }},
    {"extensionList", nullptr, [](const CVantrelDlg& r) { return Texts{JoinExtensionList(r.m_extensionList)}; },
     [](CVantrelDlg& r, Texts t) { r.m_extensionList = SplitExtensionList(t.front()); }},
    {"nrssfeeds", "rssfeed_%d", FeedUrls, [](CVantrelDlg& r, Texts t) { SetFeeds(r, t); }},
    {"ninfinitestreams", "infinitestream_%d", [](const CVantrelDlg& r) { return r.m_infiniteStreams; },
     [](CVantrelDlg& r, Texts t) { Append(r.m_infiniteStreams, std::move(t)); }},
    // The key holds the inverse of the flag.
    {"shownoaudiomovie", nullptr, [](const CVantrelDlg& r) { return Texts{r.m_bShowNoAudioMovie == 0 ? "1" : "0"}; },
     [](CVantrelDlg& r, Texts t) { r.m_bShowNoAudioMovie = TextToInt(t.front()) == 0 ? 1 : 0; }},
};

// The texts of every setting, in the order of SETTING_KEYS.
using SavedSettings = std::array<Texts, std::size(SETTING_KEYS)>;

Texts ReadSetting(const CIniSection& ini, const std::string& fileName, const SettingKey& setting) {
    if (setting.entryFormat != nullptr) return ReadList(ini, fileName, setting.key, setting.entryFormat);
    return {ini.GetString(setting.key)};
}

// The whole section is read at once: a list of a few hundred entries would
// otherwise read the file once per entry.
SavedSettings ReadSettingsFile(CIniFile& ini, const std::string& section) {
    const CIniSection keys = ini.ReadSection(section);
    SavedSettings saved;
    for (size_t i = 0; i < saved.size(); ++i) saved[i] = ReadSetting(keys, ini.GetFileName(), SETTING_KEYS[i]);
    return saved;
}

// Every key, in the order of SETTING_KEYS.
Entries SettingsEntries(const std::string& fileName, const SavedSettings& saved) {
    Entries entries;
    for (size_t i = 0; i < saved.size(); ++i) {
        const SettingKey& setting = SETTING_KEYS[i];
        if (setting.entryFormat != nullptr) {
            AddList(entries, fileName, setting.key, setting.entryFormat, saved[i]);
        } else {
            AddValue(entries, setting.key, saved[i].front());
        }
    }
    return entries;
}

std::string FolderOf(const std::string& path) {
    const std::string folder = std::filesystem::path(path).parent_path().string();
    return folder.empty() ? "." : folder;
}

// A save killed half-way leaves its temporary file (".<name>.XXXXXX") behind;
// only saves write them, and saves take turns, so the next one clears them.
void RemoveLeftoverTemporaries(const std::string& target) {
    platform::remove_leftover_files(FolderOf(target), "." + std::filesystem::path(target).filename().string() + ".");
}

// A save of another process in the same folder (the program started twice)
// would remove this one's temporary file half-way, and a load would read keys
// of two files: the folder is locked for each save and load. A lock that does
// not come within a few seconds (a process stuck in its save) is not waited
// for any longer.
class SettingsFolderLock {
public:
    explicit SettingsFolderLock(const std::string& folder) : m_lock(folder, FOLDER_LOCK_WAIT_MS) {
        // No folder: no settings file there to guard.
        if (m_lock.opened() && !m_lock.held())
            std::fprintf(stderr, "vantrel: settings file used without the folder lock of %s\n", folder.c_str());
    }

private:
    static constexpr int FOLDER_LOCK_WAIT_MS = 5000;
    platform::FileLock m_lock;
};

// Why a save did not reach the file; empty when it did.
using SaveFailure = std::string;

// Every key goes into the file in one replacement, waited onto the disk: a
// crash in the middle of a save leaves the old settings or the new ones, never
// a mixture, and the other sections stay. Saves take turns, in this process
// and with other processes.
SaveFailure SaveWholeSettingsFile(const std::string& fileName, const std::string& section,
                                  const SavedSettings& saved) {
    static std::mutex saving;
    std::lock_guard<std::mutex> guard(saving);
    const std::string target = platform::link_target(fileName);
    SettingsFolderLock folderLock(FolderOf(target));
    RemoveLeftoverTemporaries(target);
    CIniFile file;
    file.SetFileName(target);
    if (file.WriteStrings(SettingsEntries(fileName, saved), section) != 0) return {};
    const int reason = errno;
    return std::error_code(reason != 0 ? reason : EIO, std::generic_category()).message();
}

}  // namespace

void CVantrelDlg::LoadSettings() {
    SavedSettings saved;
    {
        SettingsFolderLock folderLock(FolderOf(platform::link_target(m_iniFile.GetFileName())));
        saved = ReadSettingsFile(m_iniFile, m_strSection);
    }
    std::lock_guard<std::mutex> guard(m_lock);
    for (size_t i = 0; i < saved.size(); ++i) SETTING_KEYS[i].load(*this, std::move(saved[i]));
}

bool CVantrelDlg::SaveSettings() {
    SavedSettings saved;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        for (size_t i = 0; i < saved.size(); ++i) saved[i] = SETTING_KEYS[i].save(*this);
    }
    const SaveFailure failure = SaveWholeSettingsFile(m_iniFile.GetFileName(), m_strSection, saved);
    ReportSave(failure);
    return failure.empty();
}

// A save that fails after one that worked (or as the first) is said on stderr;
// the saves that keep failing after it are not, so typing into a bit rate edit
// says it once. The window shows the first failure of the run in a box.
void CVantrelDlg::ReportSave(const std::string& failure) {
    bool say = false;
    bool show = false;
    {
        std::lock_guard<std::mutex> guard(m_lock);
        say = !failure.empty() && !m_bSaveFailing;
        show = say && !m_bSaveFailureShown;
        m_bSaveFailing = !failure.empty();
        m_bSaveFailureShown = m_bSaveFailureShown || show;
    }
    const std::string& file = m_iniFile.GetFileName();
    if (say) {
        std::fprintf(stderr,
                     "vantrel: settings not saved to %s: %s (they hold until the program ends; the next change "
                     "saves again)\n",
                     file.c_str(), failure.c_str());
    }
    if (show) {
        PostMessage(WM_SETTINGS_NOT_SAVED, 0,
                    std::make_unique<std::string>("Could not save the settings to " + file + ": " + failure +
                                                  "\nChanges hold only until Vantrel ends."));
    }
}
