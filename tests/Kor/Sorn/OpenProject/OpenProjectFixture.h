#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "Kor/Core/Json.h"
#include "Kor/Sorn/OpenProject/OpenProject.h"
#include "Kor/Sorn/Server/OpenProjectStep.h"
#include "Kor/Sorn/Server/TaskInput.h"
#include "Kor/Sorn/Settings/CopyGroups.h"
#include "Kor/Sorn/Settings/Group.h"
#include "Kor/Sorn/Settings/Import.h"
#include "Kor/Sorn/Settings/NewGroup.h"
#include "Kor/Sorn/Settings/RemoveVertices.h"
#include "Kor/Sorn/Settings/Smooth.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/WebSocket/Task.h"
#include "Support/TemporaryDirectory.h"

namespace Kor::Testing {

// A step of the open project as the server runs it, its inputs read from the task first. Made
// from the step itself, so that a table of cases can hold steps of any inputs.
class ServedStep {
public:
    template <typename Step>
    ServedStep(Step step) // NOLINT(google-explicit-constructor)
        : _run([step](Sorn::OpenProject& open, WebSocket::Task& task) { Sorn::RunStep(open, step, task); }) {}

    void operator()(Sorn::OpenProject& open, WebSocket::Task& task) const { _run(open, task); }

private:
    std::function<void(Sorn::OpenProject&, WebSocket::Task&)> _run;
};

// A workspace in a fresh directory with one stored project open on it.
class OpenProjectFixture : public ::testing::Test {
protected:
    OpenProjectFixture();

    static WebSocket::Task MakeTask(const std::string& type);
    static WebSocket::Task MakeTask(const std::string& type, const json& input);
    // Runs the step on a new task and returns the task with its output.
    WebSocket::Task Run(const ServedStep& step, const std::string& type, const json& input) {
        auto task = MakeTask(type, input);
        step(*open, task);
        return task;
    }
    WebSocket::Task Run(const ServedStep& step, const std::string& type) {
        auto task = MakeTask(type);
        step(*open, task);
        return task;
    }

    // A scan directory with a mesh file of the given bytes, so that repairs keep its group.
    void AddScanFiles(std::int32_t scan, const std::string& bytes = "ply") const;
    // Adds scan groups under the root through NewScan, one action each.
    void AddScans(std::initializer_list<std::int32_t> scans);
    std::string ProjectFileBytes() const;
    std::string TemporaryDirectory() const;

    Testing::TemporaryDirectory root;
    Sorn::Workspace workspace;
    std::unique_ptr<Sorn::OpenProject> open;
    std::int32_t index = 0;
};

} // namespace Kor::Testing
