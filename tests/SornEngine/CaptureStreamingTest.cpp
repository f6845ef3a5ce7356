#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Kor/Core/Json.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Scan/Scan.h"
#include "LinkedEngine.h"
#include "Support/CloudCompare.h"
#include "Support/ExampleData.h"
#include "Support/LogCapture.h"
#include "Support/SyntheticScanner/RenderedCaptures.h"
#include "Support/SyntheticScanner/RigCalibration.h"
#include "Support/TemporaryDirectory.h"
#include "Support/WorkspaceState.h"

namespace {

namespace fs = std::filesystem;
using Kor::Testing::AskScanner;
using Kor::Testing::InPrivateNetwork;
using Kor::Testing::UserInterface;
using nlohmann::json;

// The scene of the test scanner's sphere: 50 mm across, 450 mm ahead.
const cv::Vec3d sphereCentre(0, 0, 450);
constexpr double sphereRadius = 25;
// The focus value of the synthetic rig's calibration.
constexpr int focus = 500;
// Scan processing of the synthetic scenes takes seconds, more under the sanitizers.
constexpr int scanMilliseconds = 600000;

const json scanSettings = Kor::Testing::LowScanSettings(true);

// What the user interface saw of one scan task.
struct ScanRun {
    json final;
    // The steps of the local scan processing, and those the scanner reported, in order.
    std::vector<std::string> steps;
    std::vector<std::string> scannerSteps;
    std::chrono::steady_clock::time_point finished;
};

// A linked engine with a project open in its user interface, and a scanner whose workspace holds
// the synthetic rig's calibration, which the engine adopts when it links.
class StreamingRig {
public:
    StreamingRig()
        : scanner((PrepareScanner(directory / "Scanner"), directory / "Scanner")), engine(directory / "Engine"),
          ui(engine.Port()) {
        engine.ConnectScanner("127.0.0.1", Kor::Sorn::Engine::scannerPort);
        ui.NextMessage();
        project = ui.Call(nextIndex++, "NewProject", "Streamed").at("Output").at("index").get<int>();
    }

    static void PrepareScanner(const std::string& workspace) {
        Kor::Testing::WriteScannerFiles(workspace);
        Kor::Testing::WriteCameraCalibration(Kor::Testing::ScanRig(), focus,
                                             Kor::Sorn::Workspace(workspace).CameraCalibrationFilename());
    }

    // Tells the scanner what its next scans do.
    static void Script(const json& script) {
        UserInterface scanner(Kor::Sorn::Engine::scannerPort);
        ASSERT_EQ(scanner.Call(1, "ScriptScan", script).at("State"), "Completed");
    }

    // Runs a scan task to its final report, which must be its only one; onScannerStep sees each
    // step the scanner reported (relayed under the task's index) as it arrives.
    ScanRun Scan(const std::function<void(const std::string&, std::int64_t)>& onScannerStep = {}) {
        const auto index = nextIndex++;
        ui.Send(index, "NewScan", scanSettings);
        ScanRun run;
        for (;;) {
            const auto frame = ui.Client().Next(scanMilliseconds);
            if (!frame.text) {
                continue;
            }
            const auto document = json::parse(frame.payload);
            if (!document.contains("Task") || document.at("Task").at("Index") != index) {
                continue;
            }
            const auto& task = document.at("Task");
            const auto state = task.value("State", std::string());
            if (state == "Completed" || state == "Failed" || state == "Cancelled") {
                run.final = task;
                run.finished = std::chrono::steady_clock::now();
                ExpectNoFurtherFinal(index);
                return run;
            }
            const auto progress = task.value("Progress", json::object());
            if (progress.contains("ScanProcess")) {
                run.steps.push_back(progress.at("ScanProcess").at("step"));
            }
            if (progress.contains("NewScan")) {
                run.scannerSteps.push_back(progress.at("NewScan").at("step"));
                if (onScannerStep) {
                    onScannerStep(run.scannerSteps.back(), index);
                }
            }
        }
    }

    // The scanner has said all it will of the scan once it answered a task sent after the scan's
    // final report: it runs its tasks in turn, and the link passes its frames on in order. A report
    // of the scanner's own end of the scan, relayed besides the engine's, came by then.
    void ExpectNoFurtherFinal(std::int64_t scan) {
        ui.Call(nextIndex++, "SystemInfo");
        for (const auto& final : ui.TakeFinals()) {
            EXPECT_NE(final.at("Index"), scan) << "a second final report: " << final.dump();
        }
    }

    json ScanGroups() { return ui.Call(nextIndex++, "ListScans").at("Output"); }

    // The points of a scan of the project, in the rig's frame.
    std::vector<cv::Vec3d> ScanPoints(int scan) {
        std::vector<cv::Vec3d> points;
        for (const auto& v : Kor::Geometry::Mesh(engine.Workspace().ScanFilename(project, scan)).vertices_) {
            points.emplace_back(v.x(), v.y(), v.z());
        }
        return points;
    }

    // The patterns of one capture of the requested scan.
    int PatternCount() {
        Kor::Testing::TemporaryDirectory scratch;
        const auto& workspace = engine.Workspace();
        return static_cast<int>(Kor::Sorn::Scan(focus, focus, scratch / "Scans", scratch / "Temporary",
                                                workspace.CalibrationCardFilename(),
                                                workspace.CameraCalibrationFilename(),
                                                workspace.TurntableCalibrationFilename(),
                                                scanSettings.get<Kor::Sorn::Settings::Scan>())
                                    .PatternSequence()
                                    .size());
    }

    Kor::Testing::TemporaryDirectory directory;
    Kor::Testing::TestScannerProcess scanner;
    Kor::Testing::TestEngine engine;
    UserInterface ui;
    int project = 0;
    std::int64_t nextIndex = 1;
};

double SphereRMS(const std::vector<cv::Vec3d>& points) {
    double sum = 0;
    for (const auto& p : points) {
        const double distance = cv::norm(p - sphereCentre) - sphereRadius;
        sum += distance * distance;
    }
    return std::sqrt(sum / static_cast<double>(points.size()));
}

// The scan's steps as the local processing reports them: the texture, each pattern, then the
// processing of the scan.
void ExpectCaptureSteps(const ScanRun& run, int patterns) {
    ASSERT_GE(run.steps.size(), static_cast<std::size_t>(patterns + 2));
    EXPECT_EQ(run.steps.front(), "Adding textures for capture 1");
    for (int pattern = 1; pattern <= patterns; ++pattern) {
        EXPECT_EQ(run.steps.at(static_cast<std::size_t>(pattern)), "Adding images for capture 1") << pattern;
    }
    EXPECT_NE(run.steps.at(static_cast<std::size_t>(patterns + 1)), "Adding images for capture 1")
        << "one stereo capture per pattern, no more";
    EXPECT_EQ(run.steps.back(), "Completed");
}

// The main road: the scanner captures and streams, the engine processes, and the project gains
// the scan under its root group; the scan lies on the sphere.
TEST(CaptureStreamingTest, AStreamedScanOfTheSphereEntersTheProject) {
    InPrivateNetwork([] {
        StreamingRig rig;
        StreamingRig::Script({{"steps", {{{"progress", "Capturing"}}, {{"captures", -1}}}}});
        const auto run = rig.Scan();
        ASSERT_EQ(run.final.at("State"), "Completed") << run.final.dump();
        // The scanner's own progress reaches the interface unchanged; its final report does not.
        EXPECT_EQ(run.scannerSteps, std::vector<std::string>{"Capturing"});
        ExpectCaptureSteps(run, rig.PatternCount());

        // The output is the project's root group, written in full where the group list is sparse.
        const auto& output = run.final.at("Output");
        EXPECT_EQ(output.at("index"), 0);
        const auto groups = rig.ui.Call(rig.nextIndex++, "ListGroups").at("Output").at("groups");
        ASSERT_EQ(groups.size(), 1U);
        ASSERT_EQ(output.at("groups").size(), 1U);
        for (const auto* key : {"index", "name", "scan", "translation"}) {
            EXPECT_EQ(output.at("groups").at(0).at(key), groups.at(0).at(key)) << key;
        }
        const int scan = groups.at(0).at("scan");
        const auto points = rig.ScanPoints(scan);
        ASSERT_GT(points.size(), 1000U);
        const double rms = SphereRMS(points);
        RecordProperty("rms", std::to_string(rms));
        EXPECT_LT(rms, 0.1);
        EXPECT_TRUE(fs::exists(rig.engine.Workspace().ScanTextureFilename(rig.project, scan, 0)));
    });
}

// A symbolic link among the project's scans, named like the next scan, to a folder of the user's
// or leading nowhere: the streamed scan takes the number after it, enters the project in a folder
// of its own, and leaves the link and the user's folder as they were. The scan was numbered onto
// the link's name, processed whole and then lost at the move into the project.
TEST(CaptureStreamingTest, AStreamedScanPassesALinkNamedLikeTheNextScan) {
    InPrivateNetwork([] {
        StreamingRig rig;
        const std::string scans = rig.engine.Workspace().ScansDirectory(rig.project);
        const std::string outside = rig.directory / "Outside";
        fs::create_directories(outside + "/Scan-41");
        Kor::Testing::WriteFileBytes(outside + "/Scan-41/Scan-41.ply", "the user's scan");
        const auto theirs = Kor::Testing::ReadExactTree(outside);
        const struct {
            const char* name;
            std::string target;
        } rows[] = {{"a link to a folder outside", outside}, {"a link that leads nowhere", rig.directory / "Missing"}};
        std::size_t folders = 0;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            fs::create_directories(scans);
            const std::string link = scans + "/Scan-" + std::to_string(2 * folders + 1);
            fs::create_directory_symlink(row.target, link);
            StreamingRig::Script({{"steps", {{{"captures", -1}}}}});
            const auto run = rig.Scan();
            ASSERT_EQ(run.final.at("State"), "Completed") << run.final.dump();
            const int scan = run.final.at("Output").at("groups").back().at("scan");
            EXPECT_EQ(scan, static_cast<int>(2 * folders + 2));
            EXPECT_TRUE(fs::is_directory(fs::symlink_status(scans + "/Scan-" + std::to_string(scan))));
            EXPECT_TRUE(
                fs::is_regular_file(fs::symlink_status(rig.engine.Workspace().ScanFilename(rig.project, scan))));
            EXPECT_TRUE(fs::is_symlink(link));
            EXPECT_EQ(Kor::Testing::ReadExactTree(outside), theirs);
            ++folders;
            std::size_t real = 0;
            for (const auto& entry : fs::directory_iterator(scans)) {
                real += entry.is_directory() && !entry.is_symlink() ? 1 : 0;
            }
            EXPECT_EQ(real, folders) << "one more scan folder";
        }
    });
}

// A real shape that nobody here modelled, measured by CloudCompare.
TEST(CaptureStreamingTest, AStreamedScanOfTheDragonLiesOnTheDragon) {
    const auto dragon = Kor::Testing::PlacedMesh(Kor::Testing::DragonPath("res2"), 150, sphereCentre);
    InPrivateNetwork([&] {
        StreamingRig rig;
        StreamingRig::Script({{"scene", "dragon"}});
        const auto run = rig.Scan();
        ASSERT_EQ(run.final.at("State"), "Completed") << run.final.dump();
        ExpectCaptureSteps(run, rig.PatternCount());
        const auto groups = run.final.at("Output").at("groups");
        ASSERT_EQ(groups.size(), 1U);
        const auto points = rig.ScanPoints(groups.at(0).at("scan"));
        ASSERT_GT(points.size(), 1000U);
        const double rms = Kor::Testing::CloudCompareRMS(points, dragon);
        RecordProperty("cloudCompareRMS", std::to_string(rms));
        EXPECT_LT(rms, 0.2);
    });
}

// Streams that go wrong, one after another on one link: each ends as it should, a failed one
// records nothing, and the engine serves the next task.
TEST(CaptureStreamingTest, BrokenStreamsFailClearlyAndRecordNothingWrong) {
    // The first pattern of camera 0 or 1 as the scanner renders it, with its descriptor changed.
    const auto image = [](const json& changes, int camera = 0) {
        return json{{"image", changes}, {"camera", camera}};
    };
    // Black in place of the first pattern: were it used, the scan would be off the sphere.
    const auto black = [](const json& changes, int camera) {
        return json{{"image", changes}, {"camera", camera}, {"fill", 0}};
    };
    const json all = {{"captures", -1}};
    const std::string unusable = "The scanner sent an unusable image for capture 1 of camera 0: ";
    const struct {
        const char* name;
        json steps;
        std::string error;  // empty: the scan completes
        std::string warning;
    } cases[] = {
        {"FailedWithItsError", {{{"captures", 3}}, {{"fail", "The projector overheated."}}}, "The projector overheated.", ""},
        {"FailedWithoutError", {{{"captures", 1}}, {{"fail", ""}}}, "Scan capture failed.", ""},
        {"CompletedBeforeAnyImage", json::array(), "The scanner sent no scan captures.", ""},
        {"StateAsANumber", {{{"captures", 1}}, {{"update", {{"State", 4}}}}, {{"wait", "cancel"}}},
         "The scanner sent an unreadable scan task update: [json.exception.type_error.302] type must be string, "
         "but is number",
         ""},
        {"CameraOneFirst", {black({}, 1), all}, "", "Dropping unpaired scan capture buffer (camera 1, capture 0)."},
        {"TwoCameraZeroImages", {black({}, 0), all}, "", ""},
        {"MismatchedIndexPair", {all, image({}, 0), black({{"index", 1}}, 1)}, "",
         "Dropping unpaired scan capture buffer (camera 1, capture 1)."},
        {"ShortPayload", {{{"image", json::object()}, {"bytes", 1000}}, all},
         unusable + "An image buffer holds 1000 bytes, but its header announces 206976.", ""},
        {"NegativeRows", {image({{"rows", -1}}), all},
         unusable + "An image header has -1 rows, 528 columns and a step of 528 bytes; none may be negative.", ""},
        {"BillionRows", {image({{"rows", 1e9}}), all},
         unusable + "An image buffer holds 206976 bytes, but its header announces 528000000000.", ""},
        {"WidestPixelType", {image({{"type", 4095}}), all},
         unusable + "An image header's step of 528 bytes is shorter than its rows of 540672 bytes.", ""},
        {"StepBelowColumns", {image({{"step", 527}}), all},
         unusable + "An image header's step of 527 bytes is shorter than its rows of 528 bytes.", ""},
    };
    InPrivateNetwork([&] {
        StreamingRig rig;
        const int patterns = rig.PatternCount();
        std::size_t scans = 0;
        for (const auto& row : cases) {
            SCOPED_TRACE(row.name);
            Kor::Testing::LogCapture log;
            StreamingRig::Script({{"steps", row.steps}});
            const auto run = rig.Scan();
            if (row.error.empty()) {
                ASSERT_EQ(run.final.at("State"), "Completed") << run.final.dump();
                ExpectCaptureSteps(run, patterns);
                const auto groups = run.final.at("Output").at("groups");
                ASSERT_EQ(groups.size(), ++scans);
                const double rms = SphereRMS(rig.ScanPoints(groups.back().at("scan")));
                EXPECT_LT(rms, 0.1);
            } else {
                EXPECT_EQ(run.final.at("State"), "Failed");
                EXPECT_EQ(run.final.value("Error", std::string()), row.error);
            }
            if (!row.warning.empty()) {
                EXPECT_TRUE(log.Contains(google::GLOG_WARNING, row.warning));
            }
            EXPECT_EQ(rig.ScanGroups().size(), scans) << "the engine serves on, and no wrong scan was recorded";
        }
    });
}

// Cancelling while the scanner has sent nothing yet ends the scan at once and the scanner's task
// with it, and the user interface hears of the end once, from the engine: the scanner's answer to
// the cancellation is not relayed besides it.
TEST(CaptureStreamingTest, CancellingWhileWaitingCancelsTheScannersTask) {
    const struct {
        const char* name;
        bool byIndex;
        // How often the scanner is told: a cancellation of the scan by its index goes to the
        // scanner, and the engine does not tell it again; the interface's cancellation of all its
        // tasks relays none, as the scan is not a relayed task, and the engine tells it.
        std::size_t told;
    } rows[] = {
        {"all the interface's tasks", false, 1},
        {"the scan by its index", true, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        InPrivateNetwork([&] {
            StreamingRig rig;
            StreamingRig::Script({{"steps", {{{"progress", "Waiting for the turntable"}}, {{"wait", "cancel"}}}}});
            std::chrono::steady_clock::time_point cancelled;
            std::int64_t index = 0;
            const auto run = rig.Scan([&](const std::string&, std::int64_t scanIndex) {
                index = scanIndex;
                cancelled = std::chrono::steady_clock::now();
                rig.ui.Client().SendText(
                    row.byIndex
                        ? json{{"CancelTasks", {{{"Index", scanIndex}, {"Type", "NewScan"}}}}}.dump()
                        : std::string(R"({"CancelAllTasks": null})"));
            });
            EXPECT_EQ(run.final.at("State"), "Cancelled");
            // At once, with room for a loaded machine: the engine's wait for a silent scanner, which
            // could also end it, takes minutes.
            EXPECT_LT(run.finished - cancelled, std::chrono::seconds(30));
            // The scanner's cancelled task ended its "NewScan" before it runs the journal request.
            std::vector<json> cancels;
            for (const auto& entry : AskScanner("Journal")) {
                if (entry.at(0) == "CancelTasks") {
                    cancels.push_back(entry.at(1));
                }
            }
            EXPECT_EQ(cancels, std::vector<json>(row.told, json::parse(R"([{"Index":)" + std::to_string(index) +
                                                                       R"(,"Type":"NewScan"}])")));
            EXPECT_EQ(rig.ScanGroups(), json::array());
        });
    }
}

// A second interface numbers its tasks from 1 as the first does. Under the index of the first's
// running scan, its relayed task is refused at once, naming the index, and its cancellation of its
// own task ends that task alone: neither reaches the scanner, where it would be taken for the
// scan. The scan goes on and is answered once, and the task lane is free afterwards.
TEST(CaptureStreamingTest, AnotherInterfaceUnderTheScansIndexLeavesTheScanAlone) {
    const struct {
        const char* name;
        std::function<void(UserInterface&, std::int64_t)> act;
        const char* state;
        std::string error;
    } rows[] = {
        {"CalibrateCameras", [](UserInterface& other, std::int64_t index) { other.Send(index, "CalibrateCameras"); },
         "Failed", "Task index 2 is in use by another running task; send this task under another index."},
        {"CancelTasks of its own task",
         [](UserInterface& other, std::int64_t index) {
             other.Send(index, "ListProjects");
             other.Client().SendText(json{{"CancelTasks", {{{"Index", index}, {"Type", "ListProjects"}}}}}.dump());
         },
         "Cancelled", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        InPrivateNetwork([&] {
            StreamingRig rig;
            UserInterface other(rig.engine.Port());
            const auto linked = AskScanner("Journal").size();
            StreamingRig::Script(
                {{"steps", {{{"progress", "Waiting for the turntable"}}, {{"wait", "release"}}, {{"captures", -1}}}}});
            json answer;
            const auto run = rig.Scan([&](const std::string&, std::int64_t index) {
                ASSERT_EQ(index, 2);
                row.act(other, index);
                answer = other.Final(index);
                AskScanner("Release");
            });
            EXPECT_EQ(run.final.at("State"), "Completed") << run.final.dump();
            EXPECT_EQ(answer.at("State"), row.state) << answer.dump();
            EXPECT_EQ(answer.value("Error", ""), row.error);
            // Answered once, and the lane serves the other interface.
            EXPECT_EQ(other.Call(3, "ListProjects").at("State"), "Completed");
            for (const auto& final : other.TakeFinals()) {
                EXPECT_NE(final.at("Index"), 2) << final.dump();
            }
            const auto journal = AskScanner("Journal");
            for (auto entry = journal.begin() + static_cast<std::ptrdiff_t>(linked); entry != journal.end(); ++entry) {
                EXPECT_TRUE(entry->at(0) == "ScriptScan" || entry->at(0) == "NewScan" || entry->at(0) == "SystemInfo")
                    << entry->dump();
            }
        });
    }
}

// The other way round: a scan under the index of another interface's relayed task, which the
// scanner runs, is refused before the scanner hears of it.
TEST(CaptureStreamingTest, AScanUnderAnotherInterfacesTaskIndexIsRefused) {
    InPrivateNetwork([] {
        StreamingRig rig;
        UserInterface other(rig.engine.Port());
        const auto index = rig.nextIndex++;
        other.Send(index, "Slow", 600000);
        EXPECT_EQ(other.Call(index + 1, "ListProjects").at("State"), "Completed");
        rig.ui.Send(index, "NewScan", scanSettings);
        const auto refused = rig.ui.Final(index);
        EXPECT_EQ(refused.at("State"), "Failed");
        EXPECT_EQ(refused.value("Error", ""), "Task index " + std::to_string(index) +
                                                  " is in use by another running task; send this task "
                                                  "under another index.");
        other.Client().SendText(json{{"CancelTasks", {{{"Index", index}, {"Type", "Slow"}}}}}.dump());
        EXPECT_EQ(other.Final(index).at("State"), "Cancelled");
        for (const auto& entry : AskScanner("Journal")) {
            EXPECT_NE(entry.at(0), "NewScan");
        }
    });
}

// A scanner that ends the scan "Cancelled" on its own, as when its user stops it there: the scan
// ends, reported cancelled once, and the task lane is free. Relayed, that report would stand
// beside the engine's own, and the engine's scan would wait on for captures that never come.
TEST(CaptureStreamingTest, AScanTheScannerCancelsIsAnsweredOnce) {
    const struct {
        const char* name;
        json steps;
    } rows[] = {
        {"before any capture", {{{"progress", "Capturing"}}, {{"cancel", true}}}},
        {"after two captures", {{{"progress", "Capturing"}}, {{"captures", 2}}, {{"cancel", true}}}},
    };
    InPrivateNetwork([&] {
        StreamingRig rig;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            StreamingRig::Script({{"steps", row.steps}});
            const auto run = rig.Scan();
            EXPECT_EQ(run.final.at("State"), "Cancelled") << run.final.dump();
            EXPECT_EQ(rig.ScanGroups(), json::array());
        }
    });
}

// A scan cancelled by its interface is answered at once by the engine, while the scanner, slow to
// stop, still owes its own end of the scan. Until that comes, the scan's index is refused to every
// task: one sent under it would be taken for the scan by the scanner, and the scan's end for its.
TEST(CaptureStreamingTest, ACancelledScansIndexStaysHeldUntilTheScannerEndsTheScan) {
    InPrivateNetwork([] {
        StreamingRig rig;
        UserInterface other(rig.engine.Port());
        // Long beside the engine's answer, which comes within the half second of its wait.
        StreamingRig::Script({{"steps", {{{"progress", "Capturing"}}, {{"wait", "cancel"}, {"linger", 5000}}}}});
        const auto index = rig.nextIndex++;
        rig.ui.Send(index, "NewScan", scanSettings);
        for (;;) {
            const auto frame = json::parse(rig.ui.Client().NextText());
            if (frame.contains("Task") && frame.at("Task").at("Index") == index &&
                frame.at("Task").value("Progress", json::object()).contains("NewScan")) {
                break;
            }
        }
        rig.ui.Client().SendText(json{{"CancelTasks", {{{"Index", index}, {"Type", "NewScan"}}}}}.dump());
        EXPECT_EQ(rig.ui.Final(index).at("State"), "Cancelled");

        for (auto* ui : {&rig.ui, &other}) {
            const auto refused = ui->Call(index, "CalibrateCameras");
            EXPECT_EQ(refused.value("Error", ""), "Task index " + std::to_string(index) +
                                                      " is in use by another running task; send this task under "
                                                      "another index.");
        }
        // The scanner runs its tasks in turn: the scan's end came before this answer.
        EXPECT_EQ(other.Call(index + 1, "SystemInfo").at("State"), "Completed");
        const auto calibration = other.Call(index, "CalibrateCameras");
        EXPECT_EQ(calibration.at("State"), "Completed") << calibration.dump();
        EXPECT_EQ(calibration.at("Type"), "CalibrateCameras");
        EXPECT_EQ(rig.ui.Call(index + 2, "SystemInfo").at("State"), "Completed");
        for (auto* ui : {&rig.ui, &other}) {
            for (const auto& final : ui->TakeFinals()) {
                EXPECT_NE(final.at("Type"), "NewScan") << "the scan's late end was passed on: " << final.dump();
            }
        }
    });
}

// Whatever the scanner sends after the end it reported, the scan is answered once, with what
// that end said; what came after is dropped with a warning.
TEST(CaptureStreamingTest, AScanIsAnsweredOnceWhateverTheScannerSendsAfterItsEnd) {
    const struct {
        const char* name;
        json end;
        const char* error;
    } rows[] = {
        {"Completed twice", {{"State", "Completed"}}, "The scanner sent no scan captures."},
        {"Failed, then Completed", {{"State", "Failed"}, {"Error", "The lens cap is on."}}, "The lens cap is on."},
    };
    InPrivateNetwork([&] {
        StreamingRig rig;
        for (const auto& row : rows) {
            SCOPED_TRACE(row.name);
            Kor::Testing::LogCapture log;
            StreamingRig::Script({{"steps", {{{"update", row.end}}, {{"progress", "Late words"}}}}});
            const auto run = rig.Scan();
            EXPECT_EQ(run.final.at("State"), "Failed") << run.final.dump();
            EXPECT_EQ(run.final.value("Error", ""), row.error);
            EXPECT_TRUE(run.scannerSteps.empty()) << ::testing::PrintToString(run.scannerSteps);
            EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Dropping the Completed report of task " +
                                                               std::to_string(rig.nextIndex - 2) +
                                                               " (NewScan) after its end: "));
        }
    });
}

// A link lost in the middle of a scan fails it with its own text; without a link there is no
// scan at all.
// Any index is a task's: scans under negative ones end with their one final report each, and
// the task lane is free for another interface afterwards.
TEST(CaptureStreamingTest, ScansUnderNegativeIndexesEndAndHoldNobody) {
    InPrivateNetwork([] {
        StreamingRig rig;
        UserInterface other(rig.engine.Port());
        for (const std::int64_t index : {-1, -3, -5}) {
            SCOPED_TRACE(index);
            StreamingRig::Script({{"steps", {{{"progress", "Capturing"}}, {{"captures", -1}}}}});
            rig.nextIndex = index;
            other.Send(1, "ListProjects");
            const auto run = rig.Scan();
            EXPECT_EQ(run.final.at("State"), "Completed") << run.final.dump();
            EXPECT_EQ(run.scannerSteps, std::vector<std::string>{"Capturing"});
            EXPECT_EQ(other.Final(1).at("State"), "Completed");
        }
        EXPECT_EQ(rig.ScanGroups().size(), 3U);
    });
}

// A user's DisconnectScanner, or a ConnectScanner that replaces the link, mid scan: the old
// scanner cancels the scan before its link closes, and the scan fails once, saying why.
TEST(CaptureStreamingTest, ALinkChangeByTheUserCancelsTheScanOnTheOldScanner) {
    const struct {
        const char* linkTask;
        json input;
        std::string error;
    } rows[] = {
        {"DisconnectScanner", nullptr, "The scanner connection was closed by the user's DisconnectScanner."},
        {"ConnectScanner", "127.0.0.1", "The scanner connection was replaced by the user's ConnectScanner."},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.linkTask);
        InPrivateNetwork([&] {
            StreamingRig rig;
            UserInterface other(rig.engine.Port());
            StreamingRig::Script({{"steps", {{{"captures", 2}}, {{"progress", "Turning"}}, {{"wait", "cancel"}}}}});
            std::int64_t index = 0;
            const auto run = rig.Scan([&](const std::string&, std::int64_t scan) {
                index = scan;
                other.Send(1, row.linkTask, row.input);
            });
            EXPECT_EQ(run.final.at("State"), "Failed");
            EXPECT_EQ(run.final.value("Error", std::string()), row.error);
            EXPECT_EQ(other.Final(1).at("State"), "Completed");
            const auto journal = AskScanner("Journal");
            const json cancel{"CancelTasks", {{{"Index", index}, {"Type", "NewScan"}}}};
            const auto cancelled = std::find(journal.begin(), journal.end(), cancel);
            EXPECT_NE(cancelled, journal.end()) << journal.dump();
            EXPECT_EQ(std::count(journal.begin(), journal.end(), cancel), 1);
            if (!row.input.is_null()) {
                const json linking{"GetProtocolInfo", nullptr};
                const auto relinked = std::find(journal.rbegin(), journal.rend(), linking).base();
                EXPECT_LT(cancelled, relinked) << "The new link came first: " << journal.dump();
            }
            EXPECT_EQ(rig.ScanGroups(), json::array());
        });
    }
}

TEST(CaptureStreamingTest, ALostLinkFailsTheScan) {
    InPrivateNetwork([] {
        StreamingRig rig;
        StreamingRig::Script({{"steps", {{{"captures", 3}}, {{"progress", "Turning"}}, {{"wait", "cancel"}}}}});
        const auto run = rig.Scan([&](const std::string&, std::int64_t) { rig.scanner.Kill(); });
        EXPECT_EQ(run.final.at("State"), "Failed");
        EXPECT_EQ(run.final.value("Error", std::string()), "The scanner connection was lost.");
        EXPECT_EQ(rig.ScanGroups(), json::array());

        const auto unlinked = rig.Scan();
        EXPECT_EQ(unlinked.final.value("Error", std::string()), "Cannot scan.  No scanner is connected.");
        EXPECT_TRUE(unlinked.scannerSteps.empty());
    });
}

// A link at the engine's calibration folder or its cameras folder, leading to the user's copy with
// another rig's cameras or with a text that is no JSON: the scan fails naming the link and records
// nothing, and no byte of the user's file reaches the answer or the log. By path, the other cameras
// became the scan's, and the JSON library's text quoted the user's file to the client and the log.
TEST(CaptureStreamingTest, ACalibrationBehindALinkFailsTheScanNamingIt) {
    InPrivateNetwork([] {
        StreamingRig rig;
        const auto& workspace = rig.engine.Workspace();
        const std::string theirs = rig.directory / "Theirs";
        fs::copy(workspace.CalibrationDirectory(), theirs, fs::copy_options::recursive);
        const std::string words = "the user's own words";
        json otherRig;
        Kor::ReadJson(workspace.CameraCalibrationFilename(), otherRig);
        otherRig.at("cameras").at(1)["translation"] = {-999.0, 0.0, 0.0};
        const struct {
            const char* name;
            std::string text;
        } contents[] = {
            {"another rig's cameras", otherRig.dump(4)},
            {"a text that is no JSON", "[\"" + words},
        };
        const struct {
            const char* name;
            std::string link, target;
        } placements[] = {
            {"the calibration folder", workspace.CalibrationDirectory(), theirs},
            {"the cameras folder", workspace.CameraCalibrationDirectory(), theirs + "/Cameras"},
        };
        for (const auto& placement : placements) {
            for (const auto& content : contents) {
                SCOPED_TRACE(std::string(placement.name) + ", " + content.name);
                Kor::Testing::WriteFileBytes(theirs + "/Cameras/Cameras.json", content.text);
                const std::string aside = rig.directory / "Aside";
                fs::rename(placement.link, aside);
                fs::create_directory_symlink(placement.target, placement.link);
                Kor::Testing::LogCapture log;
                StreamingRig::Script({{"steps", {{{"captures", 1}}, {{"wait", "cancel"}}}}});
                const auto run = rig.Scan();
                EXPECT_EQ(run.final.at("State"), "Failed");
                EXPECT_EQ(run.final.value("Error", std::string()),
                          "Cannot use " + workspace.CameraCalibrationFilename() + ": " + placement.link +
                              " is a symbolic link, which is never followed.");
                for (const auto& text : log.Texts()) {
                    EXPECT_EQ(text.find(words), std::string::npos) << text;
                }
                EXPECT_EQ(rig.ScanGroups(), json::array());
                fs::remove(placement.link);
                fs::rename(aside, placement.link);
            }
        }
    });
}

} // namespace
