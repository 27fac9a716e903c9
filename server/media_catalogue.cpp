#include "server/media_catalogue.h"

#include <algorithm>
#include <mutex>
#include <system_error>

#include "core/media_paths.h"
#include "platform/paths.h"
#include "server/request_names.h"

namespace {

// Hidden, or a step ("." and "..") that names no entry of its own.
bool IsHiddenOrStep(const std::string& name) {
    return !name.empty() && name[0] == '.';
}

bool IsServedName(const CatalogueScope& scope, const std::string& name) {
    return HasSupportedExtension(scope.extensionList, ToUpperAscii(name));
}

// The folder text begins with a media path as the settings write it (the
// same bytes, as the listing has always compared them) and names nothing
// hidden after it.
bool IsWrittenBelowMediaPath(const CatalogueScope& scope, const std::string& folder) {
    const std::string pattern = folder + "/";
    return std::any_of(scope.mediaPaths.begin(), scope.mediaPaths.end(), [&](const std::string& media) {
        return pattern.compare(0, media.size(), media) == 0 && !HasHiddenName(pattern.substr(media.size()));
    });
}

// The client sends a name back with every "\" read as a separator; a name
// with one is listed only when that reading leads to this very entry.
bool ClientReachesEntry(const std::string& folder, const std::string& name, const std::filesystem::path& entry) {
    if (name.find('\\') == std::string::npos) return true;
    const std::string asReadBack = ResolvePath(ClientPathToFileSystem(folder + "\\" + name));
    std::error_code error;
    return !asReadBack.empty() && std::filesystem::equivalent(asReadBack, entry, error) && !error;
}

// Where the entry leads: a link as the file system resolves it; anything
// else is where it stands, in a folder already resolved.
std::string EntryTarget(const std::filesystem::directory_entry& entry) {
    std::error_code error;
    if (entry.is_symlink(error)) return ResolvePath(entry.path().string());
    return error ? "" : entry.path().string();
}

bool IsServedFile(const CatalogueScope& scope, const std::string& name, const std::string& target) {
    return IsServedName(scope, name) && IsServedName(scope, std::filesystem::path(target).filename().string()) &&
           StreamNameSurvivesRequest(name);
}

}  // namespace

CatalogueScope TakeCatalogueScope(const CVantrelDlg& record) {
    CatalogueScope scope;
    {
        std::lock_guard<std::mutex> guard(record.Lock());
        scope.mediaPaths = record.m_moviePaths;
        scope.extensionList = record.m_extensionList;
    }
    for (const std::string& media : scope.mediaPaths) scope.resolvedFolders.push_back(ResolvePath(media));
    return scope;
}

bool ClientCanListFolder(const std::string& path) {
    return path.size() <= MAX_LISTED_PATH && FolderNameSurvivesRequest(path);
}

std::string ListableFolder(const CatalogueScope& scope, const std::string& folder) {
    if (!ClientCanListFolder(folder) || !IsWrittenBelowMediaPath(scope, folder)) return "";
    const std::string resolved = ResolvePath(folder);
    std::error_code error;
    if (resolved.empty() || !IsVisibleInsideFolders(resolved, scope.resolvedFolders) ||
        !std::filesystem::is_directory(resolved, error)) {
        return "";
    }
    return resolved;
}

CatalogueEntry ListedEntry(const CatalogueScope& scope, const std::string& folder,
                           const std::filesystem::directory_entry& entry) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || IsHiddenOrStep(name) || !ClientReachesEntry(folder, name, entry.path())) return {};
    std::string target = EntryTarget(entry);
    if (target.empty() || !IsVisibleInsideFolders(target, scope.resolvedFolders)) return {};
    std::error_code error;
    if (entry.is_directory(error)) {
        if (!ClientCanListFolder(folder + "/" + name)) return {};
        return {CatalogueKind::folder, std::move(target)};
    }
    if (!entry.is_regular_file(error) || !IsServedFile(scope, name, target)) return {};
    return {CatalogueKind::stream, std::move(target)};
}

std::string ListedStreamPath(const CatalogueScope& scope, const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    const std::string folder = slash == 0 ? "/" : path.substr(0, slash);
    const std::string resolvedFolder = ListableFolder(scope, folder);
    if (resolvedFolder.empty()) return "";
    std::error_code error;
    const std::filesystem::directory_entry entry(platform::join_path(resolvedFolder, path.substr(slash + 1)), error);
    if (error) return "";
    CatalogueEntry listed = ListedEntry(scope, folder, entry);
    return listed.kind == CatalogueKind::stream ? std::move(listed.target) : "";
}

bool IsListedFeedItem(const CFeedItem& item) {
    return StartsWithNoCase(item.m_strType, "video/") || StartsWithNoCase(item.m_strType, "audio/");
}
