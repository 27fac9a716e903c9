/*
 * Implements CIniFile and CIniSection on the platform profile functions, with the file named by
 * m_strFileName, so the name must be set before any call. Each CIniFile call except ReadSection
 * keeps the platform result in m_nLastResult. ReadSection instead does one whole-section read and
 * hands it to a CIniSection, which answers later lookups from that copy without reopening the
 * file.
 */
#include "core/ini_file.h"

#include "platform/profile.h"

namespace {

// Buffer sizes of the settings code: a section's key names are only counted,
// so a short buffer does; a value keeps at most 254 characters.
constexpr int SECTION_BUFFER_SIZE = 90;
constexpr int VALUE_BUFFER_SIZE = 255;

}  // namespace

bool CIniFile::SectionExists(const std::string& section) {
    std::string keyNames;
    // No key is passed, so the call is asked for the section's key list. Only the returned count
    // is kept, so a section with no keys gives 0 just as a missing section does.
    m_nLastResult = platform::GetPrivateProfileString(section.c_str(), nullptr, "", keyNames,
                                                      SECTION_BUFFER_SIZE, m_strFileName);
    return m_nLastResult > 0;
}

std::string CIniFile::GetString(const std::string& key, const std::string& section) {
    std::string value;
    // A value longer than the buffer comes back cut short, not as a failure.
    m_nLastResult = platform::GetPrivateProfileString(section.c_str(), key.c_str(), "", value,
                                                      VALUE_BUFFER_SIZE, m_strFileName);
    return value;
}

CIniSection CIniFile::ReadSection(const std::string& section) {
    return CIniSection(platform::ReadPrivateProfileSection(section.c_str(), m_strFileName));
}

std::string CIniSection::GetString(const std::string& key) const {
    std::string value;
    // Looks up the copy taken by ReadSection, so a write to the file after that read is not seen
    // here.
    m_keys.get(key, "", value, VALUE_BUFFER_SIZE);
    return value;
}

int CIniFile::WriteStrings(const platform::ProfileEntries& entries, const std::string& section) {
    m_nLastResult =
        platform::WritePrivateProfileStrings(section.c_str(), entries, m_strFileName, platform::Durability::Synced);
    return m_nLastResult;
}

int CIniFile::WriteString(const std::string& value, const std::string& key, const std::string& section) {
    m_nLastResult = platform::WritePrivateProfileString(section.c_str(), key.c_str(), value.c_str(),
                                                        m_strFileName);
    return m_nLastResult;
}
