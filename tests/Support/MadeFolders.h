#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

namespace Kor::Testing {

// A folder that the process made, and the permissions it had as soon as it was made: what the
// mode asked for and the process's umask together gave it, before anyone could change them.
struct MadeFolder {
    std::string path; // absolute, as the system resolves it
    mode_t permissions = 0;
};

// Records every folder that this process makes while the record lives, through the definitions of
// mkdir and mkdirat that PathFaults interposes for every test binary: also the folders that a step
// makes and deletes again before a test could look at them. One record at a time.
class MadeFolders {
public:
    MadeFolders();
    ~MadeFolders();
    MadeFolders(const MadeFolders&) = delete;
    MadeFolders& operator=(const MadeFolders&) = delete;

    // The folders made so far, in the order they were made.
    std::vector<MadeFolder> Folders() const;
};

// For the mkdir and mkdirat that PathFaults interposes: notes the folder that the call has just
// made, named as the call named it, while a record lives.
void NoteMadeFolder(int directory, const char* path);

} // namespace Kor::Testing
