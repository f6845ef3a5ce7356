#include <algorithm>
#include <optional>

#include <glog/logging.h>

#include "Kor/Sorn/OpenProject/OpenProject.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeJournal.h"
#include "Kor/Sorn/Workspace/Recovery/FileExchange.h"
#include "Kor/Sorn/Workspace/Recovery/Rollback.h"

namespace Kor::Sorn {

namespace {

// Entries of a vertex removal that emptied a scan carry no undo file: only the snapshot brings
// such a scan back, so they need no file work.
bool HasFileWork(const OpenProject::Action& action) {
    if (!action.removedElementsFile.empty()) {
        return !action.scans.empty();
    }
    return std::any_of(action.scans.begin(), action.scans.end(),
                       [](const auto& scan) { return !scan.second.empty(); });
}

} // namespace

void OpenProject::Undo(WebSocket::Task& task, const std::optional<Settings::ActionCount>& count) {
    Step(task, count ? count->value : 1, true);
}

void OpenProject::Redo(WebSocket::Task& task, const std::optional<Settings::ActionCount>& count) {
    Step(task, count ? count->value : 1, false);
}

std::vector<std::pair<std::string, std::string>> OpenProject::UndoCopyPairs(const Action& action) const {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& [scan, copy] : action.scans) {
        if (!copy.empty()) {
            pairs.emplace_back(workspace.ScanFilename(project.index, scan), copy);
        }
    }
    return pairs;
}

std::vector<Descriptors::ProjectAction::Scan> OpenProject::ExchangeScanFiles(const Action& action, Rollback& rollback,
                                                                             ChangeJournal& journal) {
    ProjectFolders& folders = Folders();
    const FileSystem::FolderHandle& changes = folders.Changes();
    const auto spare = In(changes, LastPart(ChangeJournal::SpareFile(ChangeDirectory())));
    const auto pairs = UndoCopyPairs(action);
    std::vector<Descriptors::ProjectAction::Scan> counts;
    for (const auto& [scan, copy] : action.scans) {
        if (!copy.empty()) {
            counts.push_back({scan, 0, 0});
        }
    }
    // The undo copies lie in the change directory, which a start-up empties: the record keeps
    // the scans' files, and a failure that the steps cannot take back drops the history.
    journal.RecordExchanges(action.exchanges, pairs);
    for (const auto& [scan, copy] : action.scans) {
        if (copy.empty()) {
            continue;
        }
        const auto file = In(folders.Scan(scan), LastPart(workspace.ScanFilename(project.index, scan)));
        const auto held = In(changes, LastPart(copy));
        ExchangeFiles(file, held, spare);
        rollback.Done([file, held, spare] { ExchangeFiles(file, held, spare); });
    }
    return counts;
}

std::vector<Descriptors::ProjectAction::Scan> OpenProject::StepScanFiles(Action& action, bool undo, Rollback& rollback,
                                                                         ChangeJournal& journal) {
    if (!action.removedElementsFile.empty()) {
        return StepRemovedElements(action, undo, rollback, journal);
    }
    return ExchangeScanFiles(action, rollback, journal);
}

// Every change of a step is recorded as it is made, the files, the exchange of the snapshot and
// the move of the action, and the project is saved once at the end. A step or a save that fails
// takes back every step of the task, latest first, so that a failed undo or redo leaves the
// project, its files and both lists as they were; the files need renames only for that.
std::vector<Descriptors::ProjectAction> OpenProject::StepActions(std::int64_t steps, bool undo,
                                                                 std::optional<ChangeJournal>& journal, bool& stuck) {
    std::vector<Descriptors::ProjectAction> entries;
    Rollback rollback(&stuck);
    bool projectChanged = false;
    for (std::int64_t step = 0; step < steps; ++step) {
        Action& action = undo ? *actions.UndoItem(0) : *actions.RedoItem(0);
        LOG(INFO) << (undo ? "Undo: " : "Redo: ") << action.request.dump();
        Descriptors::ProjectAction entry;
        entry.task = action.request.dump();
        if (HasFileWork(action)) {
            if (!journal) {
                Folders().Changes();
                journal.emplace(workspace.ProjectChangeScope(project.index), ChangeDirectory(), Folders().Held());
                // A merge of the scans as they were must not be taken for one of the changed scans.
                SetAsideMeshResults(rollback, *journal);
            }
            entry.scans = StepScanFiles(action, undo, rollback, *journal);
        }
        if (action.snapshot) {
            entry.project = action.snapshot->Descriptor();
            std::swap(project, *action.snapshot);
            rollback.Done([this, snapshot = &*action.snapshot] { std::swap(project, *snapshot); });
            projectChanged = true;
        }
        if (undo) {
            actions.Undo();
            rollback.Done([this] { actions.Redo(); });
        } else {
            actions.Redo();
            rollback.Done([this] { actions.Undo(); });
        }
        entries.push_back(std::move(entry));
    }
    if (journal) {
        if (projectChanged) {
            SaveProjectWithChange(*journal);
        }
        journal->Commit();
    } else if (projectChanged) {
        workspace.SaveProject(project, Folders().ProjectFolder(), nullptr);
    }
    rollback.Commit();
    return entries;
}

void OpenProject::Step(WebSocket::Task& task, std::int64_t requested, bool undo) {
    const auto available = static_cast<std::int64_t>(undo ? actions.UndoSize() : actions.RedoSize());
    SettleLeftChange();
    // Made at the first step that changes files; it outlives the steps' own taking back, and
    // puts back whatever they could not.
    std::optional<ChangeJournal> journal;
    bool stuck = false;
    std::vector<Descriptors::ProjectAction> entries;
    try {
        entries = StepActions(std::min(requested, available), undo, journal, stuck);
    } catch (...) {
        // An exchange that could not be taken back leaves an undo copy that the record does not
        // hold: the record puts the scan back, and the history that names the copy goes.
        journal.reset();
        if (stuck) {
            LOG(ERROR) << "The undo files of project " << project.index
                       << " may no longer match its history, which is cleared.";
            ClearHistory();
        }
        throw;
    }
    json answer = json::array();
    for (const auto& entry : entries) {
        answer.push_back(json(entry));
    }
    task.SetOutput(answer);
}

} // namespace Kor::Sorn
