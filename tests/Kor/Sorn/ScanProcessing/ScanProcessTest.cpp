#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <dlfcn.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/Rotation.h"
#include "Kor/GL/GL.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Scan/Scan.h"
#include "Support/FileFaults.h"
#include "Support/LogCapture.h"
#include "Support/NonRegularFiles.h"
#include "Support/PathFaults.h"
#include "Support/ProcessorCount.h"
#include "Support/SyntheticScanner/RigCalibration.h"
#include "Support/ThrownMessage.h"
#include "Support/WorkspaceState.h"
#include "SyntheticScan.h"

namespace {

// While set, the next GL error check reports GL_INVALID_OPERATION, once.
std::atomic<bool> failNextGLCheck{false};

} // namespace

// The library's every GL error check comes here first: this test binary's definition takes
// precedence over the GL library's.
extern "C" GLenum glGetError() {
    static const auto next = reinterpret_cast<GLenum (*)()>(dlsym(RTLD_NEXT, "glGetError"));
    const GLenum error = next();
    return failNextGLCheck.exchange(false) ? GL_INVALID_OPERATION : error;
}

namespace {

namespace fs = std::filesystem;
using Kor::Testing::AddCapture;
using Kor::Testing::FileCount;
using Kor::Testing::FileFaults;
using Kor::Testing::LowScanSettings;
using Kor::Testing::SyntheticScanner;
using Kor::Testing::SyntheticScanWorkspace;

// "Process scan images <camera>-<orientation>-<frequency> " for every frequency of the camera's
// decoder, in the order it takes them.
std::vector<std::string> DecodingLines(const Kor::Sorn::Scan& scan, int camera) {
    std::vector<std::string> lines;
    for (const Kor::Sorn::Scan::Pattern& pattern : scan.PatternSequence()) {
        if (pattern[2] == 0) {
            lines.push_back("Process scan images " + std::to_string(camera) + "-" + std::to_string(pattern[0]) + "-" +
                            std::to_string(pattern[1]) + " ");
        }
    }
    return lines;
}

// The timing lines of decoding, without their milliseconds.
std::vector<std::string> DecodingLog(const Kor::Testing::LogCapture& log) {
    std::vector<std::string> lines;
    for (const std::string& text : log.Texts()) {
        if (text.rfind("Process scan images ", 0) == 0 || text.rfind("Finalize scan capture ", 0) == 0) {
            lines.push_back(text);
        }
    }
    return lines;
}

// A ball of 50 mm across, 450 mm in front of the scanner.
const cv::Vec3d sphereCentre(0, 0, 450);
constexpr double sphereRadius = 25;

class ScanProcessTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scanner = std::make_unique<SyntheticScanner>(
            Kor::Testing::ScanRig(),
            Kor::Testing::Scene().Add(std::make_shared<Kor::Testing::Sphere>(sphereCentre, sphereRadius)));
    }
    static void TearDownTestSuite() { scanner.reset(); }

    // The scan with every image of its one capture stored.
    std::unique_ptr<Kor::Sorn::Scan> CapturedScan(const Kor::Sorn::Settings::Scan& settings) {
        auto scan = workspace.NewScan(settings);
        AddCapture(*scan, *scanner, 0, 0.0);
        return scan;
    }

    static std::unique_ptr<SyntheticScanner> scanner;
    SyntheticScanWorkspace workspace{Kor::Testing::ScanRig()};
};

std::unique_ptr<SyntheticScanner> ScanProcessTest::scanner;

// The main road: one capture becomes Scan-1 of the project, on the sphere, posed in the scanner's
// frame centred on the scan, with its texture and without its pattern images.
TEST_F(ScanProcessTest, OneCaptureOfASphereBecomesAScanOfTheProject) {
    auto scan = CapturedScan(LowScanSettings(true));
    std::vector<std::string> steps;
    const Kor::Testing::LogCapture log;
    scan->Process([&](const std::string& step) { steps.push_back(step); });
    EXPECT_EQ(static_cast<int>(steps.size()), scan->ProcessStepsPerCapture() + scan->AlignmentSteps());
    // One timing line per frequency of each camera, then one per decoder finalized.
    std::vector<std::string> decoding = DecodingLines(*scan, 0);
    const std::vector<std::string> camera1 = DecodingLines(*scan, 1);
    decoding.insert(decoding.end(), camera1.begin(), camera1.end());
    decoding.push_back("Finalize scan capture 0 ");
    decoding.push_back("Finalize scan capture 1 ");
    EXPECT_EQ(DecodingLog(log), decoding);

    const fs::path directory = workspace.ScansDirectory() + "/Scan-1";
    EXPECT_EQ(scan->Directory(), workspace.ScansDirectory());
    EXPECT_EQ(scan->CaptureFilename(0), (directory / "Scan-1.ply").string());
    EXPECT_FALSE(fs::exists(directory / "Images"));
    EXPECT_TRUE(fs::exists(directory / "Scan-1.json"));
    EXPECT_TRUE(fs::exists(directory / "Textures/Texture-0.png"));
    EXPECT_TRUE(fs::exists(directory / "Textures/Texture-1.png"));
    EXPECT_FALSE(fs::exists(workspace.Get().TemporaryScanDirectory() + "/Scan-1"));

    const Kor::Geometry::Mesh mesh(scan->CaptureFilename(0));
    ASSERT_GT(mesh.vertices_.size(), 1000u);
    double sum = 0;
    Eigen::Vector3d mean(0, 0, 0);
    for (const Eigen::Vector3d& v : mesh.vertices_) {
        const double distance = cv::norm(cv::Vec3d(v.x(), v.y(), v.z()) - sphereCentre) - sphereRadius;
        sum += distance * distance;
        mean += v;
    }
    mean /= static_cast<double>(mesh.vertices_.size());
    const double rms = std::sqrt(sum / static_cast<double>(mesh.vertices_.size()));
    RecordProperty("rms", std::to_string(rms));
    EXPECT_LT(rms, 0.1);
    EXPECT_TRUE(mesh.HasVertexUVs());
    EXPECT_EQ(fs::path(mesh.texture).filename(), "Texture-0.png");
    EXPECT_TRUE(mesh.HasTextureFile());

    // The scanner's frame is the mean pose of its cameras; the scan's origin is the mesh centre.
    const Kor::Testing::Rig rig = Kor::Testing::ScanRig();
    const cv::Matx33d R = Kor::RotationMatrix((rig.cameras[0].rotation + rig.cameras[1].rotation) / 2);
    const cv::Vec3d c(mean.x(), mean.y(), mean.z());
    const Kor::Sorn::ScanDescriptor& descriptor = scan->ScanDescriptors().at(0);
    EXPECT_EQ(descriptor.index, 1);
    EXPECT_TRUE(descriptor.name.empty());
    EXPECT_LT(cv::norm(descriptor.rotation - R.t()), 1e-9);
    EXPECT_LT(cv::norm(descriptor.translation - (-(R.t() * c))), 1e-3);
}

// Without the scanner's axes and the centring, a scan stays in the frame of the calibration.
TEST_F(ScanProcessTest, TheRequestCanKeepTheCalibrationFrame) {
    Kor::Sorn::Settings::Scan settings = LowScanSettings(false);
    settings.alignWithScanner = false;
    settings.centerAtOrigin = false;
    auto scan = CapturedScan(settings);
    scan->Process([](const std::string&) {});
    EXPECT_EQ(scan->ScanDescriptors().at(0).rotation, cv::Matx33d::eye());
    EXPECT_EQ(scan->ScanDescriptors().at(0).translation, cv::Vec3d(0, 0, 0));
    const Kor::Geometry::Mesh mesh(scan->CaptureFilename(0));
    EXPECT_FALSE(mesh.HasVertexUVs()) << "a scan without textures has no texture coordinates";
    EXPECT_TRUE(mesh.texture.empty());
}

// Failures leave the captured scan where it was, so nothing of it or of the project is lost.
TEST_F(ScanProcessTest, AFailureKeepsTheCaptureAndTheProject) {
    auto scan = CapturedScan(LowScanSettings(false));
    const std::string capture = scan->CaptureDirectory(0);
    const std::size_t storedFiles = FileCount(capture);

    // Another scan took the number since this one was set up.
    fs::create_directories(workspace.ScansDirectory() + "/Scan-1");
    std::ofstream(workspace.ScansDirectory() + "/Scan-1/Scan-1.ply") << "someone else's scan";
    const std::string message = Kor::Testing::ThrownMessage([&] { scan->Process([](const std::string&) {}); });
    EXPECT_NE(message.find("Scan-1 already exists."), std::string::npos) << message;
    std::ifstream other(workspace.ScansDirectory() + "/Scan-1/Scan-1.ply");
    std::string content;
    std::getline(other, content);
    EXPECT_EQ(content, "someone else's scan");
    EXPECT_EQ(FileCount(workspace.ScansDirectory()), 1u);
    EXPECT_EQ(scan->Directory(), workspace.Get().TemporaryScanDirectory());
    EXPECT_TRUE(fs::exists(scan->CaptureFilename(0)));
    EXPECT_EQ(FileCount(capture), storedFiles + 2) << "the mesh and the parameters file join the images";
    EXPECT_EQ(scan->ScanDescriptors().at(0).rotation, cv::Matx33d::eye());
}

// A link among the project's scans takes its name as a scan folder does, wherever it leads: the
// scan is numbered past it and processed into a folder of its own, and the link and what it leads
// to stay as they were. A scan numbered onto the link's name failed at the move, the capture lost.
TEST_F(ScanProcessTest, AScanIsNumberedPastALinkAmongTheScans) {
    const struct {
        const char* name;
        const char* target;
    } rows[] = {{"a link to a folder outside", "Outside"}, {"a link that leads nowhere", "Missing"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SyntheticScanWorkspace linked{Kor::Testing::ScanRig()};
        const std::string outside = linked.root / "Outside";
        fs::create_directories(outside + "/Scan-41");
        Kor::Testing::WriteFileBytes(outside + "/Scan-41/Scan-41.ply", "the user's scan");
        const std::string link = linked.ScansDirectory() + "/Scan-1";
        fs::create_directory_symlink(linked.root / row.target, link);
        const auto theirs = Kor::Testing::ReadExactTree(outside);

        auto scan = linked.NewScan(LowScanSettings(false));
        AddCapture(*scan, *scanner, 0, 0.0);
        EXPECT_EQ(Kor::Testing::ThrownMessage([&] { scan->Process([](const std::string&) {}); }), "no exception");

        EXPECT_EQ(scan->ScanDescriptors().at(0).index, 2);
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(linked.ScansDirectory() + "/Scan-2")));
        EXPECT_GT(FileCount(linked.ScansDirectory() + "/Scan-2"), 0u);
        EXPECT_TRUE(fs::is_symlink(link));
        EXPECT_EQ(Kor::Testing::ReadExactTree(outside), theirs);
    }
}

// Images are read ahead a few frequencies at a time, but a missing one fails where decoding
// reaches it: after the progress of its frequency and the decoding of those before it.
// A capture whose move into the project fails stays where it was with its pattern images, so
// that it can be processed again: they are deleted only once it has moved.
TEST_F(ScanProcessTest, AFailedMoveKeepsThePatternImages) {
    // The move is the last call of processing that commits a file; count them on a scan alike,
    // once its images are stored.
    auto alike = CapturedScan(LowScanSettings(false));
    alike->WaitForImages();
    Kor::Testing::FileFaults::Arm(-1);
    alike->Process([](const std::string&) {});
    const std::int64_t calls = Kor::Testing::FileFaults::Count();
    Kor::Testing::FileFaults::Disarm();

    auto scan = CapturedScan(LowScanSettings(false));
    scan->WaitForImages();
    const std::size_t images = FileCount(scan->CaptureImagesDirectory(0));
    ASSERT_GT(images, 0u);
    {
        const Kor::Testing::ArmedFileFaults faults(calls - 1);
        EXPECT_NE(Kor::Testing::ThrownMessage([&] { scan->Process([](const std::string&) {}); }).find("Cannot rename "),
                  std::string::npos);
    }
    EXPECT_EQ(FileCount(scan->CaptureImagesDirectory(0)), images);
    EXPECT_TRUE(fs::exists(scan->CaptureFilename(0)));
    EXPECT_EQ(scan->Directory(), workspace.Get().TemporaryScanDirectory());
}

// A decoder's timing line tells that it was finalised: one that fails has none.
TEST_F(ScanProcessTest, AFailedFinalizeLogsNoTimingLine) {
    auto scan = CapturedScan(LowScanSettings(false));
    std::vector<std::string> expected = DecodingLines(*scan, 0);
    const std::vector<std::string> camera1 = DecodingLines(*scan, 1);
    expected.insert(expected.end(), camera1.begin(), camera1.end());
    const Kor::Testing::LogCapture log;
    std::size_t steps = 0;
    const std::string message = Kor::Testing::ThrownMessage([&] {
        scan->Process([&](const std::string&) {
            // The report before camera 0's decoder is finalised follows those of every frequency.
            if (steps++ == expected.size()) {
                failNextGLCheck = true;
            }
        });
    });
    failNextGLCheck = false;
    EXPECT_NE(message.find(" generated error: GL_INVALID_OPERATION"), std::string::npos) << message;
    EXPECT_EQ(steps, expected.size() + 1);
    EXPECT_EQ(DecodingLog(log), expected);
}

TEST_F(ScanProcessTest, AMissingPatternImageFailsWithItsPath) {
    auto scan = CapturedScan(LowScanSettings(false));
    const std::string missing = scan->CaptureImageFilename(1, 1, 5, 2, 0);
    fs::remove(missing);
    std::vector<std::string> expected = DecodingLines(*scan, 0);
    const std::vector<std::string> camera1 = DecodingLines(*scan, 1);
    const auto failing = std::find(camera1.begin(), camera1.end(), "Process scan images 1-1-5 ");
    ASSERT_NE(failing, camera1.end());
    expected.insert(expected.end(), camera1.begin(), failing);
    // 4 frequencies read at a time: the missing image is the third of its group.
    const Kor::Testing::ScopedProcessorCount processors(12);
    const Kor::Testing::LogCapture log;
    std::size_t steps = 0;
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { scan->Process([&](const std::string&) { ++steps; }); }),
              "Scan image does not exist: " + missing);
    EXPECT_EQ(DecodingLog(log), expected);
    EXPECT_EQ(steps, expected.size() + 1);
    EXPECT_EQ(FileCount(workspace.ScansDirectory()), 0u);
    EXPECT_TRUE(fs::exists(scan->CaptureImagesDirectory(0)));
}

// A pattern image that is there but gives no image, whatever keeps it from being opened, read or
// decoded, fails the scan as an image that cannot be decoded; a link in its place is named and
// never followed. Nothing is moved into the project.
TEST_F(ScanProcessTest, APatternImageThatGivesNoImageFailsTheScan) {
    const std::string noImage = "Assertion failed: !image.empty()";
    const struct {
        const char* name;
        std::function<void(const std::string& image, const std::string& outside)> hinder;
        bool link;
    } cases[] = {
        {"a file that cannot be opened",
         [](const std::string& image, const std::string&) { Kor::Testing::PathFaults::DenyReading(image); }, false},
        {"bytes that are no image",
         [](const std::string& image, const std::string&) { Kor::Testing::WriteFileBytes(image, "no PNG"); }, false},
        {"an empty file", [](const std::string& image, const std::string&) { Kor::Testing::WriteFileBytes(image, ""); },
         false},
        {"a folder in its place",
         [](const std::string& image, const std::string&) {
             fs::remove(image);
             fs::create_directory(image);
         },
         false},
        {"a link in its place",
         [](const std::string& image, const std::string& outside) {
             fs::rename(image, outside);
             fs::create_symlink(outside, image);
         },
         true},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const Kor::Testing::PathFaultsScope faults;
        auto scan = CapturedScan(LowScanSettings(false));
        scan->WaitForImages();
        const Kor::Sorn::Scan::Pattern first = scan->PatternSequence().at(0);
        const std::string image = scan->CaptureImageFilename(0, first[0], first[1], first[2], 0);
        row.hinder(image, workspace.root / "Outside.png");
        EXPECT_EQ(Kor::Testing::ThrownMessage([&] { scan->Process([](const std::string&) {}); }),
                  row.link ? "Cannot use " + image + ": " + image + " is a symbolic link, which is never followed."
                           : noImage);
        EXPECT_EQ(FileCount(workspace.ScansDirectory()), 0u);
    }
}

const char* const linkSentence = " is a symbolic link, which is never followed.";

// A pattern image that is a link to a picture of the user's, here of the very bytes of the image,
// is refused with the link's sentence; a named pipe, a socket or a device in its place is named as
// what it is before anything opens it, never waited for. Nothing is moved into the project.
TEST_F(ScanProcessTest, APatternImageThatIsNoFileOfTheScanIsNeverRead) {
    const std::string picture = workspace.root / "Picture.png";
    for (const auto& stranger :
         Kor::Testing::NotFiles(workspace.root.Path().string(), [&](const std::string&) { return picture; })) {
        SCOPED_TRACE("a " + stranger.name);
        auto scan = CapturedScan(LowScanSettings(false));
        const std::string image = scan->CaptureImageFilename(0, 0, 0, 0, 0);
        fs::remove(picture);
        fs::rename(image, picture);
        ASSERT_NO_FATAL_FAILURE(stranger.put(image));
        const Kor::Testing::PathFaultsScope faults;
        Kor::Testing::PathFaults::RecordSpecialOpenings(workspace.root.Path().string());
        EXPECT_THAT(Kor::Testing::ThrownMessage([&] { scan->Process([](const std::string&) {}); }),
                    ::testing::HasSubstr(image + stranger.words));
        EXPECT_EQ(Kor::Testing::PathFaults::TakeSpecialOpenings(), "") << "opened before it was named";
        EXPECT_EQ(FileCount(workspace.ScansDirectory()), 0u);
    }
}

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
TEST_F(ScanProcessTest, NoStepOfAScanIsLedOutOfTheWorkspace) {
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
