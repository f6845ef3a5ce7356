#include "Kor/Core/FolderHandle.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace Kor::FileSystem {

namespace {

int Result(int returned) {
    return returned == 0 ? 0 : errno;
}

// Errors by which a file system says that it has no rename that refuses to replace.
bool NoReplaceUnsupported(int error) {
    return error == EINVAL || error == ENOSYS || error == EOPNOTSUPP || error == ENOTSUP;
}

// Gives the entry the new name unless an entry holds it (EEXIST).
int ClaimName(const FolderHandle& folder, const std::string& name, const std::string& newName) {
    const int error = folder.Rename(name, folder, newName, RENAME_NOREPLACE);
    if (!NoReplaceUnsupported(error)) {
        return error;
    }
    // A link refuses a name that is taken just as the rename would; for a moment the file has
    // both names, and a crash then leaves it under both, which loses nothing.
    if (const int linked = folder.Link(name, folder, newName)) {
        return linked;
    }
    if (const int unlinked = folder.Unlink(name)) {
        folder.Unlink(newName);
        return unlinked;
    }
    return 0;
}

} // namespace

FolderHandle FolderHandle::Open(const std::string& path, int& error) {
    UniqueDescriptor folder(open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    error = folder.IsOpen() ? 0 : errno;
    return FolderHandle(std::move(folder), path);
}

FolderHandle FolderHandle::Child(const std::string& name, int& error) const {
    return Child(name, error, PathOf(name));
}

FolderHandle FolderHandle::Child(const std::string& name, int& error, std::string path) const {
    // Whatever the entry is, it is held first and told by the descriptor: a second look by its
    // name could meet another entry, swapped in meanwhile, and take a link for a file.
    UniqueDescriptor entry(openat(m_folder.Get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat status {};
    if (!entry.IsOpen() || fstat(entry.Get(), &status) != 0) {
        error = errno;
        return FolderHandle(UniqueDescriptor(), std::move(path));
    }
    error = S_ISDIR(status.st_mode) ? 0 : S_ISLNK(status.st_mode) ? ELOOP : ENOTDIR;
    return FolderHandle(error == 0 ? std::move(entry) : UniqueDescriptor(), std::move(path));
}

int FolderHandle::Status(const std::string& name, struct stat& status) const {
    return Result(fstatat(m_folder.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW));
}

int FolderHandle::Status(struct stat& status) const {
    return Result(fstat(m_folder.Get(), &status));
}

int FolderHandle::Names(std::vector<std::string>& names) const {
    // The handle serves to search, not to list: the listing opens the folder itself once more.
    const int listed = openat(m_folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) {
        return errno;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> listing(fdopendir(listed), &closedir);
    if (!listing) {
        const int error = errno;
        close(listed);
        return error;
    }
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(listing.get());
        if (entry == nullptr) {
            return errno;
        }
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            names.push_back(name);
        }
    }
}

int FolderHandle::OpenFile(const std::string& name, int flags, UniqueDescriptor& file, mode_t mode) const {
    file.Reset(openat(m_folder.Get(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
    return file.IsOpen() ? 0 : errno;
}

int FolderHandle::MakeFolder(const std::string& name) const {
    return MakeFolderAt(m_folder.Get(), name);
}

int FolderHandle::Unlink(const std::string& name) const {
    return Result(unlinkat(m_folder.Get(), name.c_str(), 0));
}

int FolderHandle::RemoveFolder(const std::string& name) const {
    return Result(unlinkat(m_folder.Get(), name.c_str(), AT_REMOVEDIR));
}

int FolderHandle::Link(const std::string& name, const FolderHandle& target, const std::string& targetName) const {
    return Result(linkat(m_folder.Get(), name.c_str(), target.m_folder.Get(), targetName.c_str(), 0));
}

int FolderHandle::Rename(const std::string& name, const FolderHandle& target, const std::string& targetName,
                         unsigned flags) const {
    return Result(renameat2(m_folder.Get(), name.c_str(), target.m_folder.Get(), targetName.c_str(), flags));
}

int FolderHandle::SetModified(const std::string& name, const struct timespec& modified) const {
    const struct timespec times[2] = {{0, UTIME_OMIT}, modified};
    return Result(utimensat(m_folder.Get(), name.c_str(), times, AT_SYMLINK_NOFOLLOW));
}

int FolderHandle::Flush() const {
    const UniqueDescriptor folder(openat(m_folder.Get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder.IsOpen()) {
        return errno;
    }
    return Result(fsync(folder.Get()));
}

FolderHandle FolderHandle::Again(int& error) const {
    UniqueDescriptor folder(openat(m_folder.Get(), ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    error = folder.IsOpen() ? 0 : errno;
    return FolderHandle(std::move(folder), m_path);
}

int MakeFolderAt(int folder, const std::string& name) {
    return Result(mkdirat(folder, name.c_str(), 0777));
}

FolderHandle Walk(const FolderHandle& from, const std::string& relative, WalkStop& stop) {
    stop = {};
    FolderHandle folder;
    const FolderHandle* at = &from;
    std::size_t position = 0;
    while (position < relative.size()) {
        std::size_t end = relative.find('/', position);
        if (end == std::string::npos) {
            end = relative.size();
        }
        const std::string part = relative.substr(position, end - position);
        position = end + 1;
        if (part.empty() || part == ".") {
            continue;
        }
        if (part == "..") {
            stop = {EINVAL, at->PathOf(part)};
            return {};
        }
        FolderHandle next = at->Child(part, stop.error);
        if (stop.error != 0) {
            stop.path = next.Path();
            return {};
        }
        folder = std::move(next);
        at = &folder;
    }
    if (at == &from) {
        folder = from.Again(stop.error);
        if (stop.error != 0) {
            stop.path = from.Path();
        }
    }
    return folder;
}

namespace {

// The files that KeepAside could not rename, by device and inode. Each is held open (O_PATH, which
// reads nothing): while it is held its inode cannot pass to another file, so an entry of that
// identity is the very file, wherever it has been renamed to or however it was edited since.
struct LeftFile {
    UniqueDescriptor file;
    std::string keptName;
};

struct LeftInPlace {
    std::mutex mutex;
    std::map<std::pair<dev_t, ino_t>, LeftFile> files;
    // Read by every replacing step before anything else, so that none costs a call while no file
    // is left.
    std::atomic<bool> any{false};
};

LeftInPlace& Left() {
    static LeftInPlace left;
    return left;
}

void Hold(const FolderHandle& folder, const std::string& name, const std::string& keptName) {
    UniqueDescriptor file;
    struct stat status {};
    if (folder.OpenFile(name, O_PATH, file) != 0 || fstat(file.Get(), &status) != 0) {
        return;
    }
    LeftInPlace& left = Left();
    std::lock_guard<std::mutex> lock(left.mutex);
    left.files[{status.st_dev, status.st_ino}] = {std::move(file), keptName};
    left.any = true;
}

void Forget(const FolderHandle& folder, const std::string& name) {
    LeftInPlace& left = Left();
    struct stat status {};
    if (!left.any || folder.Status(name, status) != 0) {
        return;
    }
    std::lock_guard<std::mutex> lock(left.mutex);
    left.files.erase({status.st_dev, status.st_ino});
    left.any = !left.files.empty();
}

int ClaimFirstFree(const FolderHandle& folder, const std::string& name, const std::string& keptName,
                   std::string& taken) {
    for (int number = 0; number <= maximumKeptCopies; ++number) {
        const std::string candidate = number == 0 ? keptName : keptName + "-" + std::to_string(number);
        const int error = ClaimName(folder, name, candidate);
        if (error != EEXIST) {
            if (error == 0) {
                taken = candidate;
            }
            return error;
        }
    }
    return EEXIST;
}

} // namespace

int KeepAside(const FolderHandle& folder, const std::string& name, const std::string& keptName, std::string& taken) {
    const int error = ClaimFirstFree(folder, name, keptName, taken);
    if (error == 0) {
        Forget(folder, taken);
    } else if (error != ENOENT) {
        Hold(folder, name, keptName);
    }
    return error;
}

std::string KeepAsideRefusal(const std::string& keptPath, int error) {
    if (error == EEXIST) {
        return "cannot be kept aside, as " + keptPath + " and " + keptPath + "-1 up to " + keptPath + "-" +
               std::to_string(maximumKeptCopies) +
               " are all taken (remove old copies); it stays as it is and no save replaces it";
    }
    return "cannot be kept as " + keptPath + " (" + std::strerror(error) + ")";
}

bool AnyLeftInPlace() {
    return Left().any;
}

int KeepLeftAside(const FolderHandle& folder, const std::string& name, std::string& keptName, std::string& taken) {
    taken.clear();
    LeftInPlace& left = Left();
    struct stat status {};
    if (!left.any || folder.Status(name, status) != 0) {
        return 0;
    }
    {
        std::lock_guard<std::mutex> lock(left.mutex);
        // A file removed since is nothing to keep; letting go of it frees its inode.
        for (auto held = left.files.begin(); held != left.files.end();) {
            struct stat found {};
            const bool removed = fstat(held->second.file.Get(), &found) != 0 || found.st_nlink == 0;
            held = removed ? left.files.erase(held) : std::next(held);
        }
        left.any = !left.files.empty();
        const auto held = left.files.find({status.st_dev, status.st_ino});
        if (held == left.files.end()) {
            return 0;
        }
        keptName = held->second.keptName;
    }
    return KeepAside(folder, name, keptName, taken);
}

} // namespace Kor::FileSystem
