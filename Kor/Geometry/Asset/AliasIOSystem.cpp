#include "Kor/Geometry/Asset/AliasIOSystem.h"

#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <assimp/DefaultIOStream.h>

namespace Kor::Geometry::Asset {
namespace {

// A stream of a file that the IO system opened itself. Its size is that of the file opened: the
// default asks the path again, which may name another file by then.
class OpenedStream : public Assimp::DefaultIOStream {
public:
    OpenedStream(FILE* file, const std::string& path) : DefaultIOStream(file, path), m_file(file) {}

    size_t FileSize() const override {
        struct stat status {};
        return fstat(fileno(m_file), &status) == 0 ? static_cast<size_t>(status.st_size) : 0;
    }

private:
    FILE* m_file;
};

// A stream of the file open as the descriptor, which it takes over, when it is a regular file.
Assimp::IOStream* StreamOf(int descriptor, const std::string& path) {
    struct stat status {};
    if (descriptor < 0 || fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        if (descriptor >= 0) {
            close(descriptor);
        }
        return nullptr;
    }
    FILE* stream = fdopen(descriptor, "rb");
    if (stream == nullptr) {
        close(descriptor);
        return nullptr;
    }
    return new OpenedStream(stream, path);
}

} // namespace

AliasIOSystem::AliasIOSystem(std::string alias, std::string target, bool confined, HeldFiles held)
    : m_alias(std::move(alias)), m_target(std::move(target)), m_confined(confined || held.file >= 0), m_held(held),
      m_folder(m_target.substr(0, m_target.rfind('/') + 1)) {}

bool AliasIOSystem::Exists(const char* file) const {
    const char* path = Resolve(file);
    if (!m_confined) {
        return DefaultIOSystem::Exists(path);
    }
    if (m_held.file >= 0 && m_target == path) {
        return true;
    }
    struct stat status {};
    if (!InFolder(path)) {
        return false;
    }
    if (m_held.file >= 0) {
        return m_held.folder >= 0 &&
               fstatat(m_held.folder, path + m_folder.size(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
               S_ISREG(status.st_mode);
    }
    return lstat(path, &status) == 0 && S_ISREG(status.st_mode);
}

Assimp::IOStream* AliasIOSystem::Open(const char* file, const char* mode) {
    const char* path = Resolve(file);
    if (!m_confined) {
        return DefaultIOSystem::Open(path, mode);
    }
    if (std::strpbrk(mode, "wa+") != nullptr) {
        return nullptr;
    }
    if (m_held.file >= 0 && m_target == path) {
        // A description of its own, so that each stream keeps its own place in the file.
        const std::string held = "/proc/self/fd/" + std::to_string(m_held.file);
        return StreamOf(open(held.c_str(), O_RDONLY | O_CLOEXEC), path);
    }
    if (!InFolder(path)) {
        return nullptr;
    }
    // Never waiting: a named pipe beside the file is opened at once, and refused as no file.
    constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    if (m_held.file >= 0) {
        return m_held.folder >= 0 ? StreamOf(openat(m_held.folder, path + m_folder.size(), flags), path) : nullptr;
    }
    return StreamOf(open(path, flags), path);
}

bool AliasIOSystem::InFolder(const std::string& path) const {
    if (m_folder.empty() || path.size() <= m_folder.size() || path.compare(0, m_folder.size(), m_folder) != 0) {
        return false;
    }
    const std::string name = path.substr(m_folder.size());
    return name.find('/') == std::string::npos && name != "." && name != "..";
}

} // namespace Kor::Geometry::Asset
