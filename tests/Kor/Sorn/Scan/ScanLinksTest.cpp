#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Sorn/Scan/Scan.h"
#include "Kor/Sorn/Scan/ScanFixture.h"
#include "Support/LogCapture.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace Kor::Testing {
namespace {

namespace fs = std::filesystem;

// Every entry below the folder: a file as its bytes, a folder as such.
std::map<std::string, std::string> Tree(const std::string& folder) {
    std::map<std::string, std::string> tree;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        tree[fs::relative(entry.path(), folder).string()] =
            entry.is_directory() ? "folder" : ReadFileBytes(entry.path());
    }
    return tree;
}

std::vector<std::int32_t> ScanNumbers(const Sorn::Scan& scan) {
    std::vector<std::int32_t> numbers;
    for (const auto& descriptor : scan.ScanDescriptors()) {
        numbers.push_back(descriptor.index);
    }
    return numbers;
}

// A new scan numbers its captures from the project's scans folder and reads the calibration cards,
// while a link stands in place of a folder of the workspace, or of a scan folder, leading to a
// folder of the user's that holds a scan folder of a higher number and an unreadable cards file. The
// user's folder stays byte for byte and name for name, and its names number nothing: a scan by path
// numbered its captures after the user's scans and renamed the user's file to ".bad".
TEST(ScanLinksTest, NeitherTheNumberingNorTheCardsFollowALink) {
    struct Row {
        const char* name;
        // Puts the link in, leading to the user's folder.
        std::function<void(const ScanWorkspace&, const std::string& outside)> link;
        Sorn::Settings::Scan request;
        // The numbers of the new scans, or none when the set-up fails naming the link.
        std::vector<std::int32_t> numbers;
    };
    const Row rows[] = {
        {"the scans folder",
         [](const ScanWorkspace& w, const std::string& outside) {
             fs::remove_all(w.ScansDirectory());
             fs::create_directory_symlink(outside, w.ScansDirectory());
         },
         TurntableRequest(360, 3),
         {}},
        {"a scan folder",
         [](const ScanWorkspace& w, const std::string& outside) {
             fs::create_directory_symlink(outside + "/Scan-41", w.ScansDirectory() + "/Scan-50");
         },
         TurntableRequest(360, 3),
         {1, 2, 3}},
        {"the calibration folder, for a scan of the card",
         [](const ScanWorkspace& w, const std::string& outside) {
             const std::string calibration = fs::path(w.CardsFilename()).parent_path();
             fs::copy(calibration, outside, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
             fs::rename(calibration, outside + "/../Calibration.aside");
             fs::create_directory_symlink(outside, calibration);
         },
         CaptureRequest(false, true),
         {1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ScanWorkspace workspace;
        const TemporaryDirectory elsewhere;
        const std::string outside = elsewhere / "Outside";
        fs::create_directories(outside + "/Scan-41");
        WriteFileBytes(outside + "/Scan-41/Scan-41.ply", "the user's scan");
        WriteFileBytes(outside + "/Cards.json", "the user's own notes");
        row.link(workspace, outside);
        const auto theirs = Tree(outside);

        LogCapture log;
        std::vector<std::int32_t> numbers;
        const std::string failure = ThrownMessage([&] { numbers = ScanNumbers(*workspace.MakeScan(row.request)); });

        EXPECT_EQ(Tree(outside), theirs);
        if (!row.numbers.empty()) {
            EXPECT_EQ(failure, "no exception");
            EXPECT_EQ(numbers, row.numbers);
        } else {
            EXPECT_EQ(failure, "Cannot use " + workspace.ScansDirectory() + ": " + workspace.ScansDirectory() +
                                   " is a symbolic link, which is never followed.");
        }
    }
}

} // namespace
} // namespace Kor::Testing
