#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iomanip>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>

#include "Kor/Core/UniqueDescriptor.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

using Status = struct statx;

// A deletion that leaves many parts names these first ones and counts the rest.
constexpr std::size_t namedParts = 5;

// The entry itself, links not followed: 0, or the error number that examining it gave.
int Examine(const std::string& path, Status& status) {
    const int flags = AT_SYMLINK_NOFOLLOW | AT_NO_AUTOMOUNT;
    return statx(AT_FDCWD, path.c_str(), flags, STATX_BASIC_STATS, &status) == 0 ? 0 : errno;
}

std::string FolderOf(const std::string& path) {
    const fs::path folder = fs::path(path).parent_path();
    return folder.empty() ? "." : folder.string();
}

bool Reported(const Status& status, std::uint64_t attribute) {
    return (status.stx_attributes_mask & attribute) != 0;
}

bool Has(const Status& status, std::uint64_t attribute) {
    return (status.stx_attributes & attribute) != 0;
}

// Why no one may delete the entry because of its immutable or append-only flag, or "". Most file
// systems report the flags with the status; elsewhere they are asked of the open folder or
// regular file, opened without reading and without waiting for a lease.
std::string FlagCause(const std::string& path, const Status& status) {
    bool immutable = false;
    bool appendOnly = false;
    if (Reported(status, STATX_ATTR_IMMUTABLE) && Reported(status, STATX_ATTR_APPEND)) {
        immutable = Has(status, STATX_ATTR_IMMUTABLE);
        appendOnly = Has(status, STATX_ATTR_APPEND);
    } else if (S_ISDIR(status.stx_mode) || S_ISREG(status.stx_mode)) {
        const UniqueDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
        int flags = 0;
        if (file.IsOpen() && ioctl(file.Get(), FS_IOC_GETFLAGS, &flags) == 0) {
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

// The names in the folder, as many as could be read, and the error that stopped the listing.
std::error_code ListNames(const std::string& folder, std::vector<std::string>& names) {
    std::error_code error;
    for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
        names.push_back(entry->path().filename().string());
    }
    return error;
}

std::optional<UndeletablePart> Judge(const std::string& path, const Status& folder) {
    Status status{};
    if (const int error = Examine(path, status)) {
        // An entry gone meanwhile leaves nothing to delete.
        return error == ENOENT ? std::nullopt : std::optional<UndeletablePart>({path, std::strerror(error)});
    }
    if (IsMountPoint(status, folder)) {
        return UndeletablePart{path, "it is a mount point, where another file system is attached"};
    }
    if (std::string cause = FlagCause(path, status); !cause.empty()) {
        return UndeletablePart{path, std::move(cause)};
    }
    if (GuardedBySticky(status, folder)) {
        return UndeletablePart{path, "it belongs to another user in a sticky folder, where only owners may delete"};
    }
    if (!S_ISDIR(status.stx_mode)) {
        return std::nullopt;
    }
    if (faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
        return UndeletablePart{path, std::strerror(errno)};
    }
    std::vector<std::string> names;
    if (const std::error_code error = ListNames(path, names)) {
        return UndeletablePart{path, error.message()};
    }
    for (const auto& name : names) {
        if (auto part = Judge(path + "/" + name, status)) {
            return part;
        }
    }
    return std::nullopt;
}

// Deletes what it can of the tree at the path, adding each part that it cannot delete but those
// that only hold such parts; true when the path is gone.
bool DeleteBelow(const std::string& path, const Status& folder, std::vector<UndeletablePart>& left) {
    Status status{};
    if (const int error = Examine(path, status)) {
        if (error == ENOENT) {
            return true;
        }
        left.push_back({path, std::strerror(error)});
        return false;
    }
    const bool directory = S_ISDIR(status.stx_mode);
    // Below a mount point lie another file system's files: only the mount point is tried, and
    // the system answers why it stays.
    if (directory && !IsMountPoint(status, folder)) {
        std::vector<std::string> names;
        const std::error_code error = ListNames(path, names);
        bool emptied = !error;
        if (error) {
            left.push_back({path, error.message()});
        }
        for (const auto& name : names) {
            emptied = DeleteBelow(path + "/" + name, status, left) && emptied;
        }
        if (!emptied) {
            return false;
        }
    }
    if ((directory ? rmdir(path.c_str()) : unlink(path.c_str())) != 0 && errno != ENOENT) {
        left.push_back({path, std::strerror(errno)});
        return false;
    }
    return true;
}

} // namespace

std::optional<UndeletablePart> FindUndeletablePart(const std::string& path) {
    Status folder{};
    if (const int error = Examine(FolderOf(path), folder)) {
        return error == ENOENT ? std::nullopt : std::optional<UndeletablePart>({path, std::strerror(error)});
    }
    return Judge(path, folder);
}

bool DeleteWhatCan(const std::string& path) {
    return PartsLeftAfterDeleting(path).empty();
}

std::vector<UndeletablePart> PartsLeftAfterDeleting(const std::string& path) {
    std::vector<UndeletablePart> left;
    Status folder{};
    if (const int error = Examine(FolderOf(path), folder)) {
        if (error == ENOENT) {
            return left;
        }
        left.push_back({path, std::strerror(error)});
    } else {
        DeleteBelow(path, folder, left);
    }
    for (std::size_t i = 0; i < std::min(left.size(), namedParts); ++i) {
        LOG(WARNING) << "Cannot delete " << std::quoted(left[i].path) << ": " << left[i].cause
                     << ". It is left as it is, and a later start tries again.";
    }
    if (left.size() > namedParts) {
        LOG(WARNING) << "Cannot delete " << left.size() - namedParts << " more parts of " << std::quoted(path)
                     << " either.";
    }
    return left;
}

} // namespace Kor::Sorn
