#pragma once

#include <cstdio>
#include <string>

#include <dirent.h>

namespace Kor::Testing {

// Every opening of a file or folder below a folder by this process, or by a child forked from it
// (the library's parser children), from the watch's start on: what a step that is to stay in the
// workspace must never do to a folder of the user's that a link leads to. A step that follows the
// link opens the user's file where it meant its own, even where the bytes are alike and nothing
// there changes. An opening counts by where the descriptor it gave leads, whatever path or folder
// it was named by. Opening by a descriptor that names a place only (O_PATH) reads nothing and is
// not seen.
//
// The openings are seen through the definitions of open, openat, fopen (and their 64 variants)
// and opendir that PathFaults interposes for every test binary, so that no other process (a walk
// over /tmp, a backup, an indexer) can ever add to what a test sees. A program started by exec
// runs without them: a step's own opening is all a watch tells. Up to four watches at a time.
class OpenWatch {
public:
    // Watches the folder, which must exist, and everything below it.
    explicit OpenWatch(const std::string& folder);
    ~OpenWatch();
    OpenWatch(const OpenWatch&) = delete;
    OpenWatch& operator=(const OpenWatch&) = delete;

    // The entries opened since the start or the last call, one a line, each once.
    std::string Taken();

private:
    int m_slot;
};

// For the openings that PathFaults interposes: notes what the call has just opened when it leads
// below a watched folder, and returns it. errno is kept.
int NoteOpened(int descriptor, int flags);
FILE* NoteOpened(FILE* file);
DIR* NoteOpened(DIR* folder);

} // namespace Kor::Testing
