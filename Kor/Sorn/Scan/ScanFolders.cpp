#include "Kor/Sorn/Scan/ScanFolders.h"

#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Sorn/Workspace/Recovery/FileExchange.h"
#include "Kor/Sorn/Workspace/Recovery/StopCause.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace Kor::Sorn {

using FileSystem::FolderHandle;
using FileSystem::WalkStop;

namespace {

[[noreturn]] void ThrowUnreached(const std::string& path, const WalkStop& stop) {
    KOR_THROW(CannotUse(path, stop));
}

// The folder of that name in the folder, made when missing with make set.
std::shared_ptr<const FolderHandle> ChildFolder(const FolderHandle& folder, const std::string& name, bool make) {
    const std::string path = folder.PathOf(name);
    if (make) {
        if (const int error = folder.MakeFolder(name); error != 0 && error != EEXIST) {
            FileSystem::ThrowStepError("create directory", path, std::error_code(error, std::generic_category()));
        }
    }
    int error = 0;
    auto child = std::make_shared<const FolderHandle>(folder.Child(name, error, path));
    if (error != 0) {
        ThrowUnreached(path, {error, path});
    }
    return child;
}

} // namespace

namespace {

// The workspace root that the folders lie in: that of a workspace whose temporary scan folder the
// temporary folder is, when the scans folder lies below it too; else the folder where the two
// paths meet. The folder where they meet may lie deeper, or not be made yet.
std::string WorkspaceRoot(const std::string& scans, const std::string& temporary) {
    static const std::string temporaryScan = "/Temporary/Scan";
    if (temporary.size() > temporaryScan.size() &&
        temporary.compare(temporary.size() - temporaryScan.size(), temporaryScan.size(), temporaryScan) == 0) {
        const std::string root = temporary.substr(0, temporary.size() - temporaryScan.size());
        if (scans.size() > root.size() + 1 && scans.compare(0, root.size() + 1, root + "/") == 0) {
            return root;
        }
    }
    return MeetingFolder(scans, temporary);
}

} // namespace

ScanFolders::ScanFolders(const std::string& scans, const std::string& temporary)
    : m_scans(scans), m_temporary(temporary), m_folders(WorkspaceRoot(scans, temporary)) {}

const FolderHandle& ScanFolders::Reach(const std::string& path, bool make) {
    if (make) {
        return MadeFolder(m_folders, path);
    }
    WalkStop stop;
    const FolderHandle* folder = m_folders.Folder(path, stop);
    if (folder == nullptr) {
        ThrowUnreached(path, stop);
    }
    return *folder;
}

const ScanFolders::CaptureFolders& ScanFolders::Held(const std::string& capture) const {
    const auto found = m_captures.find(capture);
    KOR_ASSERT(found != m_captures.end());
    return found->second;
}

const FolderHandle& ScanFolders::Capture(const std::string& capture) const {
    return *Held(capture).folder;
}

const std::shared_ptr<const FolderHandle>& ScanFolders::Images(const std::string& capture) const {
    return Held(capture).images;
}

const std::shared_ptr<const FolderHandle>& ScanFolders::Textures(const std::string& capture) const {
    return Held(capture).textures;
}

void ScanFolders::EmptyTemporary() {
    DeleteEverythingIn(Reach(m_temporary, true));
}

void ScanFolders::MakeCapture(const std::string& capture, bool textures) {
    CaptureFolders folders;
    folders.folder = ChildFolder(Reach(m_temporary, true), capture, true);
    folders.images = ChildFolder(*folders.folder, "Images", true);
    if (textures) {
        folders.textures = ChildFolder(*folders.folder, "Textures", true);
    }
    m_captures[capture] = std::move(folders);
}

std::int32_t ScanFolders::HighestScan(const std::string& prefix) {
    WalkStop stop;
    const FolderHandle* scans = m_folders.Folder(m_scans, stop);
    if (scans == nullptr) {
        if (stop.error == ENOENT) {
            return 0;
        }
        ThrowUnreached(m_scans, stop);
    }
    return MaximumNameIndex(*scans, prefix, 0);
}

void ScanFolders::RequireNoScan(const std::string& capture, const std::string& message) {
    WalkStop stop;
    const FolderHandle* scans = m_folders.Folder(m_scans, stop);
    if (scans == nullptr) {
        // A scans folder that is missing holds no scan yet; one behind a link is none of ours.
        if (stop.error == ENOENT) {
            return;
        }
        ThrowUnreached(m_scans, stop);
    }
    struct stat status {};
    if (scans->Status(capture, status) != ENOENT) {
        KOR_THROW(message);
    }
}

void ScanFolders::MoveIn(const std::string& capture) {
    // The folders held since the set-up: a link swapped in on the way since leads nowhere.
    const FolderHandle& temporary = Reach(m_temporary, false);
    const FolderHandle& source = Capture(capture);
    const FolderHandle& scans = Reach(m_scans, true);
    RenameWithoutReplacing(In(temporary, capture), In(scans, capture));
    int error = 0;
    const FolderHandle moved = scans.Child(capture, error, scans.PathOf(capture));
    if (error != 0 || !SameFolder(source, moved)) {
        // What was renamed took the capture's place after it was opened: it goes back there.
        std::error_code ignored;
        RenameWithoutReplacing(In(scans, capture), In(temporary, capture), ignored);
        const std::string path = temporary.PathOf(capture);
        if (error == ELOOP) {
            ThrowUnreached(path, {ELOOP, path});
        }
        KOR_THROW("Cannot use " + path + ": another folder took its place while the scan was moved.");
    }
    RemoveTree(moved, "Images");
}

} // namespace Kor::Sorn
