#include <cmath>
#include <filesystem>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/Rotation.h"
#include "Kor/Sorn/OpenProject/OpenProject.h"
#include "Kor/Sorn/Operations/Import.h"
#include "Kor/Sorn/Settings/Import.h"
#include "Kor/Sorn/Workspace/RequestLimits.h"
#include "Kor/Sorn/Workspace/Recovery/Rollback.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

double UnitScale(Settings::Import::Unit unit) {
    switch (unit) {
    case Settings::Import::Centimeter:
        return 10;
    case Settings::Import::Meter:
        return 1000;
    case Settings::Import::Inch:
        return 25.4;
    case Settings::Import::Foot:
        return 304.8;
    default:
        return 1;
    }
}

double Scale(const Settings::Import& request) {
    const double scale = request.scale ? *request.scale : request.unit ? UnitScale(*request.unit) : 1.0;
    if (!std::isfinite(scale) || scale <= 0) {
        KOR_THROW("Cannot import scans.  The scale must be a positive number.");
    }
    return scale;
}

// Deletes the upload and the importer's work directory on every way out of the handler.
class ImportFiles {
public:
    ImportFiles(const Workspace& workspace, std::int32_t project)
        : workspace(workspace), file(workspace.TemporaryProjectDirectory(project) + "/Import.bin"),
          workDirectory(workspace.TemporaryProjectDirectory(project) + "/Import") {}
    ~ImportFiles() {
        try {
            Remove();
        } catch (const std::exception& error) {
            LOG(ERROR) << "Cannot delete the files of an import: " << error.what();
        }
    }
    ImportFiles(const ImportFiles&) = delete;
    ImportFiles& operator=(const ImportFiles&) = delete;

    const Workspace& workspace;
    const std::string file;
    const std::string workDirectory;

private:
    void Remove() const {
        workspace.RemovePath(workDirectory);
        fs::remove(file);
    }
};

} // namespace

void OpenProject::Import(WebSocket::Task& task, WebSocket::Buffer& buffer, const Progress& progress) {
    Import(task, task.InputOr(Settings::Import{}), buffer, progress);
}

void OpenProject::Import(WebSocket::Task& task, const Settings::Import& request, WebSocket::Buffer& buffer,
                         const Progress& progress) {
    if (request.name && !request.name->empty()) {
        CheckName(*request.name, "group");
    }
    const double scale = Scale(request);
    workspace.RequireNoLink(workspace.TemporaryProjectDirectory(project.index));
    const auto scansDirectory = workspace.ScansDirectory(project.index);
    workspace.RequireNoLink(scansDirectory);
    const ImportFiles files(workspace, project.index);
    // The upload and the meshes made from it land in the workspace, whatever file system "/" is.
    const std::uint64_t size = buffer.data.size();
    if (fs::space(workspace.WorkspaceDirectory()).available / 2 < size) {
        KOR_THROW("Cannot import scans.  There is not enough space available on the filesystem.");
    }
    WriteBinary(files.file, buffer.data);
    buffer = WebSocket::Buffer{};

    CreateDirectory(scansDirectory);
    const std::int32_t firstScan = 1 + MaximumDirectoryIndex(scansDirectory, Workspace::ScanPrefix(), 0);
    const std::string name = request.name && !request.name->empty() ? *request.name : project.NewName("Import ");
    const auto result = Sorn::Import(files.file, files.workDirectory, scansDirectory, firstScan, name, scale,
                                     request.center.value_or(true), progress);

    if (!result.groups.empty()) {
        // The scans were made for this import alone: an import that cannot be recorded leaves
        // none of them behind.
        Rollback imported;
        std::vector<std::int32_t> scans;
        for (const auto& group : result.groups) {
            for (const auto& scan : group.scans) {
                scans.push_back(scan.index);
            }
        }
        RemoveScansWithChange(imported, scans);
        auto action = Action::Create(task, project);
        try {
            std::int32_t parent = 0;
            if (request.groupIndex && *request.groupIndex != 0) {
                try {
                    parent = project.FindGroup(*request.groupIndex).IsScan() ? 0 : *request.groupIndex;
                } catch (const std::exception&) {
                    parent = 0;
                }
            }
            for (const auto& group : result.groups) {
                if (group.scans.empty()) {
                    continue;
                }
                const std::int32_t scanParent =
                    group.scans.size() > 1 ? project.NewGroup(parent, group.name, true, false, {}).index : parent;
                for (const auto& scan : group.scans) {
                    auto& added = project.NewScan(scanParent, scan.index, scan.name, true, false,
                                                  Project::Group::RandomColor());
                    added.rotation = RotationVector(scan.rotation);
                    added.translation = scan.translation;
                }
            }
        } catch (...) {
            project = *action->snapshot;
            throw;
        }
        Record(std::move(action));
        imported.Commit();
    }
    Descriptors::Import output;
    output.imported = result.imported;
    output.ignored = result.ignored;
    output.groups = project.groups.Descriptor();
    task.SetOutput(output);
}

} // namespace Kor::Sorn
