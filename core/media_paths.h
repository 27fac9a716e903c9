#pragma once
// Media file names and folder paths: the extension test shared by the listing,
// the RSS reader and the enclosure download, and the containment tests that
// keep a client inside the media folders.

#include <string>
#include <vector>

#include "platform/ascii.h"

// True when the upper-cased name ends in "." + one of the extensions (any case),
// or in that followed by exactly one more character. The name must be longer
// than the dot and the extension.
bool HasSupportedExtension(const std::vector<std::string>& extensionList, std::string name);

// Every "\" of a client path made "/".
std::string ClientPathToFileSystem(std::string path);

// "." and ".." resolved and repeated "/" collapsed, without touching the file
// system; no trailing "/" except for "/" itself. ".." at the root stays there.
std::string NormalizePathLexically(const std::string& path);

// True when path, after "\" becomes "/" and both are resolved lexically, is
// folder or lies below it. An empty folder contains nothing.
bool IsPathInsideFolder(const std::string& path, const std::string& folder);

// The path as the file system resolves it, absolute: every link followed and
// each ".." taken from where the links before it lead, as an open of the path
// goes. Names after the last one that exists are resolved lexically first, and
// the result must exist. "" when it does not, or cannot be resolved (a loop of
// links, a folder that may not be searched).
std::string ResolvePath(const std::string& path);

// True when a name of the path (split at "/"; "." and ".." are steps, not
// names) begins with ".": files and folders the user does not see.
bool HasHiddenName(const std::string& path);

// True when the resolved path is one of the resolved folders or lies below
// it with no hidden name on the way down. Both are compared as they stand:
// pass results of ResolvePath. An empty folder contains nothing.
bool IsVisibleInsideFolders(const std::string& resolvedPath, const std::vector<std::string>& resolvedFolders);

// True when text begins with prefix, ASCII letters compared without case.
bool StartsWithNoCase(const std::string& text, const std::string& prefix);

// Where a feed address ("http://" or "https://", any letter case) begins in
// the text; std::string::npos when none does.
size_t FindFeedAddress(const std::string& text);

using platform::ToLowerAscii;
using platform::ToUpperAscii;
