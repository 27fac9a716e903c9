#pragma once
// Private profile (INI) files: our own reader and writer behaving like the
// Windows profile calls the settings file was written for.
//
// Reading: "" for anything missing (file, section, key, empty value); at most
// size-1 characters come back; one pair of surrounding ' or " quotes is removed;
// section and key names match without regard to letter case.
// Writing: replaces an existing key in place, appends a new key at the end of its
// section, creates the file and the section when missing. Each write replaces the
// file atomically (temporary file, then rename). A failed write leaves the
// reason in errno, as the system's last error would say it.

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/atomic_file.h"

namespace platform {

// Keys and their values, in the order they are written.
using ProfileEntries = std::vector<std::pair<std::string, std::string>>;

// With key == nullptr: copies the section's key names, each followed by a zero
// byte, as far as they fit into size characters, and returns the count copied
// (a section without keys gives 0). With a key: stores the value (or default_value)
// cut to size-1 characters into out and returns its length.
int GetPrivateProfileString(const char* section, const char* key, const char* default_value,
                            std::string& out, int size, const std::string& file_name);

// Returns nonzero on success, 0 on failure (for example an unwritable folder).
// The file is replaced atomically but, as with the system call this stands
// for, not waited onto the disk: a caller that needs that syncs the file.
int WritePrivateProfileString(const char* section, const char* key, const char* value,
                              const std::string& file_name);

// Writes every key of entries as WritePrivateProfileString writes one, in
// their order, with one replacement of the file: all of them land or none. A
// key or value that could not be written makes the whole call fail (EINVAL).
int WritePrivateProfileStrings(const char* section, const ProfileEntries& entries, const std::string& file_name,
                               Durability durability = Durability::Unsynced);

// The keys of one section, read from the file in one pass: for a caller that
// reads many keys at once, where a GetPrivateProfileString per key would read
// the whole file each time. A missing file or section has no keys.
class ProfileSection {
public:
    // What GetPrivateProfileString would give for the key when the file was read.
    int get(const std::string& key, const char* default_value, std::string& out, int size) const;

private:
    friend ProfileSection ReadPrivateProfileSection(const char* section, const std::string& file_name);
    std::vector<std::string> values_;                 // without their quotes, whole
    std::unordered_map<std::string, size_t> first_;  // key name in lower case -> the value of its first key
};

ProfileSection ReadPrivateProfileSection(const char* section, const std::string& file_name);

}  // namespace platform
