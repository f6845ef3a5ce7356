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

} // namespace Kor::Testing
