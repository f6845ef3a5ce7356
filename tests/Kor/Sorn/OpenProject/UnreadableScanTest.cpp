#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "MeshEditsFixture.h"
#include "Support/LogCapture.h"
#include "Support/OpenWatch.h"
#include "Support/PathFaults.h"
#include "Support/ThrownMessage.h"
#include "Support/UnopenedMesh.h"

namespace fs = std::filesystem;

namespace Kor::Sorn::UnreadableScans {
namespace {

using Testing::LogCapture;

// A project with scan 1, whose mesh a user may have copied to a folder of their own.
class ScanProject : public Testing::MeshEditsFixture {
public:
    ScanProject() { AddSphereScan(1, 8); }
    void TestBody() override {}

    void Cut() { RemoveVertices({1}, {Payload({0, 1, 2})}); }
    std::string Smooth() {
        auto task = MakeTask("Smooth", json{{"selection", {{"mode", "all"}}}, {"taubin", {{"iterations", 1}}}});
        return Testing::ThrownMessage([&] {
            open->Smooth(task, ReadInput<TaskInput::Request<Settings::Smooth>>(task),
                         [](const std::string&, std::int32_t, std::int32_t) {});
        });
    }
    std::string Undo() {
        return Testing::ThrownMessage([&] { Run(&OpenProject::Undo, "Undo"); });
    }
    std::string Redo() {
        return Testing::ThrownMessage([&] { Run(&OpenProject::Redo, "Redo"); });
    }
    // The failure that a cut logs and passes over: the text after "… scan 1 : ".
    std::string CutFailure(const LogCapture& log) {
        Cut();
        const std::string logged = "Cannot remove vertices from scan 1 : ";
        for (const auto& line : log.Lines()) {
            if (line.severity == google::GLOG_ERROR && line.text.rfind(logged, 0) == 0) {
                return line.text.substr(logged.size());
            }
        }
        return "no failure logged";
    }
    std::string File() const { return workspace.ScanFilename(index, 1); }
    std::string Folder() const { return workspace.ScanDirectory(index, 1); }

    Testing::TemporaryDirectory outside;
};

// An edit that reads scan 1, with what comes before it; it gives the failure that it met.
struct Edit {
    std::string name;
    std::function<void(ScanProject&)> before;
    std::function<std::string(ScanProject&, const LogCapture&)> run;
};

// What stands in the way of the scan's file, and the failure that it gives, with <file> and
// <folder> for the scan's own; the reason why the library's reader could not open the file,
// logged before the failure, or none where nothing is read at all.
struct Obstacle {
    std::string name;
    std::function<void(const ScanProject&)> put;
    std::string failure;
    std::string cause;
};

void PrintTo(const std::tuple<Edit, Obstacle>& row, std::ostream* out) {
    *out << std::get<0>(row).name << " with " << std::get<1>(row).name;
}

const Edit edits[] = {
    {"Smooth", [](ScanProject&) {}, [](ScanProject& p, const LogCapture&) { return p.Smooth(); }},
    {"RemoveVertices", [](ScanProject&) {}, [](ScanProject& p, const LogCapture& log) { return p.CutFailure(log); }},
    {"UndoOfACut", [](ScanProject& p) { p.Cut(); }, [](ScanProject& p, const LogCapture&) { return p.Undo(); }},
    {"RedoOfACut",
     [](ScanProject& p) {
         p.Cut();
         p.Undo();
     },
     [](ScanProject& p, const LogCapture&) { return p.Redo(); }},
};

// The user's copy of the scan's file, and the user's folder in the place of the scan's.
void LinkTheFile(const ScanProject& p) {
    fs::copy_file(p.File(), p.outside.Path() / "Scan-1.ply");
    fs::remove(p.File());
    fs::create_symlink(p.outside.Path() / "Scan-1.ply", p.File());
}

void LinkTheFolder(const ScanProject& p) {
    fs::copy_file(p.File(), p.outside.Path() / "Scan-1.ply");
    fs::remove_all(p.Folder());
    fs::create_directory_symlink(p.outside.Path(), p.Folder());
}

const Obstacle obstacles[] = {
    {"TheFileDeleted", [](const ScanProject& p) { fs::remove(p.File()); }, "Cannot read mesh from file <file>.",
     "No such file or directory"},
    {"TheFileUnreadable", [](const ScanProject& p) { Testing::PathFaults::DenyReading(p.File()); },
     "Cannot read mesh from file <file>.", "Permission denied"},
    {"TheFolderDeleted", [](const ScanProject& p) { fs::remove_all(p.Folder()); }, "Cannot read mesh from file <file>.",
     "No such file or directory"},
    {"ALinkInPlaceOfTheFile", LinkTheFile, "Cannot use <file>: <file> is a symbolic link, which is never followed.",
     ""},
    {"ALinkInPlaceOfTheFolder", LinkTheFolder,
     "Cannot use <folder>: <folder> is a symbolic link, which is never followed.", ""},
};

std::string Filled(std::string text, const ScanProject& p) {
    for (const auto& [placeholder, path] : {std::pair{std::string("<file>"), p.File()}, {"<folder>", p.Folder()}}) {
        for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder)) {
            text.replace(at, placeholder.size(), path);
        }
    }
    return text;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

class UnreadableScanTest : public ::testing::TestWithParam<std::tuple<Edit, Obstacle>> {};

// A scan file that an edit cannot read fails it as a read by its path fails: the reader's
// refusal logged at WARNING, then "Cannot read mesh from file <path>."; a missing scan folder
// alike. A link is named instead, and nothing behind it is read.
TEST_P(UnreadableScanTest, TheEditFailsAsAReadOfTheFileByItsPath) {
    const auto& [edit, obstacle] = GetParam();
    ScanProject project;
    edit.before(project);
    const Testing::PathFaultsScope faults;
    obstacle.put(project);
    Testing::OpenWatch watch(project.outside.Path().string());
    const LogCapture log;

    const std::string failure = edit.run(project, log);

    EXPECT_TRUE(EndsWith(failure, Filled(obstacle.failure, project))) << failure;
    if (obstacle.cause.empty()) {
        EXPECT_FALSE(Testing::AnyPlyWarning(log));
    } else {
        // The refusal comes first, before the failure that a cut logs.
        const auto lines = log.Lines();
        const std::size_t warning = Testing::UnopenedPlyWarning(log, project.File(), obstacle.cause);
        ASSERT_LT(warning, lines.size()) << "the reader's refusal was not logged";
        for (std::size_t i = 0; i < warning; ++i) {
            EXPECT_NE(lines[i].severity, google::GLOG_ERROR) << lines[i].text;
        }
    }
    EXPECT_EQ(watch.Taken(), "");
}

INSTANTIATE_TEST_SUITE_P(Edits, UnreadableScanTest,
                         ::testing::Combine(::testing::ValuesIn(edits), ::testing::ValuesIn(obstacles)),
                         [](const auto& info) {
                             return std::get<0>(info.param).name + "_" + std::get<1>(info.param).name;
                         });

} // namespace
} // namespace Kor::Sorn::UnreadableScans
