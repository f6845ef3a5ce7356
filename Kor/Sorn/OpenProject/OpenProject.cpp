#include "Kor/Sorn/OpenProject/OpenProject.h"

#include <glog/logging.h>

#include "Kor/Core/Rotation.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/Descriptors/Project.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeJournal.h"
#include "Kor/Sorn/Workspace/Recovery/Rollback.h"
#include "Kor/Sorn/Workspace/RequestLimits.h"

namespace Kor::Sorn {

OpenProject::OpenProject(Workspace& workspace, std::uint64_t maximum) : workspace(workspace), actions(maximum) {}

OpenProject::OpenProject(const std::string& name, Workspace& workspace, std::uint64_t maximum)
    : OpenProject(workspace, maximum) {
    New(name);
}

OpenProject::OpenProject(std::int32_t index, Workspace& workspace, std::uint64_t maximum)
    : OpenProject(workspace, maximum) {
    Open(index);
}

OpenProject::~OpenProject() {
    try {
        Close();
    } catch (const std::exception& error) {
        LOG(ERROR) << "OpenProject destructor exception: " << EscapedControls(error.what());
    }
}

void OpenProject::New(const std::string& name) {
    Close();
    project = workspace.NewProject(name);
    Folders().ProjectFolder();
}

void OpenProject::Open(std::int32_t index) {
    if (index == project.index) {
        return;
    }
    Close();
    project = workspace.RecoveredProject(index);
    // The project's folders are held from here on; a link in their place now refuses the opening.
    ProjectFolders& folders = Folders();
    if (workspace.RepairProject(project, folders.MadeScans())) {
        workspace.SaveProject(project, folders.ProjectFolder(), nullptr);
    }
    DeleteTemporaryDirectory();
}

void OpenProject::Close() {
    ClearHistory();
    removedElementsCounter = 0;
    undoScanCounter = 0;
    // However the closing ends, the project's folders are let go of with it.
    struct LetGo {
        std::unique_ptr<ProjectFolders>& folders;
        ~LetGo() { folders.reset(); }
    } letGo{m_folders};
    if (project.index < 1) {
        return;
    }
    // A project removed from the workspace leaves nothing to repair or save.
    if (Folders().ProjectRemoved()) {
        LOG(INFO) << "Project-" << project.index << " is no longer in the workspace: closing it saves nothing.";
        DeleteTemporaryDirectory();
        return;
    }
    // The files of a change that still cannot be put back are kept for the next start-up,
    // as they are: a repair would drop scans whose files are away for the moment, and a save
    // would hide the project file that the record knows the folder by.
    try {
        SettleLeftChange();
    } catch (const std::exception& error) {
        LOG(ERROR) << "Closing project " << project.index
                   << " with a change that cannot be put back: " << EscapedControls(error.what());
        return;
    }
    // Repaired and saved in the folder held since the opening, wherever it lies by now: a link
    // put in its place leads neither step anywhere.
    ProjectFolders& folders = Folders();
    workspace.RepairProject(project, folders.MadeScans());
    workspace.SaveProject(project, folders.ProjectFolder(), nullptr);
    DeleteTemporaryDirectory();
}

ProjectFolders& OpenProject::Folders() const {
    if (!m_folders || m_folders->ProjectIndex() != project.index) {
        m_folders = std::make_unique<ProjectFolders>(workspace, project.index, ChangeDirectory());
    }
    return *m_folders;
}

const FileSystem::FolderHandle& OpenProject::ScanFolder(std::int32_t scan) const {
    return Folders().Scan(scan);
}

void OpenProject::DeleteTemporaryDirectory() const {
    ProjectFolders& folders = Folders();
    const auto temporary = workspace.TemporaryProjectDirectory(project.index);
    folders.DeleteFolder(temporary);
    const auto changes = ChangeDirectory();
    if (changes != temporary) {
        folders.DeleteFolder(changes);
    }
}

const std::string& OpenProject::ChangeDirectory() const {
    if (m_changeDirectory.second.empty() || m_changeDirectory.first != project.index) {
        m_changeDirectory = {project.index, workspace.ProjectChangeDirectory(project.index)};
    }
    return m_changeDirectory.second;
}

void OpenProject::SettleLeftChange() const {
    // Only a failure whose steps could not be taken back leaves a record while the project is
    // open; opening it put back any that an earlier run left.
    if (ChangeJournal::LeftBehind(ChangeDirectory())) {
        // Put back in the folders that the change acted in. A record that finds another folder in
        // its owner's place sets its directory aside: the change directory is looked for again.
        ProjectFolders& folders = Folders();
        workspace.PutBackChange(project.index, folders.Held());
        folders.ForgetChanges();
        folders.Held().Forget(workspace.TemporaryProjectDirectory(project.index));
    }
}

void OpenProject::ClearHistory() {
    for (std::size_t i = 0; i < actions.UndoSize(); ++i) {
        KeepFilesForLeftChange(*actions.UndoItem(i));
    }
    for (std::size_t i = 0; i < actions.RedoSize(); ++i) {
        KeepFilesForLeftChange(*actions.RedoItem(i));
    }
    actions.Clear();
}

void OpenProject::KeepFilesForLeftChange(Action& action) const {
    if (project.index > 0 && ChangeJournal::LeftBehind(ChangeDirectory())) {
        action.KeepFiles();
    }
}

std::string OpenProject::TemporaryFile(const std::string& name) const {
    return ChangeDirectory() + "/" + name;
}

void OpenProject::AnswerRootGroup(WebSocket::Task& task) const { task.SetOutput(project.groups.Descriptor()); }

void OpenProject::Record(std::unique_ptr<Action> action) {
    try {
        SettleLeftChange();
        workspace.SaveProject(project, Folders().ProjectFolder(), nullptr);
    } catch (...) {
        if (action->snapshot) {
            project = *action->snapshot;
        }
        throw;
    }
    actions.Push(std::move(action));
}

void OpenProject::Edit(WebSocket::Task& task, const std::function<bool()>& change) {
    auto action = Action::Create(task, project);
    bool changed = false;
    try {
        changed = change();
    } catch (...) {
        project = *action->snapshot;
        throw;
    }
    if (changed) {
        Record(std::move(action));
    }
    AnswerRootGroup(task);
}

bool SetProject(Project& project, const Settings::Project& request) {
    if (!request.name) {
        return false;
    }
    CheckName(*request.name, "project");
    LOG(INFO) << "Project-" << project.index << " set name: " << EscapedControls(*request.name);
    project.name = *request.name;
    return true;
}

void OpenProject::Set(WebSocket::Task& task, const Settings::Project& request) {
    const std::string name = project.name;
    if (SetProject(project, request)) {
        try {
            SettleLeftChange();
            workspace.SaveProject(project, Folders().ProjectFolder(), nullptr);
        } catch (...) {
            // A name that is not stored is no rename: the project keeps answering with its old one.
            project.name = name;
            throw;
        }
    }
    task.SetOutput(project.Descriptor());
}

void OpenProject::NewScan(WebSocket::Task& task, const std::vector<ScanDescriptor>& scans, std::int32_t parent) {
    for (const auto& scan : scans) {
        CheckName(scan.name, "scan");
    }
    // The scans were processed into the project for this task alone: a task that fails leaves
    // no directory of them behind.
    Rollback created;
    std::vector<std::int32_t> indexes;
    for (const auto& scan : scans) {
        indexes.push_back(scan.index);
    }
    RemoveScansWithChange(created, indexes);
    Edit(task, [&] {
        if (scans.empty()) {
            return false;
        }
        std::int32_t scanParent = parent;
        if (scans.size() > 1) {
            scanParent = project.NewGroup(parent, project.NewName("Turntable Group "), true, false, {}).index;
        }
        for (const auto& scan : scans) {
            auto& group = project.NewScan(scanParent, scan.index, scan.name, true, false, {});
            group.rotation = RotationVector(scan.rotation);
            group.translation = scan.translation;
        }
        return true;
    });
    created.Commit();
}

} // namespace Kor::Sorn
