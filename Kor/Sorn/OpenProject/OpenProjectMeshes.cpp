#include <algorithm>
#include <cerrno>
#include <cstring>

#include <glog/logging.h>

#include "Kor/Core/String.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Geometry/RemovedElements.h"
#include "Kor/Sorn/Descriptors/RemoveVertices.h"
#include "Kor/Sorn/OpenProject/OpenProject.h"
#include "Kor/Sorn/Operations/SmoothFilter.h"
#include "Kor/Sorn/Settings/RemoveVertices.h"
#include "Kor/Sorn/Workspace/HeldMesh.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeJournal.h"
#include "Kor/Sorn/Workspace/Recovery/Rollback.h"
#include "Kor/Sorn/Workspace/Recovery/StopCause.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace Kor::Sorn {

namespace {

// Flags the vertices that the payload names; indexes beyond the mesh are ignored, so the mask
// is sized by the mesh and never by the payload.
std::vector<bool> VertexMask(const std::string& payload, std::size_t vertexCount) {
    std::vector<bool> mask(vertexCount, false);
    for (std::size_t offset = 0; offset + 4 <= payload.size(); offset += 4) {
        std::uint32_t vertex = 0;
        std::memcpy(&vertex, payload.data() + offset, sizeof vertex);
        if (vertex < vertexCount) {
            mask[vertex] = true;
        }
    }
    return mask;
}

bool AnyRemoved(const std::vector<Geometry::RemovedElements>& records) {
    return std::any_of(records.begin(), records.end(), [](const auto& record) { return !record.Empty(); });
}

std::int32_t Count(std::size_t size) {
    return static_cast<std::int32_t>(size);
}

} // namespace

Geometry::Mesh OpenProject::ReadScan(std::int32_t scan) const {
    Geometry::Mesh mesh;
    ReadScan(scan, mesh);
    return mesh;
}

void OpenProject::ReadScan(std::int32_t scan, Geometry::Mesh& mesh) const {
    const std::string directory = workspace.ScanDirectory(project.index, scan);
    const std::string path = workspace.ScanFilename(project.index, scan);
    FileSystem::WalkStop stop;
    const FileSystem::FolderHandle* folder = Folders().Reach(directory, stop);
    if (folder == nullptr) {
        if (stop.error == ELOOP) {
            KOR_THROW(CannotUse(directory, stop));
        }
        // A read by the path would find no file to open there either.
        Geometry::RefuseUnopenedMesh(path, stop.error);
    }
    ReadHeldMesh(*folder, LastPart(path), mesh);
}

void OpenProject::ReadScanPoints(std::int32_t scan, Geometry::PointCloud& cloud) const {
    FileSystem::WalkStop stop;
    const FileSystem::FolderHandle* folder = Folders().Reach(workspace.ScanDirectory(project.index, scan), stop);
    ReadHeldPoints(folder, stop, workspace.ScanFilename(project.index, scan), cloud);
}

// The removed-elements file is brought up to date before each scan file is replaced, so every
// replaced scan is covered by the file that its action owns, whatever fails later. Scans that
// fail are logged and passed over; a failure beyond them, such as a project that cannot be
// saved, takes the whole removal back, so that the failed task leaves the project, its files and
// its history as they were.
void OpenProject::RemoveVertices(WebSocket::Task& task, const Settings::RemoveVertices& request,
                                 const BufferSource& buffers) {
    auto action = std::make_unique<Action>(task, std::nullopt);
    Descriptors::RemoveVertices output;
    output.scans.resize(request.scans.size());
    std::vector<Geometry::RemovedElements> records;
    std::vector<std::int32_t> removedScans;
    SettleLeftChange();
    ProjectFolders& folders = Folders();
    action->folder = folders.SharedChanges();
    const std::string recordsName = "RemovedElements-" + std::to_string(removedElementsCounter);
    const auto recordsFile = TemporaryFile(recordsName);
    bool recordsFileStale = false;
    bool resultsSetAside = false;
    // The record of the change goes before the steps, so that it outlives them when they fail:
    // they are taken back first, and the record then puts back whatever they could not.
    ChangeJournal journal(workspace.ProjectChangeScope(project.index), ChangeDirectory(), folders.Held());
    Rollback rollback;

    for (std::size_t i = 0; i < request.scans.size(); ++i) {
        const std::int32_t scan = request.scans[i];
        try {
            project.FindScan(scan);
            const auto buffer = buffers(static_cast<std::int32_t>(i));
            Geometry::Mesh mesh = ReadScan(scan);
            LOG(INFO) << "Removing " << buffer.data.size() / 4 << " of " << mesh.vertices_.size()
                      << " vertices from scan " << scan;
            auto record = mesh.RemoveVertices(VertexMask(buffer.data, mesh.vertices_.size()));
            const Descriptors::RemoveVertices::Scan counts{scan, Count(mesh.vertices_.size()),
                                                           Count(mesh.triangles_.size())};
            if (mesh.vertices_.empty() || mesh.triangles_.empty()) {
                // The scan's files stay as they are; only its group leaves the project.
                if (!action->snapshot) {
                    action->snapshot = project;
                }
                if (project.RemoveScan(scan)) {
                    removedScans.push_back(scan);
                }
                output.scans[i] = counts;
                continue;
            }
            records.push_back(std::move(record));
            try {
                if (AnyRemoved(records)) {
                    if (!resultsSetAside) {
                        SetAsideMeshResults(rollback, journal);
                        resultsSetAside = true;
                    }
                    action->removedElementsFile = recordsFile;
                    Geometry::WriteRemovedElements(*action->folder, recordsName, records);
                    recordsFileStale = false;
                }
                ReplaceScanMesh(rollback, journal, scan, mesh);
            } catch (...) {
                records.pop_back();
                recordsFileStale = !action->removedElementsFile.empty();
                throw;
            }
            action->scans.emplace_back(scan, "");
            output.scans[i] = counts;
        } catch (const std::exception& error) {
            LOG(ERROR) << "Cannot remove vertices from scan " << scan << " : " << EscapedControls(error.what());
        }
    }

    try {
        if (AnyRemoved(records) && recordsFileStale) {
            Geometry::WriteRemovedElements(*action->folder, recordsName, records);
        }
        // The save comes last, and the change stands once its record is gone.
        if (!removedScans.empty()) {
            SaveProjectWithChange(journal);
        }
        journal.Commit();
    } catch (...) {
        if (action->snapshot) {
            project = std::move(*action->snapshot);
        }
        throw;
    }
    if (!removedScans.empty()) {
        output.groups = project.groups.Descriptor();
    }
    rollback.Commit();
    if (AnyRemoved(records)) {
        ++removedElementsCounter;
        actions.Push(std::move(action));
    } else {
        // Nothing to put back in any file: only a removed scan group can need undoing.
        action->scans.clear();
        action->removedElementsFile.clear();
        if (action->snapshot) {
            actions.Push(std::move(action));
        }
    }
    // Peers read a request without scans as an empty object, never as null.
    json answer = output;
    task.SetOutput(answer.is_null() ? json::object() : answer);
}

// Every scan is smoothed into its undo file before any scan file changes; the exchanges then
// follow, and a failing one exchanges back those before it.
void OpenProject::Smooth(WebSocket::Task& task, const Settings::Smooth& request, const Progress& progress) {
    const auto scans = project.ListScans(request.selection.value_or(Settings::ScanSelection{}));
    if (scans.empty()) {
        KOR_THROW("No scans selected for smoothing.");
    }
    SettleLeftChange();
    ProjectFolders& folders = Folders();
    const auto filter = MakeSmoothFilter(request.taubin);
    // The action owns each undo file from the moment it is written, so a failure deletes them,
    // unless a change left to put back needs them.
    auto action = std::make_unique<Action>(task, std::nullopt);
    action->folder = folders.SharedChanges();
    std::int32_t next = undoScanCounter;
    std::vector<std::int32_t> smoothed;
    for (std::size_t i = 0; i < scans.size(); ++i) {
        const auto& group = scans[i];
        progress("Smoothing " + group.name, static_cast<std::int32_t>(i), static_cast<std::int32_t>(scans.size()));
        Geometry::Mesh mesh = ReadScan(group.scan);
        const std::string name = "UndoScan-" + std::to_string(next) + ".ply";
        const auto path = TemporaryFile(name);
        mesh.FilterSmoothTaubin(filter.iterations, filter.lambda, filter.mu)
            .Write(*action->folder, name, true, true, true, true);
        action->scans.emplace_back(group.scan, path);
        smoothed.push_back(group.scan);
        ++next;
    }
    const auto scope = workspace.ProjectChangeScope(project.index);
    const auto exchanges = ChangeJournal::ExchangesFolder(ChangeDirectory(), std::to_string(undoScanCounter));
    if (ChangeJournal::NameExchanges(scope, exchanges, UndoCopyPairs(*action), folders.Held())) {
        action->exchanges = exchanges;
    }
    try {
        ChangeJournal journal(scope, ChangeDirectory(), folders.Held());
        Rollback rollback;
        // A merge of the unsmoothed scans would otherwise be taken for a merge of these.
        SetAsideMeshResults(rollback, journal);
        ExchangeScanFiles(*action, rollback, journal);
        journal.Commit();
        rollback.Commit();
    } catch (...) {
        // The exchanges are taken back and the record put back by now, as far as they could be:
        // an exchanged undo copy holds a scan as it was, which the record left may still need.
        KeepFilesForLeftChange(*action);
        throw;
    }
    undoScanCounter = next;
    actions.Push(std::move(action));
    task.SetOutput(smoothed);
}

std::vector<Descriptors::ProjectAction::Scan>
OpenProject::StepRemovedElements(const Action& action, bool undo, Rollback& rollback, ChangeJournal& journal) {
    std::vector<Geometry::RemovedElements> removedElements;
    Geometry::ReadRemovedElements(Folders().Changes(), LastPart(action.removedElementsFile), removedElements);
    KOR_ASSERT(removedElements.size() == action.scans.size());
    std::vector<Descriptors::ProjectAction::Scan> counts(action.scans.size());
    // A scan listed twice was cut again after its first cut, so undo runs last to first.
    for (const std::size_t i : Positions(action.scans.size(), undo)) {
        const std::int32_t scan = action.scans[i].first;
        Geometry::Mesh mesh = ReadScan(scan);
        if (undo) {
            mesh.InsertVertices(removedElements[i]);
        } else {
            mesh.RemoveVertices(removedElements[i]);
        }
        ReplaceScanMesh(rollback, journal, scan, mesh);
        counts[i] = {scan, Count(mesh.vertices_.size()), Count(mesh.triangles_.size())};
    }
    return counts;
}

} // namespace Kor::Sorn
