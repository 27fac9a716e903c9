#pragma once
// What the catalogue shows of the media folders, decided in one place for
// "listdir" and "streamopen", so that a client opens only what a listing
// would have shown it. The file system decides where a path leads: links are
// followed and ".." is taken from where they lead. Only what then lies inside
// a media folder, with no hidden name (one that begins with ".") below it,
// is shown; hidden names are not shown wherever they stand below a media folder.

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/feed.h"
#include "core/vantrel_dlg.h"
#include "stream/stream_state.h"

// The search pattern (folder + "\*.*") must fit the 260-byte folder buffer.
constexpr size_t MAX_LISTED_PATH = CURRENT_FOLDER_SIZE - 5;

// The media folders and served extensions one request works with.
struct CatalogueScope {
    std::vector<std::string> mediaPaths;       // as the settings write them
    std::vector<std::string> resolvedFolders;  // as the file system resolves them; "" where it cannot
    std::vector<std::string> extensionList;
};

// The settings copied under the record's lock, the folders resolved after it.
CatalogueScope TakeCatalogueScope(const CVantrelDlg& record);

// The client sends a folder's path back as the next "path="; a folder is
// listed only when that request lists this very folder.
bool ClientCanListFolder(const std::string& path);

// The folder "listdir" lists for the folder text (in file-system form), as
// the file system resolves it; "" when it lists none. The text must begin
// with a media path as the settings write it, with no hidden name after that,
// be one the client can send, and lead to a folder visible inside a media folder.
std::string ListableFolder(const CatalogueScope& scope, const std::string& folder);

enum class CatalogueKind { none, folder, stream };

struct CatalogueEntry {
    CatalogueKind kind = CatalogueKind::none;
    std::string target;  // where the entry leads, resolved
};

// How the listing of a listable folder shows one of its entries (the folder
// as the text names it; the entry in the resolved folder). Not at all when
// its name is hidden or cannot come back in a request, or when it leads
// somewhere not visible inside a media folder. A folder (or a link to one) as
// a folder; a regular file (or a link to one) as a stream when the entry's
// name and its target's both carry a served extension.
CatalogueEntry ListedEntry(const CatalogueScope& scope, const std::string& folder,
                           const std::filesystem::directory_entry& entry);

// The file "streamopen" opens for a path (folder text and name, in
// file-system form): the target of the entry that the listing of the path's
// folder shows as a stream; "" when that listing shows no such entry.
std::string ListedStreamPath(const CatalogueScope& scope, const std::string& path);

// A feed's listing shows its audio and video items.
bool IsListedFeedItem(const CFeedItem& item);
