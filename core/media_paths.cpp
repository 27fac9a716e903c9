/*
 * Implements the media path helpers on raw byte strings. UTF-8 character counts drive the
 * extension test, plain string work handles client-path conversion and lexical containment, and
 * only ResolvePath touches the file system. The two containment checks differ: IsPathInsideFolder
 * normalizes both sides itself, while IsVisibleInsideFolders compares prefixes as given and also
 * rejects any hidden name below the folder.
 */
#include "core/media_paths.h"

#include <algorithm>
#include <filesystem>
#include <strings.h>

namespace {

// A character is one UTF-8 sequence: a lead byte and its continuation bytes.
bool IsContinuationByte(char c) {
    // Continuation bytes have the pattern 10xxxxxx: masking the top two bits and testing for 0x80
    // picks exactly those, so ASCII and lead bytes each count as one character.
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

size_t CharacterCount(const std::string& text) {
    return static_cast<size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return !IsContinuationByte(c); }));
}

size_t LastCharacterStart(const std::string& text) {
    size_t start = text.size();
    // Steps back over trailing continuation bytes to the lead byte of the last character, and
    // gives 0 for an empty string. For "a" followed by the two bytes of "é" it returns 1.
    while (start > 0 && IsContinuationByte(text[--start])) {
    }
    return start;
}

bool EndsWith(const std::string& text, size_t length, const std::string& tail) {
    // The length check comes first so that length - tail.size() cannot wrap around.
    return length >= tail.size() && text.compare(length - tail.size(), tail.size(), tail) == 0;
}

// What follows the folder in the path ("" for the folder itself); false when
// the path does not lie in it.
bool PartBelowFolder(const std::string& path, const std::string& folder, std::string& below) {
    if (folder.empty()) return false;
    // The folder "/" has no text after which a '/' could follow, so any absolute path lies below
    // it, with its leading slash dropped.
    if (folder == "/") {
        if (path.empty() || path[0] != '/') return false;
        below = path.substr(1);
        return true;
    }
    if (path.compare(0, folder.size(), folder) != 0) return false;
    if (path.size() == folder.size()) {
        below.clear();
        return true;
    }
    // Requiring a '/' right after the matched prefix keeps "/media2/x" out of "/media".
    if (path[folder.size()] != '/') return false;
    below = path.substr(folder.size() + 1);
    return true;
}

}  // namespace

bool HasSupportedExtension(const std::vector<std::string>& extensionList, std::string name) {
    for (const std::string& extension : extensionList) {
        const std::string dotted = "." + ToUpperAscii(extension);
        // Counts characters, not bytes. With extension "mp3" the name needs more than 4
        // characters, so ".MP3" on its own fails.
        if (CharacterCount(name) <= CharacterCount(dotted)) continue;
        // The extension at the very end, or followed by exactly one more character.
        if (EndsWith(name, name.size(), dotted) || EndsWith(name, LastCharacterStart(name), dotted)) return true;
    }
    return false;
}

std::string ClientPathToFileSystem(std::string path) {
    std::replace(path.begin(), path.end(), '\\', '/');
    return path;
}

std::string NormalizePathLexically(const std::string& path) {
    const bool absolute = !path.empty() && path[0] == '/';
    std::vector<std::string> parts;
    size_t start = 0;
    // Uses <= so the text after the last '/' is still read as a final part. The start position
    // then becomes size()+1, which ends the loop.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string part = path.substr(start, slash - start);
        start = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." cancels the previous name. With nothing to cancel it is kept in a relative
            // path, so "a/../../b" gives "../b", and dropped in an absolute one, so "/../x" gives
            // "/x".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
            } else if (!absolute) {
                parts.push_back(part);
            }
            continue;
        }
        parts.push_back(part);
    }
    std::string normal = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) normal += '/';
        normal += parts[i];
    }
    return normal;
}

bool IsPathInsideFolder(const std::string& path, const std::string& folder) {
    if (folder.empty()) return false;
    const std::string inner = NormalizePathLexically(ClientPathToFileSystem(path));
    const std::string outer = NormalizePathLexically(ClientPathToFileSystem(folder));
    if (outer == "/") return !inner.empty() && inner[0] == '/';
    // A folder that reduces to nothing, such as "." or "a/..", or to "..", contains nothing here.
    if (outer.empty() || outer == "..") return false;
    if (inner == outer) return true;
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           inner[outer.size()] == '/';
}

std::string ResolvePath(const std::string& path) {
    if (path.empty()) return "";
    std::error_code error;
    // weakly_canonical follows the links of the part that exists; the second
    // pass follows a link the lexical rest may end on, and insists it exists.
    const std::filesystem::path partly = std::filesystem::weakly_canonical(path, error);
    if (error) return "";
    const std::filesystem::path resolved = std::filesystem::canonical(partly, error);
    return error ? "" : resolved.string();
}

bool HasHiddenName(const std::string& path) {
    for (size_t start = 0; start < path.size();) {
        size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const size_t length = slash - start;
        // A part is a step only when it is "." or "..", since just the first length characters of
        // ".." are compared. A part of three dots, "...", counts as a hidden name.
        const bool step = (length == 1 || length == 2) && path.compare(start, length, "..", length) == 0;
        if (length > 0 && path[start] == '.' && !step) return true;
        start = slash + 1;
    }
    return false;
}

bool IsVisibleInsideFolders(const std::string& resolvedPath, const std::vector<std::string>& resolvedFolders) {
    // The path passes if any one folder contains it with no hidden name below that folder,
    // whatever the other folders would say.
    return std::any_of(resolvedFolders.begin(), resolvedFolders.end(), [&](const std::string& folder) {
        std::string below;
        return PartBelowFolder(resolvedPath, folder, below) && !HasHiddenName(below);
    });
}

bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && strncasecmp(text.c_str(), prefix.c_str(), prefix.size()) == 0;
}

size_t FindFeedAddress(const std::string& text) {
    const std::string lower = ToLowerAscii(text);
    // npos is the largest size_t, so min yields the earlier of the two matches, and npos only when
    // neither prefix occurs.
    return std::min(lower.find("http://"), lower.find("https://"));
}
