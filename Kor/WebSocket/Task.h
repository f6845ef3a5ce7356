#pragma once

#include <cstdint>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace Kor::WebSocket {

// Where a task stands. The values travel by name; everything after Started is finished.
enum class TaskState {
    None = 0,
    Sent = 1,
    Received = 2,
    Started = 3,
    Completed = 4,
    Cancelled = 5,
    Failed = 6,
    Dropped = 7,
    Disconnected = 8,
};

// The wire name of a state; a value outside the enumeration is "None".
const char* TaskStateName(TaskState state);

void to_json(nlohmann::json& target, const TaskState& state);
// Never fails: anything but one of the nine names (compared case-sensitively) reads as None.
void from_json(const nlohmann::json& source, TaskState& state);

// The latest progress of one named step of a task.
struct Progress {
    int current = 0;
    int total = 0;
    std::string step;

    bool operator==(const Progress& other) const {
        return current == other.current && total == other.total && step == other.step;
    }
    bool operator!=(const Progress& other) const { return !(*this == other); }
};

void to_json(nlohmann::json& target, const Progress& progress);
void from_json(const nlohmann::json& source, Progress& progress);

// One request of the task protocol: a plain JSON object with the keys "Index", "Type",
// "Input", "Output", "State", "Error" and "Progress". It adds accessors only, so every JSON
// operation applies to it; the accessors fail with the JSON library's own errors, which a task
// server reports back as the task's error text.
class Task : public nlohmann::json {
public:
    Task() = default;
    Task(const nlohmann::json& value) : nlohmann::json(value) {}
    Task(nlohmann::json&& value) noexcept : nlohmann::json(std::move(value)) {}
    Task(std::int64_t index, const std::string& type);

    Task(const Task&) = default;
    Task(Task&&) noexcept = default;
    Task& operator=(const Task&) = default;
    Task& operator=(Task&& other) noexcept {
        nlohmann::json::operator=(std::move(static_cast<nlohmann::json&>(other)));
        return *this;
    }
    ~Task() = default;

    void SetIndex(std::int64_t index);
    void SetType(const std::string& type);

    // Required: the index (any JSON number; a float is truncated) and the task name.
    std::int64_t Index() const;
    std::string Type() const;

    // Optional: None, the empty text and an empty map when absent or when the task is not an
    // object.
    TaskState State() const;
    std::string Error() const;
    std::map<std::string, WebSocket::Progress> Progress() const;

    template <typename T>
    T Input() const {
        return at("Input").get<T>();
    }

    // The fallback stands in only for an absent "Input"; a present one is read into a newly
    // constructed T, so its missing members keep T's defaults, not the fallback's.
    template <typename T>
    T InputOr(const T& fallback) const {
        if (!is_object() || !contains("Input")) {
            return fallback;
        }
        T value{};
        at("Input").get_to(value);
        return value;
    }

    template <typename T>
    void SetInput(const T& value) {
        (*this)["Input"] = nlohmann::json(value);
    }

    template <typename T>
    T Output() const {
        return at("Output").get<T>();
    }

    template <typename T>
    void SetOutput(const T& value) {
        (*this)["Output"] = nlohmann::json(value);
    }
};

} // namespace Kor::WebSocket
