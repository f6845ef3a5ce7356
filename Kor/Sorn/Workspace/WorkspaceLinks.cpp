#include <cerrno>
#include <filesystem>
#include <iomanip>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"
#include "Kor/Sorn/Workspace/Workspace.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

std::string Workspace::LinkOnTheWay(const std::string& path) const {
    // The root is the user's choice and may well be reached through links; below it, every
    // path is one that this class built from the root.
    if (m_root.empty() || path.compare(0, m_root.size(), m_root) != 0) {
        return {};
    }
    fs::path current(m_root);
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
    LOG(WARNING) << "Leaving " << std::quoted(path) << " alone: " << std::quoted(link)
                 << " is a symbolic link, and the workspace does not follow links.";
    return true;
}

void Workspace::RequireNoLink(const std::string& path) const {
    const std::string link = LinkOnTheWay(path);
    if (!link.empty()) {
        KOR_THROW("Cannot use " + path + ".  " + link + " is a symbolic link, and the workspace does not follow links.");
    }
}

FileSystem::FolderHandle Workspace::FolderBelowRoot(const std::string& path, FileSystem::WalkStop& stop) const {
    stop = {};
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

void Workspace::RemovePath(const std::string& path) {
    RequireRoot();
    if (!LeaveLinked(path)) {
        FileSystem::RemoveTree(path);
    }
}

void Workspace::RemoveWhatCan(const std::string& path) const {
    RequireRoot();
    if (!LeaveLinked(path)) {
        DeleteWhatCan(path);
    }
}

} // namespace Kor::Sorn
