/*
 * Keeps what one change needs to be undone and lists the recorded requests for the client. An
 * action starts with its request and snapshot; the fields that name files are filled in by the
 * code that makes the change, and the action owns those files from then on. When it goes it
 * deletes them, unless KeepFiles has emptied the fields first.
 */
#include <algorithm>
#include <filesystem>
#include <limits>

#include <glog/logging.h>

#include "Kor/Core/String.h"
#include "Kor/Sorn/Descriptors/ProjectActions.h"
#include "Kor/Sorn/OpenProject/OpenProject.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeJournal.h"
#include "Kor/Sorn/Workspace/Recovery/FileExchange.h"
#include "Kor/Sorn/Workspace/Recovery/TreeDeletion.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

// Throws when the task lacks "Index" or "Type", so no action is made without them.
json CopyRequest(const WebSocket::Task& task) {
    json request = json::object();
    request["Index"] = task.at("Index");
    request["Type"] = task.at("Type");
    if (task.contains("Input")) {
        request["Input"] = task["Input"];
    }
    return request;
}

// The compact texts of the requests of the first count actions of one list.
template <typename Item>
std::vector<std::string> RequestTexts(std::size_t size, std::size_t count, const Item& item) {
    std::vector<std::string> texts;
    // With 5 actions and a count of 2, positions 0 and 1 are listed; a count above the size lists
    // the whole history.
    for (std::size_t position = 0; position < std::min(size, count); ++position) {
        texts.push_back(item(position).request.dump());
    }
    return texts;
}

} // namespace

OpenProject::Action::Action(const WebSocket::Task& task, std::optional<Project> snapshot)
    : request(CopyRequest(task)), snapshot(std::move(snapshot)) {}

std::unique_ptr<OpenProject::Action> OpenProject::Action::Create(const WebSocket::Task& task, const Project& project) {
    return std::make_unique<Action>(task, project);
}

OpenProject::Action::~Action() {
    // An exception leaving a destructor would end the program, so a failure here is only logged.
    try {
        // The undo files lie in the change directory held open; one that was never written there
        // has no folder, and nothing is deleted by its path.
        const auto remove = [this](const std::string& path) {
            if (!path.empty() && folder) {
                DeleteWhatCan(*folder, fs::path(path).filename().string());
            }
        };
        remove(removedElementsFile);
        for (const auto& scan : scans) {
            remove(scan.second);
        }
        remove(exchanges);
    } catch (const std::exception& error) {
        LOG(ERROR) << "Project action destructor exception: " << EscapedControls(error.what());
    }
}

void OpenProject::Action::KeepFiles() {
    // The destructor finds the files through these fields alone. The request and snapshot stay,
    // but which scans changed is forgotten.
    scans.clear();
    removedElementsFile.clear();
    exchanges.clear();
}

void OpenProject::ListActions(WebSocket::Task& task, const std::optional<Settings::ActionCount>& given) const {
    // A negative count becomes 0 before the cast; cast as it is, -1 would turn into the largest
    // size and list everything.
    const auto count =
        static_cast<std::size_t>(given ? std::max(given->value, 0) : std::numeric_limits<std::int32_t>::max());
    Descriptors::ProjectActions lists;
    lists.undo = RequestTexts(actions.UndoSize(), count,
                              [&](std::size_t i) -> const Action& { return *actions.UndoItem(i); });
    lists.redo = RequestTexts(actions.RedoSize(), count,
                              [&](std::size_t i) -> const Action& { return *actions.RedoItem(i); });
    // Peers read an empty history as an empty object, never as null.
    json output = lists;
    task.SetOutput(output.is_null() ? json::object() : output);
}

void OpenProject::SwapFiles(const std::string& a, const std::string& b) const {
    ExchangeFiles(a, b, ChangeJournal::SpareFile(ChangeDirectory()));
}

} // namespace Kor::Sorn
