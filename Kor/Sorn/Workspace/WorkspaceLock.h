#pragma once

#include <string>

#include "Kor/Core/UniqueDescriptor.h"

namespace Kor::Sorn {

// The claim of one engine program on its workspace, held for the program's life: a second
// engine started on the same workspace must not empty the temporary area under the first, nor
// put back a change that the first has under way. The claim is an advisory lock on the
// workspace folder itself, which the system drops when the process ends, however it ends, so a
// killed engine never keeps the next one out.
//
// Taking the claim makes the folder when it is missing and touches nothing inside it: it comes
// before the workspace is created and before the logs move into it. Two claims on one folder
// exclude each other, within one process too. Only the program that serves the workspace takes
// one; a Workspace object does not, since tests and library users open several of them on one
// folder in one process.
//
// The claim stays with the process that took it: a child that the process forks does not hold
// it (its copy of the claim's descriptor is closed as it starts; exec closes it too), so that a
// child that outlives its parent for a moment cannot refuse the next engine.
class WorkspaceLock {
public:
    // Throws, with the workspace named, when another claim holds the folder, or when the folder
    // cannot be made, opened or locked.
    explicit WorkspaceLock(const std::string& root);
    ~WorkspaceLock();
    WorkspaceLock(const WorkspaceLock&) = delete;
    WorkspaceLock& operator=(const WorkspaceLock&) = delete;

private:
    // The open folder that carries the lock; closing it releases the lock.
    UniqueDescriptor m_folder;
};

} // namespace Kor::Sorn
