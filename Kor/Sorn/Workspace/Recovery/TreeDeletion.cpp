#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/String.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDescent.h"

namespace Kor::Sorn {

namespace {

using FileSystem::FolderHandle;
using Status = TreeDescent::Status;

// A deletion that leaves many parts names these first ones and counts the rest.
constexpr std::size_t namedParts = 5;

bool Reported(const Status& status, std::uint64_t attribute) {
    return (status.stx_attributes_mask & attribute) != 0;
}

bool Has(const Status& status, std::uint64_t attribute) {
    return (status.stx_attributes & attribute) != 0;
}

// Why no one may delete the entry because of its immutable or append-only flag, or "". Most file
// systems report the flags with the status; elsewhere they are asked of the open folder or
// regular file, opened without reading, without waiting for a lease and never through a link.
std::string FlagCause(const FolderHandle& folder, const std::string& name, const Status& status) {
    bool immutable = false;
    bool appendOnly = false;
    if (Reported(status, STATX_ATTR_IMMUTABLE) && Reported(status, STATX_ATTR_APPEND)) {
        immutable = Has(status, STATX_ATTR_IMMUTABLE);
        appendOnly = Has(status, STATX_ATTR_APPEND);
    } else if (S_ISDIR(status.stx_mode) || S_ISREG(status.stx_mode)) {
        UniqueDescriptor file;
        int flags = 0;
        if (folder.OpenFile(name, O_RDONLY | O_NONBLOCK | O_NOCTTY, file) == 0 &&
            ioctl(file.Get(), FS_IOC_GETFLAGS, &flags) == 0) {
            immutable = (flags & FS_IMMUTABLE_FL) != 0;
            appendOnly = (flags & FS_APPEND_FL) != 0;
        }
    }
    if (immutable) {
        return "it is marked immutable, which keeps everyone from deleting it";
    }
    if (appendOnly) {
        return "it is marked append-only, which keeps everyone from deleting it or what it holds";
    }
    return {};
}

// A mount point as the system reports it, or any folder on another file system than the folder
// that holds it: a mount that the system does not report as one, or a file system's own
// subvolume. Either way its files are not the tree's to delete.
bool IsMountPoint(const Status& status, const Status& folder) {
    const bool otherDevice =
        status.stx_dev_major != folder.stx_dev_major || status.stx_dev_minor != folder.stx_dev_minor;
    return (Reported(status, STATX_ATTR_MOUNT_ROOT) && Has(status, STATX_ATTR_MOUNT_ROOT)) ||
           (S_ISDIR(status.stx_mode) && otherDevice);
}

// In a sticky folder only the owners of an entry or of the folder delete it, unless privileged.
bool GuardedBySticky(const Status& status, const Status& folder) {
    const uid_t user = geteuid();
    return (folder.stx_mode & S_ISVTX) != 0 && user != 0 && status.stx_uid != user && folder.stx_uid != user;
}

// The folder of that name, examined through its own descriptor, so that what is judged or emptied
// below is the folder held, whatever takes its name meanwhile. 0, ENOTDIR when a link or anything
// else than a folder stands there by now, or the error (EMFILE when no descriptor is left, which
// leaves that part as it is).
int OpenFolder(const FolderHandle& folder, const std::string& name, FolderHandle& child, Status& status) {
    int error = 0;
    child = folder.Child(name, error, std::string());
    if (error == ELOOP) {
        error = ENOTDIR;
    }
    return error != 0 ? error : Examine(child, status);
}

std::optional<UndeletablePart> Cause(const TreeDescent& descent, const std::string& name, std::string cause) {
    return UndeletablePart{descent.PathOf(name), std::move(cause)};
}

// Judges the entry of the deepest level, and steps into it when it is a folder whose entries
// are to be judged next.
std::optional<UndeletablePart> JudgeEntry(TreeDescent& descent, const std::string& name) {
    const FolderHandle& folder = descent.Folder();
    const Status folderStatus = descent.Deepest().status;
    Status status{};
    if (const int error = Examine(folder, name, status)) {
        // An entry gone meanwhile leaves nothing to delete.
        return error == ENOENT ? std::nullopt : Cause(descent, name, std::strerror(error));
    }
    FolderHandle child;
    if (S_ISDIR(status.stx_mode)) {
        if (const int error = OpenFolder(folder, name, child, status)) {
            // Gone, or a name that goes by now whatever it leads to.
            return error == ENOENT || error == ENOTDIR ? std::nullopt : Cause(descent, name, std::strerror(error));
        }
    }
    if (IsMountPoint(status, folderStatus)) {
        return Cause(descent, name, "it is a mount point, where another file system is attached");
    }
    if (std::string cause = FlagCause(folder, name, status); !cause.empty()) {
        return Cause(descent, name, std::move(cause));
    }
    if (GuardedBySticky(status, folderStatus)) {
        return Cause(descent, name, "it belongs to another user in a sticky folder, where only owners may delete");
    }
    if (!child.IsOpen()) {
        return std::nullopt;
    }
    if (faccessat(folder.Descriptor(), name.c_str(), R_OK | W_OK | X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        return Cause(descent, name, FileSystem::ChangeCause(descent.PathOf(name), error));
    }
    std::vector<std::string> names;
    if (const int error = child.Names(names)) {
        return Cause(descent, name, std::strerror(error));
    }
    descent.Enter(std::move(child), status, std::move(names));
    return std::nullopt;
}

std::optional<UndeletablePart> Judge(const FolderHandle& folder, const Status& folderStatus, const std::string& name,
                                     const std::string& path) {
    TreeDescent descent(folder, folderStatus, name, path);
    for (std::string entry;;) {
        if (descent.NextName(entry)) {
            if (auto part = JudgeEntry(descent, entry)) {
                return part;
            }
        } else if (descent.AtStart()) {
            return std::nullopt;
        } else if (auto lost = descent.Leave()) {
            return lost;
        }
    }
}

// Leaves the entry of the deepest level with the cause, and so the folders that hold it.
void Keep(TreeDescent& descent, const std::string& name, int error, std::vector<UndeletablePart>& left) {
    const std::string path = descent.PathOf(name);
    left.push_back({path, FileSystem::ChangeCause(path, error)});
    descent.Deepest().emptied = false;
}

void Remove(TreeDescent& descent, const std::string& name, bool folder, std::vector<UndeletablePart>& left) {
    const int error = folder ? descent.Folder().RemoveFolder(name) : descent.Folder().Unlink(name);
    if (error != 0 && error != ENOENT) {
        Keep(descent, name, error, left);
    }
}

// Deletes the entry of the deepest level, or steps into it when it is a folder to empty first.
void DeleteEntry(TreeDescent& descent, const std::string& name, std::vector<UndeletablePart>& left) {
    const FolderHandle& folder = descent.Folder();
    Status status{};
    if (const int error = Examine(folder, name, status)) {
        if (error != ENOENT) {
            Keep(descent, name, error, left);
        }
        return;
    }
    bool directory = S_ISDIR(status.stx_mode);
    if (directory) {
        FolderHandle child;
        const int error = OpenFolder(folder, name, child, status);
        if (error == ENOENT) {
            return;
        }
        // A link or a file in the folder's place by now goes as a name, nothing it points to.
        directory = error != ENOTDIR;
        if (directory && error != 0) {
            Keep(descent, name, error, left);
            return;
        }
        // Below a mount point lie another file system's files: only the mount point is tried,
        // and the system answers why it stays.
        if (directory && !IsMountPoint(status, descent.Deepest().status)) {
            std::vector<std::string> names;
            if (const int unlisted = child.Names(names)) {
                Keep(descent, name, unlisted, left);
            } else {
                descent.Enter(std::move(child), status, std::move(names));
            }
            return;
        }
    }
    Remove(descent, name, directory, left);
}

std::optional<UndeletablePart> FindUndeletablePart(const FolderHandle& folder, const std::string& name,
                                                   const std::string& path) {
    Status folderStatus{};
    if (const int error = Examine(folder, folderStatus)) {
        return UndeletablePart{path, std::strerror(error)};
    }
    return Judge(folder, folderStatus, name, path);
}

// Deletes what it can of the tree at the entry, adding each part that it cannot delete but the
// folders that only hold such parts.
std::vector<UndeletablePart> DeleteTree(const FolderHandle& folder, const std::string& name, const std::string& path) {
    std::vector<UndeletablePart> left;
    Status folderStatus{};
    if (const int error = Examine(folder, folderStatus)) {
        left.push_back({path, std::strerror(error)});
        return left;
    }
    TreeDescent descent(folder, folderStatus, name, path);
    for (std::string entry;;) {
        if (descent.NextName(entry)) {
            DeleteEntry(descent, entry, left);
            continue;
        }
        if (descent.AtStart()) {
            return left;
        }
        const bool emptied = descent.Deepest().emptied;
        if (auto lost = descent.Leave()) {
            left.push_back(std::move(*lost));
            descent.Deepest().emptied = false;
        } else if (!emptied) {
            descent.Deepest().emptied = false;
        } else {
            Remove(descent, descent.LastName(), true, left);
        }
    }
}

// The folder that holds the path, opened as the path names it, and the path's name in it; ENOENT
// when that folder is missing, which leaves nothing to judge or delete.
struct PathPlace {
    FolderHandle folder;
    std::string name;
    int error = 0;
};

PathPlace PlaceOf(std::string path) {
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const std::size_t slash = path.rfind('/');
    PathPlace place;
    place.name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    place.folder = FolderHandle::Open(folder, place.error);
    return place;
}

} // namespace

std::optional<UndeletablePart> FindUndeletablePart(const FolderHandle& folder, const std::string& name) {
    return FindUndeletablePart(folder, name, folder.PathOf(name));
}

std::optional<UndeletablePart> FindUndeletablePart(const std::string& path) {
    const PathPlace place = PlaceOf(path);
    if (place.error != 0) {
        return place.error == ENOENT ? std::nullopt
                                     : std::optional<UndeletablePart>({path, std::strerror(place.error)});
    }
    return FindUndeletablePart(place.folder, place.name, path);
}

bool DeleteWhatCan(const FolderHandle& folder, const std::string& name) {
    return PartsLeftAfterDeleting(folder, name).empty();
}

bool DeleteWhatCan(const std::string& path) {
    return PartsLeftAfterDeleting(path).empty();
}

std::vector<UndeletablePart> PartsLeftAfterDeleting(const FolderHandle& folder, const std::string& name) {
    auto left = DeleteTree(folder, name);
    WarnOfPartsLeft(folder.PathOf(name), left);
    return left;
}

std::vector<UndeletablePart> PartsLeftAfterDeleting(const std::string& path) {
    std::vector<UndeletablePart> left;
    const PathPlace place = PlaceOf(path);
    if (place.error == 0) {
        left = DeleteTree(place.folder, place.name, path);
    } else if (place.error != ENOENT) {
        left.push_back({path, std::strerror(place.error)});
    }
    WarnOfPartsLeft(path, left);
    return left;
}

std::vector<UndeletablePart> DeleteTree(const FolderHandle& folder, const std::string& name) {
    return DeleteTree(folder, name, folder.PathOf(name));
}

std::vector<UndeletablePart> DeleteTreeBelow(const std::string& given, const std::string& path) {
    std::string root = given;
    while (root.size() > 1 && root.back() == '/') {
        root.pop_back();
    }
    const std::size_t slash = path.rfind('/');
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const bool below = path.size() > root.size() + 1 && path.compare(0, root.size(), root) == 0 &&
                       path[root.size()] == '/' && path.find("/../") == std::string::npos && name != "." &&
                       name != ".." && !name.empty();
    if (!below) {
        return {{path, "it is not below the folder that it is reached from"}};
    }
    int error = 0;
    const FolderHandle top = FolderHandle::Open(root, error);
    // A part of the way that is missing, or a file, leaves nothing to delete.
    if (error == ENOENT || error == ENOTDIR) {
        return {};
    }
    if (error != 0) {
        return {{root, std::strerror(error)}};
    }
    FileSystem::WalkStop stop;
    const FolderHandle holder =
        FileSystem::Walk(top, slash > root.size() ? path.substr(root.size() + 1, slash - root.size() - 1) : "", stop);
    if (stop.error == ENOENT || stop.error == ENOTDIR) {
        return {};
    }
    if (stop.error == ELOOP) {
        return {{stop.path, "it is a symbolic link, which is never followed"}};
    }
    if (stop.error != 0) {
        return {{stop.path, std::strerror(stop.error)}};
    }
    return DeleteTree(holder, name, path);
}

namespace {

void RaiseFirstPartLeft(const std::vector<UndeletablePart>& left) {
    if (!left.empty()) {
        KOR_THROW("Cannot remove " + left.front().path + ": " + left.front().cause + ".");
    }
}

} // namespace

void RemoveTree(const FileSystem::FolderHandle& folder, const std::string& name) {
    RaiseFirstPartLeft(DeleteTree(folder, name));
}

void RemoveTreeBelow(const std::string& root, const std::string& path) {
    RaiseFirstPartLeft(DeleteTreeBelow(root, path));
}

void WarnOfPartsLeft(const std::string& path, const std::vector<UndeletablePart>& left) {
    for (std::size_t i = 0; i < std::min(left.size(), namedParts); ++i) {
        LOG(WARNING) << "Cannot delete " << Quoted(left[i].path) << ": " << left[i].cause
                     << ". It is left as it is, and a later start tries again.";
    }
    if (left.size() > namedParts) {
        LOG(WARNING) << "Cannot delete " << left.size() - namedParts << " more parts of " << Quoted(path) << " either.";
    }
}

} // namespace Kor::Sorn
