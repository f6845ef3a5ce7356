#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Sorn/Workspace/Recovery/RecordFolder.h"
#include "Kor/Sorn/Workspace/Workspace.h"

namespace Kor::Sorn {

namespace {

// The path split into the folder that holds its entry and the entry's name; false when the path
// names no entry of its own (it ends in "/", "." or "..").
bool Split(const std::string& path, std::string& folder, std::string& name) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return false;
    }
    folder = path.substr(0, slash);
    name = path.substr(slash + 1);
    return !name.empty() && name != "." && name != "..";
}

[[noreturn]] void CannotOpen(const std::string& path, const FileSystem::WalkStop& stop) {
    KOR_THROW("Cannot open " + path + ": " + StopCause(stop) + ".");
}

} // namespace

UniqueDescriptor Workspace::OpenFile(const std::string& path, int flags) const {
    std::string folderPath;
    std::string name;
    if (!Split(path, folderPath, name)) {
        CannotOpen(path, {EISDIR, path});
    }
    FileSystem::WalkStop stop;
    const auto folder = FolderRefusingLinks(folderPath, path, stop);
    if (stop.error != 0) {
        CannotOpen(path, stop);
    }
    // A file to read that is a named pipe, a socket or a device is named before it is opened, and
    // one swapped in after that is opened without waiting, for the reader to refuse.
    if ((flags & O_ACCMODE) == O_RDONLY) {
        if (const mode_t special = FileSystem::SpecialAt(folder, name)) {
            KOR_THROW(FileSystem::NotAFile(path, special));
        }
        flags |= O_NONBLOCK | O_NOCTTY;
    }
    UniqueDescriptor file;
    const int error = folder.OpenFile(name, flags, file);
    if (error == ELOOP) {
        RefuseLink(path, path);
    }
    if (error != 0) {
        CannotOpen(path, {error, path});
    }
    return file;
}

void Workspace::ReadFile(const std::string& path, std::string& data) const {
    FileSystem::ReadWhole(OpenFile(path, O_RDONLY | O_NONBLOCK), path, data);
}

void Workspace::WriteFile(const std::string& path, const std::string& data) const {
    std::string folderPath;
    std::string name;
    if (!Split(path, folderPath, name)) {
        CannotOpen(path, {EISDIR, path});
    }
    if (folderPath.compare(0, m_root.size(), m_root) != 0 ||
        (folderPath.size() > m_root.size() && folderPath[m_root.size()] != '/')) {
        CannotOpen(path, {EINVAL, path});
    }
    // Down from the root one folder at a time, each made where it is missing and then opened as
    // any other, so that a link put in a made folder's place is met like one that stood there.
    FileSystem::WalkStop stop;
    auto folder = FolderRefusingLinks(m_root, path, stop);
    std::size_t position = m_root.size();
    while (stop.error == 0 && position < folderPath.size()) {
        std::size_t end = folderPath.find('/', position + 1);
        if (end == std::string::npos) {
            end = folderPath.size();
        }
        const std::string part = folderPath.substr(position + 1, end - position - 1);
        position = end;
        if (part.empty() || part == ".") {
            continue;
        }
        // A step up would leave the folders held.
        if (part == "..") {
            stop = {EINVAL, folder.PathOf(part)};
            break;
        }
        if (const int made = folder.MakeFolder(part); made != 0 && made != EEXIST) {
            stop = {made, folder.PathOf(part)};
            break;
        }
        auto next = folder.Child(part, stop.error);
        stop.path = folder.PathOf(part);
        if (stop.error == ELOOP) {
            RefuseLink(path, stop.path);
        }
        folder = std::move(next);
    }
    if (stop.error != 0) {
        KOR_THROW("Cannot create directory " + stop.path + ": " + StopCause(stop) + ".");
    }
    // The new file would take a link's place rather than write behind it; the link is refused
    // all the same, as it is on the way to any other file.
    struct stat status {};
    if (folder.Status(name, status) == 0 && S_ISLNK(status.st_mode)) {
        RefuseLink(path, path);
    }
    FileSystem::AtomicFile file(folder, name);
    file.Write(data);
    file.Commit();
}

} // namespace Kor::Sorn
