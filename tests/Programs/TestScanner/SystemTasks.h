#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "Kor/WebSocket/TaskServer.h"

namespace Kor::Testing {

// The software and system tasks of a scanner, answered as a scanner would but without effect:
// nothing is installed, reset, rebooted or shut down. What they were sent shows in the test
// scanner's journal.
//   "ListSoftware"    Output: installed and available versions of both packages
//   "UpdateSoftware", "FactoryReset", "Reboot", "Shutdown"   complete
//   "AnswerNext"      Input {"type": T, then "output": O, or "error": E, or "cancel": true}: the
//                     next task T of these (or "SystemInfo") completes with the Output O, fails
//                     with the text E ("" gives no "Error"), or ends Cancelled
template <typename TaskFunctions>
void AddSystemTasks(TaskFunctions& functions) {
    using Connection = std::weak_ptr<void>;
    using WebSocket::Task;
    struct Answers {
        std::mutex mutex;
        std::map<std::string, nlohmann::json> next;

        nlohmann::json Take(const std::string& type) {
            std::lock_guard<std::mutex> lock(mutex);
            const auto found = next.find(type);
            if (found == next.end()) {
                return nullptr;
            }
            auto answer = found->second;
            next.erase(found);
            return answer;
        }
    };
    const auto answers = std::make_shared<Answers>();
    functions["AnswerNext"] = [answers](Connection&, Task& task) {
        const auto& input = task.at("Input");
        std::lock_guard<std::mutex> lock(answers->mutex);
        answers->next[input.at("type").template get<std::string>()] = input;
    };
    const auto answerable = [answers](const std::string& type, std::function<void(Connection&, Task&)> serve) {
        return [answers, type, serve](Connection& connection, Task& task) {
            const auto answer = answers->Take(type);
            if (answer.is_null()) {
                serve(connection, task);
            } else if (answer.contains("error")) {
                throw std::runtime_error(answer.at("error").template get<std::string>());
            } else if (answer.value("cancel", false)) {
                throw WebSocket::TaskServer::CancelException();
            } else {
                task["Output"] = answer.at("output");
            }
        };
    };
    functions["ListSoftware"] = answerable("ListSoftware", [](Connection&, Task& task) {
        task["Output"] = {
            {"frontend", {{"installed", "2.4.0"}, {"update", "2.5.0"}, {"changelog", "Faster previews."}}},
            {"server", {{"installed", "7.1.3"}, {"update", ""}, {"changelog", ""}}}};
    });
    functions["SystemInfo"] = answerable("SystemInfo", functions["SystemInfo"]);
    for (const char* name : {"UpdateSoftware", "FactoryReset", "Reboot", "Shutdown"}) {
        functions[name] = answerable(name, [](Connection&, Task&) {});
    }
}

} // namespace Kor::Testing
