/*
 * Maps tasks, their states and their progress to and from JSON. A Task is itself the JSON object,
 * and its getters read the fields anew on each call. Index and Type throw when their field is
 * absent, whereas State, Error and Progress return None or an empty value.
 */
#include "Kor/WebSocket/Task.h"

#include "Kor/Core/JsonChecks.h"

namespace Kor::WebSocket {

namespace {
// Each name's position is the numeric value of its TaskState, so the order must match the enum:
// "Started", at position 3, stands for value 3.
constexpr const char* stateNames[] = {"None",      "Sent",   "Received", "Started",     "Completed",
                                      "Cancelled", "Failed", "Dropped",  "Disconnected"};
constexpr int stateCount = sizeof stateNames / sizeof stateNames[0];
} // namespace

const char* TaskStateName(TaskState state) {
    const int value = static_cast<int>(state);
    // A value outside the table, such as -1 or 9, gives "None".
    return value >= 0 && value < stateCount ? stateNames[value] : stateNames[0];
}

void to_json(nlohmann::json& target, const TaskState& state) { target = TaskStateName(state); }

void from_json(const nlohmann::json& source, TaskState& state) {
    // Remains the result for a non-string or an unknown name, neither of which throws.
    state = TaskState::None;
    if (!source.is_string()) {
        return;
    }
    const auto& name = source.get_ref<const std::string&>();
    for (int value = 0; value < stateCount; ++value) {
        if (name == stateNames[value]) {
            state = static_cast<TaskState>(value);
            return;
        }
    }
}

void to_json(nlohmann::json& target, const Progress& progress) {
    target = nlohmann::json{{"current", progress.current}, {"total", progress.total}, {"step", progress.step}};
}

void from_json(const nlohmann::json& source, Progress& progress) {
    // Filled separately and moved last, so a missing or ill-typed field throws with the caller's
    // progress unchanged.
    Progress read;
    read.current = JsonChecks::ReadInteger<int>(source.at("current"), "progress current");
    read.total = JsonChecks::ReadInteger<int>(source.at("total"), "progress total");
    read.step = source.at("step").get<std::string>();
    progress = std::move(read);
}

Task::Task(std::int64_t index, const std::string& type) {
    SetIndex(index);
    SetType(type);
}

void Task::SetIndex(std::int64_t index) { (*this)["Index"] = index; }

void Task::SetType(const std::string& type) { (*this)["Type"] = type; }

std::int64_t Task::Index() const { return JsonChecks::ReadInteger<std::int64_t>(at("Index"), "task index"); }

std::string Task::Type() const { return at("Type").get<std::string>(); }

TaskState Task::State() const {
    if (!is_object()) {
        return TaskState::None;
    }
    const auto found = find("State");
    return found == end() ? TaskState::None : found->get<TaskState>();
}

std::string Task::Error() const {
    if (!is_object()) {
        return {};
    }
    const auto found = find("Error");
    // An Error that is not a string throws, unlike such a State, which reads as None.
    return found == end() ? std::string() : found->get<std::string>();
}

std::map<std::string, Progress> Task::Progress() const {
    // The qualifier is needed because inside Task the plain name Progress means this method.
    std::map<std::string, WebSocket::Progress> progress;
    if (!is_object()) {
        return progress;
    }
    const auto found = find("Progress");
    if (found == end()) {
        return progress;
    }
    // Needed because items() also walks an array, with "0", "1" and so on as keys.
    if (!found->is_object()) {
        // The JSON library's own "type must be object" error, as for any other wrong kind.
        found->get<std::map<std::string, nlohmann::json>>();
    }
    for (const auto& [name, value] : found->items()) {
        progress.emplace(name, value.get<WebSocket::Progress>());
    }
    return progress;
}

} // namespace Kor::WebSocket
