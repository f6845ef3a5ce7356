#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/OpenProject/OpenProject.h"
#include "Kor/Sorn/Operations/HeatMap.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeJournal.h"
#include "Kor/Sorn/Workspace/Recovery/FileExchange.h"
#include "Kor/Sorn/Workspace/Recovery/Rollback.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

// Deletes a file that only the change needed; one left behind goes with the temporary directory.
void RemoveLeftover(const std::string& path) {
    std::error_code error;
    fs::remove(path, error);
    if (error) {
        LOG(WARNING) << "Cannot delete " << path << ": " << error.message() << ".";
    }
}

// A file or folder name in the directory that nothing has yet.
std::string FreeName(const std::string& directory, const std::string& prefix, const std::string& extension) {
    for (int number = 0;; ++number) {
        const auto path = directory + "/" + prefix + std::to_string(number) + extension;
        if (!PathExists(path)) {
            return path;
        }
    }
}

} // namespace

void OpenProject::SetAside(Rollback& rollback, const std::string& path, const std::string& directory) const {
    workspace.RequireNoLink(path);
    if (!PathExists(path)) {
        return;
    }
    workspace.RequireNoLink(directory);
    CreateDirectory(directory);
    const auto aside = FreeName(directory, "Aside-", "");
    if (std::rename(path.c_str(), aside.c_str()) != 0) {
        const int error = errno;
        if (error != EXDEV) {
            KOR_THROW("Cannot move " + path + " out of the way: " + std::strerror(error) + ".");
        }
        // Across file systems nothing is moved cheaply; what is stale then goes at once.
        workspace.RemovePath(path);
        return;
    }
    rollback.Done([aside, path] { RenameFile(aside, path); }, [this, aside] { workspace.RemovePath(aside); });
}

void OpenProject::SetAsideMeshResults(Rollback& rollback, ChangeJournal& journal) const {
    // The merge result lies in the temporary directory, which every opening and start-up
    // empties: after a crash it is gone either way, so only the heat map's files are recorded.
    SetAside(rollback, workspace.ProjectMergeDirectory(project.index),
             workspace.TemporaryProjectDirectory(project.index));
    for (const auto& file : HeatMapCacheFiles(workspace.ProjectHeatMapDirectory(project.index))) {
        if (PathExists(file)) {
            journal.Record(file);
            SetAside(rollback, file, ChangeDirectory());
        }
    }
}

// The new mesh is written beside the scan's file, where its texture reference points the same
// way, and exchanged with it in one step; the old one then waits in the change directory.
void OpenProject::ReplaceScanMesh(Rollback& rollback, ChangeJournal& journal, std::int32_t scan,
                                  const Geometry::Mesh& mesh) const {
    const auto file = workspace.ScanFilename(project.index, scan);
    const auto written = workspace.ScanDirectory(project.index, scan) + "/Temp.ply";
    const auto spare = ChangeJournal::SpareFile(ChangeDirectory());
    journal.Record(file);
    journal.Record(written);
    mesh.Write(written, true, true, true, true);
    try {
        journal.Replacing(file, written);
        ExchangeFiles(written, file, spare);
    } catch (...) {
        RemoveLeftover(written);
        throw;
    }
    const auto old = FreeName(ChangeDirectory(), "Replaced-", ".ply");
    try {
        RenameFile(written, old);
    } catch (...) {
        try {
            ExchangeFiles(written, file, spare);
            RemoveLeftover(written);
        } catch (const std::exception& error) {
            LOG(ERROR) << "Cannot put back the mesh of scan " << scan << ", which " << written
                       << " holds: " << error.what();
        }
        throw;
    }
    rollback.Done(
        [old, file, spare] {
            ExchangeFiles(old, file, spare);
            RemoveLeftover(old);
        },
        [old] { RemoveLeftover(old); });
}

void OpenProject::SaveProjectWithChange(ChangeJournal& journal) {
    workspace.SaveProject(project, journal);
}

void OpenProject::RemoveScansWithChange(Rollback& rollback, const std::vector<std::int32_t>& scans) const {
    for (const auto scan : scans) {
        rollback.Done([this, scan] {
            const auto groups = project.ListScans({0}, false);
            if (std::none_of(groups.begin(), groups.end(), [&](const auto& group) { return group.scan == scan; })) {
                workspace.RemovePath(workspace.ScanDirectory(project.index, scan));
            }
        });
    }
}

} // namespace Kor::Sorn
