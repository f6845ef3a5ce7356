#pragma once

#include <map>
#include <string>

#include "Kor/Core/UniqueDescriptor.h"

namespace Kor::Testing {

// Every opening and reading of a file or folder below a folder, by any process, from the watch's
// start on: what a step that is to stay in the workspace must never do to a folder of the user's
// that a link leads to. A step that follows the link reads the user's file where it meant its own,
// even where the bytes are alike and nothing there changes. Opening by a descriptor that names a
// place only (O_PATH) reads nothing and is not seen.
class OpenWatch {
public:
    // Watches the folder and every folder below it as they are now.
    explicit OpenWatch(const std::string& folder);

    // The entries opened or read since the start or the last call, one a line, each once.
    std::string Taken();

private:
    UniqueDescriptor m_watch;
    std::map<int, std::string> m_folders;
};

// Whether a folder itself was opened or listed, by any process, since the watch's start. A walk
// over the tree above it (find, grep -r, a backup, an indexer) lists it before it meets anything
// made below it after the start, while a step that reaches an entry below it by a path, as one
// that follows a link does, never lists it: what an OpenWatch below it sees together with such a
// listing may be that walk's and not the step's.
class ListingWatch {
public:
    explicit ListingWatch(const std::string& folder);

    // True once the folder was opened or listed since the start.
    bool Listed();

private:
    UniqueDescriptor m_watch;
    bool m_listed = false;
};

} // namespace Kor::Testing
