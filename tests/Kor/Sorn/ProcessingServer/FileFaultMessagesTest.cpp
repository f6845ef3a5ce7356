#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Support/FileFaults.h"
#include "TaskScenario.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using Calls = FileFaults::Calls;

// An edit that writes, with the tasks that come before it.
struct Edit {
    std::string name;
    std::vector<Request> setup;
    Request request;
    // The edit closes the open project first, which saves its file anew: the time the listing
    // gives the project may move on while its bytes stay.
    bool closesTheProject = false;
};

void PrintTo(const Edit& edit, std::ostream* out) {
    *out << edit.name;
}

// How the file system refuses: which calls fail, with which error, and whether every later call
// of the kind fails too, as on a disk that has filled up, or that call alone, as where one folder
// refuses. Renames and removals fail one at a time: an edit takes its steps back by renaming and
// removing, and one whose steps cannot be taken back leaves its record for the next start.
struct Fault {
    std::string name;
    Calls calls;
    int error;
    bool lasting;
};

const Fault faults[] = {
    {"the disk fills up", Calls::Writes, ENOSPC, true},
    {"a new folder finds no room", Calls::Makes, ENOSPC, false},
    {"a flush finds no room", Calls::Syncs, ENOSPC, false},
    {"the file system turns read-only for new folders", Calls::Makes, EROFS, true},
    {"a read-only file system refuses a rename", Calls::Renames, EROFS, false},
    {"a folder refuses a new folder", Calls::Makes, EACCES, false},
    {"a folder refuses a rename", Calls::Renames, EACCES, false},
    {"a folder refuses a removal", Calls::Removes, EACCES, false},
};

const Request renameGroup{"SetGroup", {{"index", 1}, {"name", "Front"}}, {}};
const Request smoothAll{"Smooth", {{"selection", {{"mode", "all"}}}, {"taubin", {{"iterations", 1}}}}, {}};
// Empties scan 1, whose group leaves the project, and cuts one corner off scan 2.
const Request cutScans{
    "RemoveVertices", {{"scans", {1, 2}}}, {VertexPayload({0, 1, 2, 3, 4, 5, 6, 7}), VertexPayload({0})}};
const Request undoTwo{"UndoProjectActions", 2, {}};
const Request copyProject{"CopyProject", {{"index", 1}}, {}};

const Edit edits[] = {
    {"SetGroup", {}, renameGroup},
    {"NewGroup", {}, {"NewGroup", {{"baseName", "Extra"}}, {}}},
    {"RemoveGroups", {}, {"RemoveGroups", {2}, {}}},
    {"RemoveVertices", {renameGroup}, cutScans},
    {"Smooth", {renameGroup}, smoothAll},
    {"UndoOfASmoothingAndACut", {smoothAll, cutScans}, undoTwo},
    {"RedoOfASmoothingAndACut", {smoothAll, cutScans, undoTwo}, {"RedoProjectActions", 2, {}}},
    {"CopyGroups", {renameGroup}, {"CopyGroups", {{"sourceIndexes", {2}}}, {}}},
    {"AddMergeToProject", {renameGroup}, {"AddMergeToProject", nlohmann::json(), {}}},
    {"Import", {renameGroup}, {"Import", {{"name", "Part"}}, {boxUpload}}},
    {"SetProjectOfTheOpenProject", {renameGroup}, {"SetProject", {{"name", "Renamed"}}, {}}},
    {"SetProjectOfAClosedProject", {copyProject}, {"SetProject", {{"index", 2}, {"name", "Renamed"}}, {}}},
    // On a project opened afresh, without a history or temporary files: a failed create has closed
    // the open project, and these go with the close.
    {"NewProject", {{"CloseProject", nullptr, {}}}, {"NewProject", "Fresh", {}}, true},
    {"CopyProject", {renameGroup}, copyProject},
    {"UploadProject", {renameGroup}, {"UploadProject", nlohmann::json(), {projectUpload}}},
    {"RemoveProjects", {renameGroup, copyProject}, {"RemoveProjects", {1, 2}, {}}},
};

constexpr std::int64_t testedIndex = 1000;

// The path that ends just before the position in the text: from the last blank before it.
std::string PathBefore(const std::string& text, std::size_t end) {
    const auto blank = text.rfind(' ', end);
    const auto start = blank == std::string::npos ? 0 : blank + 1;
    return text.substr(start, end - start);
}

// What is wrong with the error text of a task that a fault failed, or "" when nothing is.
std::string MessageFault(const std::string& error, const Fault& fault) {
    const std::string missing = std::strerror(ENOENT);
    if (error.empty() || !std::isupper(static_cast<unsigned char>(error.front())) || error.back() != '.') {
        return "it is no sentence";
    }
    if (error.find("filesystem error") != std::string::npos) {
        return "it is std::filesystem's own text";
    }
    if (error.find(std::strerror(fault.error)) == std::string::npos) {
        return "it does not name the cause";
    }
    for (auto at = error.find(": " + missing); at != std::string::npos; at = error.find(": " + missing, at + 1)) {
        const std::string path = PathBefore(error, at);
        std::error_code ignored;
        if (fs::exists(fs::symlink_status(path, ignored))) {
            return "it calls " + path + " missing, which exists";
        }
    }
    return {};
}

class FileFaultMessagesTest : public ::testing::TestWithParam<Edit> {};

// For every way the file system refuses and every call of that kind that the edit makes, the
// edit runs with that call failing (and, for a lasting fault, every later one). An edit that
// fails says why in a sentence that names the system's cause, never in std::filesystem's own
// words and never calling a file missing that is there, and leaves the workspace as it was, in
// memory and on disk.
TEST_P(FileFaultMessagesTest, AFailedEditSaysWhyInASentenceAndChangesNothing) {
    const Edit& edit = GetParam();
    // The calls of each kind that the edit makes where nothing fails.
    std::map<Calls, std::int64_t> made;
    {
        Scenario reference(edit.setup);
        const CountedFileCalls counting;
        const auto report = reference.Send(edit.request, testedIndex);
        ASSERT_EQ(report.at("State"), "Completed") << report;
        for (const Fault& fault : faults) {
            made[fault.calls] = FileFaults::Count(fault.calls);
        }
    }
    // A scenario that a failed edit left as it was serves the next run.
    std::unique_ptr<Scenario> scenario;
    State before;
    std::int64_t failures = 0;
    for (const Fault& fault : faults) {
        SCOPED_TRACE(fault.name);
        const std::int64_t calls = made[fault.calls];
        for (std::int64_t from = 0; from < calls; ++from) {
            SCOPED_TRACE("call " + std::to_string(from) + " of " + std::to_string(calls) + " fails");
            if (!scenario) {
                scenario = std::make_unique<Scenario>(edit.setup);
                before = scenario->Now(edit.closesTheProject);
            }
            nlohmann::json report;
            {
                const ArmedFileFaults armed(fault.calls, fault.error, from, fault.lasting);
                report = scenario->Send(edit.request, testedIndex);
            }
            // Done all the same: the fault struck what the edit may do without.
            if (report.at("State") == "Completed") {
                scenario.reset();
                continue;
            }
            ASSERT_EQ(report.at("State"), "Failed") << report;
            ++failures;
            const std::string error = report.at("Error");
            EXPECT_EQ(MessageFault(error, fault), "") << error;
            const std::string changed = StateDifference(scenario->Now(edit.closesTheProject), before);
            EXPECT_EQ(changed, "") << error;
            if (!changed.empty()) {
                scenario.reset();
            }
        }
    }
    EXPECT_GT(failures, 0) << "no fault failed the edit, so no message was checked";
}

INSTANTIATE_TEST_SUITE_P(Edits, FileFaultMessagesTest, ::testing::ValuesIn(edits),
                         [](const ::testing::TestParamInfo<Edit>& info) { return info.param.name; });

} // namespace
} // namespace Kor::Testing
