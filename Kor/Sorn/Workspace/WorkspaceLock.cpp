#include "Kor/Sorn/Workspace/WorkspaceLock.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"

namespace Kor::Sorn {

namespace {

// The folders of the claims this process holds. A forked child shares an open folder's lock
// with its parent, as both refer to one open file description, and there is no close-on-fork:
// the child closes its copies as it starts. Claims are taken and dropped under the mutex, and
// fork waits for it, so that no child is made between a folder's opening and its registration.
std::mutex heldMutex;
std::vector<UniqueDescriptor*> held;

void BeforeFork() {
    heldMutex.lock();
}

void AfterForkInParent() {
    heldMutex.unlock();
}

// The child has one thread, the one that forked, and only closes descriptors and clears the
// list (which frees nothing) before it gives the mutex back.
void AfterForkInChild() {
    for (UniqueDescriptor* folder : held) {
        folder->Reset();
    }
    held.clear();
    heldMutex.unlock();
}

void CloseClaimsInForkedChildren() {
    static const int registered = pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
    if (registered != 0) {
        KOR_THROW(std::string("Cannot keep the workspace lock from forked processes: ") + std::strerror(registered) +
                  ".");
    }
}

} // namespace

WorkspaceLock::WorkspaceLock(const std::string& root) {
    if (root.empty()) {
        KOR_THROW("Cannot lock a workspace without a root directory.");
    }
    CloseClaimsInForkedChildren();
    FileSystem::CreateDirectories(root);
    const std::lock_guard<std::mutex> lock(heldMutex);
    UniqueDescriptor folder(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.IsOpen()) {
        const int error = errno;
        KOR_THROW("Cannot open the workspace directory " + root + ": " + std::strerror(error) + ".");
    }
    if (flock(folder.Get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            KOR_THROW("The workspace " + root + " is in use by another engine.");
        }
        KOR_THROW("Cannot lock the workspace " + root + ": " + std::strerror(error) + ".");
    }
    held.push_back(&m_folder);
    m_folder = std::move(folder);
}

WorkspaceLock::~WorkspaceLock() {
    // Closed under the mutex: a child forked after the folder left the list would keep the lock.
    const std::lock_guard<std::mutex> lock(heldMutex);
    held.erase(std::remove(held.begin(), held.end(), &m_folder), held.end());
    m_folder.Reset();
}

} // namespace Kor::Sorn
