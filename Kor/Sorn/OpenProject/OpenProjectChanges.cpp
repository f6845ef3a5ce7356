#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <sys/stat.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/String.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/OpenProject/OpenProject.h"
#include "Kor/Sorn/Operations/HeatMap.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeJournal.h"
#include "Kor/Sorn/Workspace/Recovery/FileExchange.h"
#include "Kor/Sorn/Workspace/Recovery/Rollback.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

using FileSystem::FolderHandle;

// Deletes a file that only the change needed; one left behind goes with the temporary directory.
void RemoveLeftover(const FolderHandle& folder, const std::string& name) {
    const int error = folder.Unlink(name);
    if (error != 0 && error != ENOENT) {
        LOG(WARNING) << "Cannot delete " << EscapedControls(folder.PathOf(name)) << ": " << std::strerror(error) << ".";
    }
}

// A file or folder name in the folder that nothing has yet.
std::string FreeName(const FolderHandle& folder, const std::string& prefix, const std::string& extension) {
    for (int number = 0;; ++number) {
        const auto name = prefix + std::to_string(number) + extension;
        struct stat status {};
        if (folder.Status(name, status) == ENOENT) {
            return name;
        }
    }
}

} // namespace

void OpenProject::SetAside(Rollback& rollback, const std::string& path, const std::string& directory,
                           const std::function<void()>& found) const {
    ProjectFolders& folders = Folders();
    const auto slash = path.rfind('/');
    FileSystem::WalkStop stop;
    const FolderHandle* holder = folders.Held().Folder(path.substr(0, slash), stop);
    if (holder == nullptr && stop.error == ENOENT) {
        folders.Held().Forget(path.substr(0, slash));
        return;
    }
    const FolderHandle& from = folders.Folder(path.substr(0, slash));
    const std::string name = LastPart(path);
    struct stat status {};
    if (const int error = from.Status(name, status)) {
        if (error == ENOENT) {
            return;
        }
        KOR_THROW("Cannot move " + path + " out of the way: " + std::strerror(error) + ".");
    }
    if (S_ISLNK(status.st_mode)) {
        KOR_THROW(CannotUse(path, {ELOOP, path}));
    }
    if (found) {
        found();
    }
    const FolderHandle& to = folders.MadeFolder(directory);
    const auto aside = In(to, FreeName(to, "Aside-", ""));
    const auto place = In(from, name);
    if (renameat(place.folder, place.name.c_str(), aside.folder, aside.name.c_str()) != 0) {
        const int error = errno;
        if (error != EXDEV) {
            KOR_THROW("Cannot move " + path + " out of the way: " + std::strerror(error) + ".");
        }
        // Across file systems nothing is moved cheaply; what is stale then goes at once.
        DeleteWhatCan(from, name);
        return;
    }
    rollback.Done([aside, place] { RenameFile(aside, place); }, [&to, aside] { DeleteWhatCan(to, aside.name); });
}

void OpenProject::SetAsideMeshResults(Rollback& rollback, ChangeJournal& journal) const {
    // The merge result lies in the temporary directory, which every opening and start-up
    // empties: after a crash it is gone either way, so only the heat map's files are recorded.
    SetAside(rollback, workspace.ProjectMergeDirectory(project.index),
             workspace.TemporaryProjectDirectory(project.index));
    for (const auto& file : HeatMapCacheFiles(workspace.ProjectHeatMapDirectory(project.index))) {
        SetAside(rollback, file, ChangeDirectory(), [&] { journal.Record(file); });
    }
}

// The new mesh is written beside the scan's file, where its texture reference points the same
// way, and exchanged with it in one step; the old one then waits in the change directory.
void OpenProject::ReplaceScanMesh(Rollback& rollback, ChangeJournal& journal, std::int32_t scan,
                                  const Geometry::Mesh& mesh) const {
    ProjectFolders& folders = Folders();
    const FolderHandle& scanFolder = folders.Scan(scan);
    const FolderHandle& changes = folders.Changes();
    const auto filePath = workspace.ScanFilename(project.index, scan);
    const auto writtenPath = workspace.ScanDirectory(project.index, scan) + "/Temp.ply";
    const auto file = In(scanFolder, LastPart(filePath));
    const auto written = In(scanFolder, LastPart(writtenPath));
    const auto spare = In(changes, LastPart(ChangeJournal::SpareFile(ChangeDirectory())));
    journal.Record(filePath);
    journal.Record(writtenPath);
    mesh.Write(scanFolder, written.name, true, true, true, true);
    try {
        journal.Replacing(filePath, writtenPath);
        ExchangeFiles(written, file, spare);
    } catch (...) {
        RemoveLeftover(scanFolder, written.name);
        throw;
    }
    const auto old = In(changes, FreeName(changes, "Replaced-", ".ply"));
    try {
        RenameFile(written, old);
    } catch (...) {
        try {
            ExchangeFiles(written, file, spare);
            RemoveLeftover(scanFolder, written.name);
        } catch (const std::exception& error) {
            LOG(ERROR) << "Cannot put back the mesh of scan " << scan << ", which " << EscapedControls(written.path)
                       << " holds: " << EscapedControls(error.what());
        }
        throw;
    }
    rollback.Done(
        [old, file, spare, &changes] {
            ExchangeFiles(old, file, spare);
            RemoveLeftover(changes, old.name);
        },
        [old, &changes] { RemoveLeftover(changes, old.name); });
}

void OpenProject::SaveProjectWithChange(ChangeJournal& journal) {
    workspace.SaveProject(project, Folders().ProjectFolder(), &journal);
}

void OpenProject::RemoveScansWithChange(Rollback& rollback, const std::vector<std::int32_t>& scans) const {
    if (scans.empty()) {
        return;
    }
    // The scans were made in the Scans folder held now; they go from there, wherever it lies then.
    const auto folder = ProjectFolders::Shared(Folders().MadeScans());
    for (const auto scan : scans) {
        rollback.Done([this, folder, scan] {
            const auto groups = project.ListScans({0}, false);
            if (std::none_of(groups.begin(), groups.end(), [&](const auto& group) { return group.scan == scan; })) {
                const auto directory = workspace.ScanDirectory(project.index, scan);
                Folders().Held().Forget(directory);
                RemoveTree(*folder, LastPart(directory));
            }
        });
    }
}

} // namespace Kor::Sorn
