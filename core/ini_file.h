#pragma once
// One INI file, read and written key by key through the profile functions.
// No cache: every call goes to the file.

#include <string>
#include <utility>
#include <vector>

#include "platform/profile.h"

// One section as it stood when it was read: many keys from one read of the file.
class CIniSection {
public:
    explicit CIniSection(platform::ProfileSection keys) : m_keys(std::move(keys)) {}
    // What CIniFile::GetString gave for the key at that moment.
    std::string GetString(const std::string& key) const;

private:
    platform::ProfileSection m_keys;
};

class CIniFile {
public:
    CIniFile() = default;

    void SetFileName(const std::string& fileName) { m_strFileName = fileName; }
    const std::string& GetFileName() const { return m_strFileName; }

    // True when the section holds at least one key.
    bool SectionExists(const std::string& section);
    // The key's value, at most 254 characters; "" for anything missing.
    std::string GetString(const std::string& key, const std::string& section);
    // Nonzero on success.
    int WriteString(const std::string& value, const std::string& key, const std::string& section);

    // Every key of the section in one read of the file.
    CIniSection ReadSection(const std::string& section);
    // Keys and values, each written as WriteString writes it, in one
    // replacement of the file that is on the disk when the call returns: all
    // of them or none. Nonzero on success; on failure errno says why.
    int WriteStrings(const platform::ProfileEntries& entries, const std::string& section);

private:
    std::string m_strFileName;
    int m_nLastResult = 0;
};
