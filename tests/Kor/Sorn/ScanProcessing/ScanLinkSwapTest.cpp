#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <fcntl.h>
#include <gtest/gtest.h>

#include "Kor/Sorn/Scan/Scan.h"
#include "Support/FileFaults.h"
#include "Support/ThrownMessage.h"
#include "Support/WorkspaceState.h"
#include "SyntheticScan.h"

namespace {

namespace fs = std::filesystem;
using Kor::Testing::FileFaults;
using Kor::Testing::SyntheticScanWorkspace;

const char* const linkSentence = " is a symbolic link, which is never followed.";

class ScanLinkSwapTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scanner = std::make_unique<Kor::Testing::SyntheticScanner>(
            Kor::Testing::ScanRig(),
            Kor::Testing::Scene().Add(std::make_shared<Kor::Testing::Sphere>(cv::Vec3d(0, 0, 450), 25)));
    }
    static void TearDownTestSuite() { scanner.reset(); }

    static std::unique_ptr<Kor::Testing::SyntheticScanner> scanner;
};

std::unique_ptr<Kor::Testing::SyntheticScanner> ScanLinkSwapTest::scanner;

// The folders of one run: a workspace, a folder of the user's beside it and the link to that
// folder, on the same file system so that the two exchange.
struct SwapRun {
    SyntheticScanWorkspace workspace{Kor::Testing::ScanRig()};
    std::string outside = workspace.root / "Outside";
    std::string link = workspace.root / "Link";
};

// The user's folder as a copy of the place, with a file of the user's own: what a step led
// through the link would find of the same names there.
void FillOutside(const std::string& place, const SwapRun& run) {
    fs::copy(place, run.outside, fs::copy_options::recursive);
    Kor::Testing::WriteFileBytes(run.outside + "/Mine.txt", "the user's");
    fs::create_directory_symlink(run.outside, run.link);
}

// Puts the place's own folder back from where the exchange took it.
void SwapBack(const std::string& place, const SwapRun& run) {
    ASSERT_EQ(renameat2(AT_FDCWD, place.c_str(), AT_FDCWD, run.link.c_str(), RENAME_EXCHANGE), 0) << place;
}

// Another process exchanges a folder on the way to a scan's folders with a link to a copy of it
// of the user's, at each moment of a step in turn: the set-up that empties the temporary scan
// folder, and the move of a processed capture into the project with the deletion of its images.
// Nothing of the user's changes; the step either does all of its work in the workspace or fails
// naming the link, and the capture is not lost.
TEST_F(ScanLinkSwapTest, NoStepOfAScanIsLedOutOfTheWorkspace) {
    enum class Step { SetUp, Move };
    struct Row {
        std::string name;
        Step step;
        std::function<std::string(const Kor::Sorn::Workspace&)> place;
    };
    const Row rows[] = {
        {"set-up, temporary scan folder", Step::SetUp,
         [](const auto& workspace) { return workspace.TemporaryScanDirectory(); }},
        {"set-up, temporary folder", Step::SetUp, [](const auto& workspace) { return workspace.TemporaryDirectory(); }},
        {"move, scans folder", Step::Move, [](const auto& workspace) { return workspace.ScansDirectory(1); }},
        {"move, project folder", Step::Move, [](const auto& workspace) { return workspace.ProjectDirectory(1); }},
        {"move, temporary scan folder", Step::Move,
         [](const auto& workspace) { return workspace.TemporaryScanDirectory(); }},
        {"move, temporary folder", Step::Move, [](const auto& workspace) { return workspace.TemporaryDirectory(); }},
    };
    const auto settings = Kor::Testing::LowScanSettings(false);
    // The progress reports of a whole processing: the swap is armed at the last, after which the
    // move is all that is left.
    std::size_t reports = 0;
    {
        SyntheticScanWorkspace counting{Kor::Testing::ScanRig()};
        auto scan = counting.NewScan(settings);
        Kor::Testing::AddCapture(*scan, *scanner, 0, 0.0);
        scan->Process([&](const std::string&) { ++reports; });
    }
    ASSERT_GT(reports, 0u);

    for (const Row& row : rows) {
        std::int64_t exchanged = 0;
        for (std::int64_t swapAt = 0;; ++swapAt) {
            ASSERT_LT(swapAt, 1000) << "the runs never end";
            SCOPED_TRACE(row.name + ", exchanged before call " + std::to_string(swapAt));
            SwapRun run;
            const Kor::Sorn::Workspace& workspace = run.workspace.Get();
            const std::string place = row.place(workspace);
            Kor::Testing::WorkspaceState theirs;
            const auto arm = [&] {
                FillOutside(place, run);
                theirs = Kor::Testing::ReadWorkspaceState(run.outside, {});
                FileFaults::ArmSwap(swapAt, place, run.link, place);
            };
            std::unique_ptr<Kor::Sorn::Scan> scan;
            std::string failure;
            if (row.step == Step::SetUp) {
                // A capture left by a scan that did not finish, for the set-up to delete.
                fs::create_directories(workspace.TemporaryScanDirectory() + "/Scan-7/Images");
                Kor::Testing::WriteFileBytes(workspace.TemporaryScanDirectory() + "/Scan-7/Images/img.png", "left");
                arm();
                failure = Kor::Testing::ThrownMessage([&] { scan = run.workspace.NewScan(settings); });
            } else {
                scan = run.workspace.NewScan(settings);
                Kor::Testing::AddCapture(*scan, *scanner, 0, 0.0);
                std::size_t reported = 0;
                failure = Kor::Testing::ThrownMessage([&] {
                    scan->Process([&](const std::string&) {
                        if (++reported == reports) {
                            arm();
                        }
                    });
                });
            }
            FileFaults::Disarm();
            const Kor::Testing::SwapReport swap = FileFaults::TakeSwap();
            if (swap.swapped) {
                ++exchanged;
                SwapBack(place, run);
            }
            EXPECT_EQ(Kor::Testing::StateDifference(Kor::Testing::ReadWorkspaceState(run.outside, {}), theirs), "");
            const std::string scans = workspace.ScansDirectory(1) + "/Scan-1";
            const std::string capture = workspace.TemporaryScanDirectory() + "/Scan-1";
            if (failure == "no exception") {
                if (row.step == Step::SetUp) {
                    EXPECT_FALSE(fs::exists(workspace.TemporaryScanDirectory() + "/Scan-7"));
                    EXPECT_TRUE(fs::is_directory(capture + "/Images"));
                } else {
                    EXPECT_TRUE(fs::exists(scans + "/Scan-1.ply"));
                    EXPECT_FALSE(fs::exists(scans + "/Images"));
                    EXPECT_FALSE(fs::exists(capture));
                }
            } else {
                EXPECT_NE(failure.find(linkSentence), std::string::npos) << failure;
                if (row.step == Step::Move) {
                    EXPECT_TRUE(fs::exists(capture + "/Scan-1.ply") || fs::exists(scans + "/Scan-1.ply"))
                        << "the processed capture is lost";
                }
            }
            // The images go through the folder opened before the first of them is deleted: runs
            // that swap between two of their deletions would repeat one another.
            if (!swap.reached || (row.step == Step::Move && swap.call == "unlinkat")) {
                break;
            }
        }
        EXPECT_GT(exchanged, 0) << row.name << " was never reached with the link in place";
    }
}

} // namespace
