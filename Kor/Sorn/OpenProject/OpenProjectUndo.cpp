#include <algorithm>

#include <glog/logging.h>

#include "Kor/Sorn/OpenProject/OpenProject.h"
#include "Kor/Sorn/Workspace/Rollback.h"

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

void OpenProject::ExchangeScanFiles(const std::vector<std::pair<std::int32_t, std::string>>& scans,
                                    std::vector<std::size_t>* stuck) {
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < scans.size(); ++i) {
        if (!scans[i].second.empty()) {
            order.push_back(i);
        }
    }
    const auto exchange = [&](std::size_t i) {
        SwapFiles(workspace.ScanFilename(project.index, scans[i].first), scans[i].second);
    };
    RunWithRollback(order, exchange, exchange, stuck);
}

std::vector<Descriptors::ProjectAction::Scan> OpenProject::StepScanFiles(Action& action, bool undo) {
    if (!action.removedElementsFile.empty()) {
        return StepRemovedElements(action, undo);
    }
    ExchangeScanFiles(action.scans);
    std::vector<Descriptors::ProjectAction::Scan> counts;
    for (const auto& scan : action.scans) {
        if (!scan.second.empty()) {
            counts.push_back({scan.first, 0, 0});
        }
    }
    return counts;
}

// The file work of a step comes before the exchange of the snapshot and the move of the action,
// so a step that fails leaves the project, its files and the lists as they were before it.
void OpenProject::Step(WebSocket::Task& task, std::int64_t requested, bool undo) {
    const auto available = static_cast<std::int64_t>(undo ? actions.UndoSize() : actions.RedoSize());
    const std::int64_t steps = std::min(requested, available);
    json answer = json::array();
    bool projectChanged = false;
    bool meshesChanged = false;
    try {
        for (std::int64_t step = 0; step < steps; ++step) {
            Action& action = undo ? *actions.UndoItem(0) : *actions.RedoItem(0);
            LOG(INFO) << (undo ? "Undo: " : "Redo: ") << action.request.dump();
            Descriptors::ProjectAction entry;
            entry.task = action.request.dump();
            if (HasFileWork(action)) {
                if (!meshesChanged) {
                    // A merge of the scans as they were must not be reused once any of them changes.
                    DeleteMergeDirectory();
                    DeleteHeatMapCache();
                    meshesChanged = true;
                }
                entry.scans = StepScanFiles(action, undo);
            }
            if (action.snapshot) {
                entry.project = action.snapshot->Descriptor();
                std::swap(project, *action.snapshot);
                projectChanged = true;
            }
            if (undo) {
                actions.Undo();
            } else {
                actions.Redo();
            }
            answer.push_back(json(entry));
        }
    } catch (...) {
        // Keep the project file in step with the steps that were completed.
        if (projectChanged) {
            try {
                workspace.SaveProject(project);
            } catch (const std::exception& error) {
                LOG(ERROR) << "Cannot save the project after a failed " << (undo ? "undo" : "redo") << ": "
                           << error.what();
            }
        }
        throw;
    }
    if (projectChanged) {
        workspace.SaveProject(project);
    }
    task.SetOutput(answer);
}

} // namespace Kor::Sorn
