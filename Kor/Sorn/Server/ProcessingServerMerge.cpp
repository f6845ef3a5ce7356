#include <string>
#include <vector>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Kor/Sorn/Operations/ProgressTask.h"
#include "Kor/Sorn/Server/ProcessingServer.h"
#include "Kor/Sorn/Settings/Merge.h"

namespace Kor::Sorn {

// One progress record runs across all steps, so that a client sees a single count for the
// whole merge; each step reports under its own name, and the names reported earlier stay in
// the progress task beside it.
void ProcessingServer::Merge(Connection& connection, Task& task, const TaskInput::Request<Settings::Merge>& request,
                             Sorn::OpenProject& open) {
    const auto& project = open.project;
    Sorn::Merge merge(_workspace, project.index);
    merge.maximumAtlasSize = _maximumMergeAtlasSize;

    std::vector<Sorn::Merge::Scan> scans;
    if (request.selection) {
        scans = Sorn::Merge::SelectedScans(*request.selection, project, _workspace);
        if (scans.empty()) {
            KOR_THROW("The scan selection contains no scans to merge.");
        }
    }
    auto progressTask = ProgressTask(task);
    const bool texturize = request.texturize.value_or(false);

    // The totals also discard the results that this request makes stale, so they are asked
    // in step order and only for the steps that run.
    WebSocket::Progress progress;
    if (request.selection) {
        progress.total += merge.CombineProgressTotal(scans);
    }
    if (request.remesh) {
        progress.total += merge.RemeshProgressTotal(request.remesh->quality.value_or(Settings::Merge::Medium));
    }
    if (request.simplify) {
        progress.total += merge.SimplifyProgressTotal(*request.simplify);
    }
    if (texturize) {
        progress.total += merge.TexturizeProgressTotal();
    }

    std::string name;
    const auto textRelay = [&](const std::string& text) {
        CheckForCancel();
        progress.step = text;
        ++progress.current;
        SendProgress(connection, progressTask, name, progress);
    };
    // The merge's own steps report -1 for both counts and only move the count on; the
    // field-aligned remesher reports real counts, which replace it.
    const auto countingRelay = [&](const std::string& text, std::int32_t current, std::int32_t total) {
        CheckForCancel();
        progress.step = text;
        if (current < 0 || total < 0) {
            ++progress.current;
        } else {
            progress.current = current + 1;
            progress.total = total;
        }
        SendProgress(connection, progressTask, name, progress);
    };

    if (request.selection) {
        name = "Combine scans";
        merge.Combine(scans, textRelay);
    }
    if (request.remesh) {
        name = "Remesh";
        merge.Remesh(*request.remesh, countingRelay);
    }
    if (request.simplify) {
        name = "Simplify";
        merge.Simplify(*request.simplify, countingRelay);
    }
    if (texturize) {
        name = "Texturize";
        merge.Texturize(textRelay);
    }
    task.SetOutput(merge.Descriptor());
}

} // namespace Kor::Sorn
