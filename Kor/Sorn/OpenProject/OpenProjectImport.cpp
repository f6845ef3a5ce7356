#include <cerrno>
#include <cmath>
#include <memory>
#include <system_error>
#include <utility>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/Rotation.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/OpenProject/OpenProject.h"
#include "Kor/Sorn/Operations/Import.h"
#include "Kor/Sorn/Settings/Import.h"
#include "Kor/Sorn/Workspace/Recovery/Rollback.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"
#include "Kor/Sorn/Workspace/RequestLimits.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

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

// The upload and the importer's work directory in the project's temporary folder held open,
// deleted from there on every way out of the handler. The importer reaches them through the
// folder's descriptor, which a link swapped in at the folder's own path does not turn aside.
class ImportFiles {
public:
    explicit ImportFiles(const FileSystem::FolderHandle& temporary) : folder(ProjectFolders::Shared(temporary)) {}
    ~ImportFiles() {
        try {
            Remove();
        } catch (const std::exception& error) {
            LOG(ERROR) << "Cannot delete the files of an import: " << EscapedControls(error.what());
        }
    }
    ImportFiles(const ImportFiles&) = delete;
    ImportFiles& operator=(const ImportFiles&) = delete;

    // The upload stays open from its making on, and is read by that descriptor alone: whatever is
    // put at its name once it is written is never read.
    UniqueDescriptor Write(const std::string& data) const {
        FileSystem::AtomicFile upload(*folder, fileName);
        upload.Write(data);
        UniqueDescriptor held = upload.Hold();
        upload.Commit();
        return held;
    }

    static inline const std::string fileName = "Import.bin";
    static inline const std::string workName = "Import";
    const std::shared_ptr<const FileSystem::FolderHandle> folder;

private:
    void Remove() const {
        const int error = folder->Unlink(fileName);
        RemoveTree(*folder, workName);
        if (error != 0 && error != ENOENT) {
            FileSystem::ThrowStepError("remove", folder->PathOf(fileName),
                                       std::error_code(error, std::generic_category()));
        }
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
    ProjectFolders& folders = Folders();
    const ImportFiles files(folders.MadeFolder(workspace.TemporaryProjectDirectory(project.index)));
    const auto scans = ProjectFolders::Shared(folders.MadeScans());
    // The upload and the meshes made from it land in the project's folders, whatever file system
    // "/" is: the space is asked of the folder held, where the upload is written.
    const std::uint64_t size = buffer.data.size();
    if (AvailableSpace(*files.folder) / 2 < size) {
        KOR_THROW("Cannot import scans.  There is not enough space available on the filesystem.");
    }
    UniqueDescriptor upload = files.Write(buffer.data);
    buffer = WebSocket::Buffer{};

    const std::int32_t firstScan = folders.NextScan();
    const std::string name = request.name && !request.name->empty() ? *request.name : project.NewName("Import ");
    const auto result = Sorn::Import(*files.folder, ImportFiles::fileName, std::move(upload), ImportFiles::workName,
                                     *scans, firstScan, name, scale, request.center.value_or(true), progress);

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
