/*
 * Turns workspace paths into open folder handles and lists or deletes through them, treating a
 * symbolic link below the root as a stop. FolderBelowRoot does the walk that the handle-returning
 * methods build on; it reports failure through a WalkStop, where ELOOP stands for a link and the
 * path says where the walk ended. Callers then pick one of two answers to a link: LeaveLinked logs
 * it and lets the work skip that path, RefuseLink throws. LinkOnTheWay and the two methods that
 * call it inspect the path by name instead and hold no folder open.
 */
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/Workspace/Recovery/StopCause.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

// Returns the first link met going down from the root, or an empty string. With root "/w" and path
// "/w/a/b" it examines "/w/a", then "/w/a/b", so a link in the last place counts too.
std::string Workspace::LinkOnTheWay(const std::string& path) const {
    // The root is the user's choice and may well be reached through links; below it, every
    // path is one that this class built from the root.
    if (m_root.empty() || path.compare(0, m_root.size(), m_root) != 0) {
        return {};
    }
    fs::path current(m_root);
    // relative_path drops the leading slash; appending an absolute part with /= would replace the
    // root instead of extending it.
    for (const auto& part : fs::path(path.substr(m_root.size())).relative_path()) {
        if (part.empty() || part == ".") {
            continue;
        }
        current /= part;
        std::error_code error;
        const auto status = fs::symlink_status(current, error);
        if (fs::is_symlink(status)) {
            return current.string();
        }
        // Nothing can stand below a missing entry. An entry whose status cannot be read also
        // counts as not existing here, so the walk ends without naming a link.
        if (!fs::exists(status)) {
            break;
        }
    }
    return {};
}

bool Workspace::LeaveLinked(const std::string& path) const {
    const std::string link = LinkOnTheWay(path);
    if (link.empty()) {
        return false;
    }
    LeaveLinked(path, {ELOOP, link});
    return true;
}

// True only for a link. Any other error returns false and is not logged, so the caller still has
// to look at stop.error afterwards.
bool Workspace::LeaveLinked(const std::string& path, const FileSystem::WalkStop& stop) const {
    if (stop.error != ELOOP) {
        return false;
    }
    LOG(WARNING) << "Leaving " << Quoted(path) << " alone: " << LinkCause(Quoted(stop.path)) << ".";
    return true;
}

void Workspace::RefuseLink(const std::string& path, const std::string& link) {
    KOR_THROW(CannotUse(path, {ELOOP, link}));
}

void Workspace::RequireNoLink(const std::string& path) const {
    const std::string link = LinkOnTheWay(path);
    if (!link.empty()) {
        RefuseLink(path, link);
    }
}

FileSystem::FolderHandle Workspace::FolderBelowRoot(const std::string& path, FileSystem::WalkStop& stop) const {
    stop = {};
    // The root must end at a path separator: with root "/w", "/w/a" is below it and "/w2" is not,
    // though both begin with the same characters. The root itself is accepted as well.
    const bool below = path.size() > m_root.size() && path[m_root.size()] == '/';
    if (m_root.empty() || path.compare(0, m_root.size(), m_root) != 0 || (path.size() != m_root.size() && !below)) {
        stop = {EINVAL, path};
        return {};
    }
    const auto root = FileSystem::FolderHandle::Open(m_root, stop.error);
    if (stop.error != 0) {
        stop.path = m_root;
        return {};
    }
    return FileSystem::Walk(root, path.substr(m_root.size()), stop);
}

// Throws on every kind of stop, so a returned handle needs no further check. The message names the
// path in use, which may differ from the folder opened for it.
FileSystem::FolderHandle Workspace::HeldFolder(const std::string& folder, const std::string& used) const {
    FileSystem::WalkStop stop;
    auto handle = FolderBelowRoot(folder, stop);
    if (stop.error != 0) {
        KOR_THROW(CannotUse(used, stop));
    }
    return handle;
}

// Throws for a link only; other errors stay in stop for the caller to judge.
FileSystem::FolderHandle Workspace::FolderRefusingLinks(const std::string& folder, const std::string& used,
                                                        FileSystem::WalkStop& stop) const {
    auto handle = FolderBelowRoot(folder, stop);
    if (stop.error == ELOOP) {
        RefuseLink(used, stop.path);
    }
    return handle;
}

FileSystem::FolderHandle Workspace::ListedFolder(const std::string& folder, Missing missing) const {
    FileSystem::WalkStop stop;
    auto handle = FolderRefusingLinks(folder, folder, stop);
    // A file in the folder's place counts as missing too. The caller then gets a handle that is
    // not open.
    if (missing == Missing::Allowed && (stop.error == ENOENT || stop.error == ENOTDIR)) {
        return {};
    }
    if (stop.error == ENOTDIR) {
        // What stands in the folder's place is told (a file, a named pipe), but a link put there
        // since the walk is named as every link is, and where it leads is not told.
        struct stat status {};
        if (lstat(stop.path.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
            RefuseLink(folder, stop.path);
        }
        KOR_THROW("Cannot read " + stop.path + ": " + FileSystem::FolderCause(stop.path, stop.error) + ".");
    }
    if (stop.error != 0) {
        KOR_THROW("Cannot read " + stop.path + ": " + StopCause(stop) + ".");
    }
    return handle;
}

// Splits off the last part and opens the folder that holds it: "/w/a/b" gives the folder "/w/a"
// and the name "b". The entry itself need not exist.
FileSystem::FolderHandle Workspace::HolderBelowRoot(const std::string& path, std::string& name,
                                                    FileSystem::WalkStop& stop) const {
    const std::size_t slash = path.rfind('/');
    name = slash == std::string::npos ? std::string() : path.substr(slash + 1);
    // A path ending in a slash has an empty last part and is rejected, as are the dot names, which
    // name no entry of the holding folder.
    if (name.empty() || name == "." || name == "..") {
        stop = {EINVAL, path};
        return {};
    }
    auto folder = FolderBelowRoot(path.substr(0, slash), stop);
    struct stat status {};
    // The walk covers just the holding folder, so the last entry is examined here and reported
    // with the same ELOOP as a link higher up.
    if (stop.error == 0 && folder.Status(name, status) == 0 && S_ISLNK(status.st_mode)) {
        stop = {ELOOP, path};
        return {};
    }
    return folder;
}

FileSystem::FolderHandle Workspace::ListedUnlessLinked(const std::string& path, std::vector<std::string>& names) const {
    // Cleared first, so that after a link the caller loops over no names and never uses the closed
    // handle.
    names.clear();
    FileSystem::WalkStop stop;
    auto folder = FolderBelowRoot(path, stop);
    if (LeaveLinked(path, stop)) {
        return {};
    }
    if (const int error = stop.error != 0 ? stop.error : folder.Names(names)) {
        KOR_THROW("Cannot read " + path + ": " + FileSystem::FolderCause(path, error) + ".");
    }
    return folder;
}

std::vector<std::string> Workspace::NumberedFolders(const FileSystem::FolderHandle& folder,
                                                    const std::vector<std::string>& names,
                                                    const std::string& prefix) const {
    std::vector<std::string> numbered;
    for (const auto& name : names) {
        struct stat status {};
        // Numbers start at 1. An entry that has gone since the listing is skipped without a word.
        if (NameIndex(name, prefix) < 1 || folder.Status(name, status) != 0) {
            continue;
        }
        if (S_ISLNK(status.st_mode)) {
            LeaveLinked(folder.PathOf(name), {ELOOP, folder.PathOf(name)});
        } else if (S_ISDIR(status.st_mode)) {
            numbered.push_back(name);
        }
    }
    return numbered;
}

void Workspace::RemovePath(const std::string& path) const {
    RequireRoot();
    std::string name;
    FileSystem::WalkStop stop;
    const auto folder = HolderBelowRoot(path, name, stop);
    // A path that a file on the way stops is missing as well.
    if (LeaveLinked(path, stop) || stop.error == ENOENT || stop.error == ENOTDIR) {
        return;
    }
    if (stop.error != 0) {
        KOR_THROW("Cannot remove " + path + ": " + std::strerror(stop.error) + ".");
    }
    const auto left = DeleteTree(folder, name);
    if (!left.empty()) {
        KOR_THROW("Cannot remove " + left.front().path + ": " + left.front().cause + ".");
    }
}

// Takes the same way as RemovePath, but a failed walk ends in a warning rather than an exception,
// so the caller can carry on.
void Workspace::RemoveWhatCan(const std::string& path) const {
    RequireRoot();
    std::string name;
    FileSystem::WalkStop stop;
    const auto folder = HolderBelowRoot(path, name, stop);
    if (LeaveLinked(path, stop) || stop.error == ENOENT || stop.error == ENOTDIR) {
        return;
    }
    if (stop.error != 0) {
        WarnOfPartsLeft(path, {{path, std::strerror(stop.error)}});
        return;
    }
    DeleteWhatCan(folder, name);
}

} // namespace Kor::Sorn
