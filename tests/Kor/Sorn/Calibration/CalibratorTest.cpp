/*
 * Checks a calibrator's life from its empty run directory, through captures, to the moment its run
 * replaces the stored result. Captures add observations that are mirrored in a file under the
 * run's Details folder, and Calibrate writes its report and result there before the error
 * statistics are held against their limits. The statistics are set by the tests on
 * ScriptedCalibrator, so acceptance can be steered without computing a real calibration. Workspace
 * snapshots taken before a step and compared after it show that a failure left the stored result
 * alone, and armed file faults produce those failures at a chosen point.
 */
#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CalibratorFixture.h"
#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Support/ThrownMessage.h"
#include "Support/FileFaults.h"

namespace {

namespace fs = std::filesystem;
using Kor::Sorn::Calibration::Calibrator;
using Kor::Testing::CalibrationWorkspace;
using Kor::Testing::CardViews;
using Kor::Testing::Errors;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::ScriptedCalibrator;
using Kor::Testing::ThrownMessage;

// Discards the progress messages, for the tests that look at the outcome alone.
const auto noProgress = [](const std::string&) {};

// Reads the size from disk rather than from the calibrator's memory, so a test can tell whether
// the two agree. This overload of file_size throws when the file is missing, which fails the test
// instead of yielding a number.
std::uintmax_t ObservationFileSize(const ScriptedCalibrator& calibrator) {
    return fs::file_size(calibrator.DetailsDirectory() + "/Observations.bin");
}

TEST(CalibratorTest, CaptureFilenames) {
    struct Case {
        int camera, focus, pose;
        const char* extension;
        const char* expected;
    };
    // The negative focus keeps its minus sign after the separating hyphen, so focus -5 gives
    // "focus--5". Numbers are not padded, as pose 3 and pose 56 show.
    const Case cases[] = {
        {1, 20, 3, ".jpg", "a/camera-1-focus-20-pose-3.jpg"},
        {1, -5, 3, ".jpg", "a/camera-1-focus--5-pose-3.jpg"},
        {0, 0, 56, ".png", "a/camera-0-focus-0-pose-56.png"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Calibrator::CaptureFilename("a", c.camera, c.focus, c.pose, c.extension), c.expected);
    }
}

// A new run starts from an empty run directory laid out for what it will save.
TEST(CalibratorTest, RunDirectoryIsPreparedEmpty) {
    CalibrationWorkspace workspace;
    // Planted before the calibrator exists, so that its construction has something to clear away.
    Kor::Sorn::WriteBinary(workspace.run + "/Stale/file.txt", std::string("stale"));
    CardViews views;
    {
        // The inner scope ends this calibrator before a second one is built on the same run
        // directory.
        ScriptedCalibrator fresh("Result.txt", workspace.result, workspace.run, views.cards, {});
        EXPECT_TRUE(fs::is_directory(workspace.run + "/Details/Captures"));
        EXPECT_FALSE(fs::exists(workspace.run + "/Stale"));
        // Counts the entries directly under the run directory: with Details there, a count of 1
        // means that nothing else was left or created beside it.
        EXPECT_EQ(std::distance(fs::directory_iterator(workspace.run), fs::directory_iterator()), 1);
        // No capture has been added, so there is no card to return and the call must throw.
        EXPECT_EQ(ThrownMessage([&] { fresh.DetectedCard(); }), "Calibration card not detected");
    }
    // This form of the constructor is given a list holding one capture and lays the directory out
    // differently: Details exists, but the Captures folder made by the calibrator above is gone. A
    // detected card is available at once, without an AddCapture call.
    ScriptedCalibrator resumed("Result.txt", workspace.result, workspace.run, views.cards, {{0, 1, 0}}, {}, {});
    EXPECT_TRUE(fs::is_directory(workspace.run + "/Details"));
    EXPECT_FALSE(fs::exists(workspace.run + "/Details/Captures"));
    EXPECT_EQ(resumed.DetectedCard().Size(), views.cards[0].Size());
}

// A capture that cannot be taken is refused with nothing recorded.
TEST(CalibratorTest, RefusedCapturesRecordNothing) {
    CalibrationWorkspace workspace;
    CardViews views;
    ScriptedCalibrator calibrator("Result.txt", workspace.result, workspace.run, views.cards, {});
    // One good capture sets the baseline. It also fixes 640 x 480 as the image size of camera 0,
    // which the size cases below rely on.
    calibrator.AddCapture(views.Card(0, 1), 20, 0, 0);
    ASSERT_EQ(calibrator.chosenCard, 0);
    const auto observations = calibrator.observations.size();
    // Stops the test if the baseline is nearly empty, since unchanged counts would then prove
    // little.
    ASSERT_GT(observations, 8u);
    const auto fileSize = ObservationFileSize(calibrator);

    // Both images have the expected 640 x 480 size, so they can be refused for their pixel format
    // alone and not for their dimensions.
    cv::Mat wide(480, 640, CV_16UC1, cv::Scalar(30000));
    cv::Mat twoChannels(480, 640, CV_8UC2, cv::Scalar(0));
    struct Case {
        const char* name;
        cv::Mat image;
        int camera;
        int pose;
        std::string message;
    };
    // The cases differ from a usable capture in one respect, so the message shows which check
    // refused them. The one-pixel image has a plain 8-bit, three-channel format and fails on its
    // size. The two-channel image goes to camera 2, which has no captures yet and therefore no
    // size to compare with.
    const std::vector<Case> cases = {
        {"empty image", cv::Mat(), 0, 1, "Assertion failed: !image.empty()"},
        {"negative camera", views.Grey(), -1, 1, "Assertion failed: cameraIndex >= 0"},
        {"negative pose", views.Grey(), 0, -1, "Assertion failed: poseIndex >= 0"},
        {"other size", cv::Mat(240, 320, CV_8UC1, cv::Scalar(128)), 0, 1,
         "Expected image size 640 x 480 for camera 0, got 320 x 240."},
        {"one pixel", cv::Mat(1, 1, CV_8UC3, cv::Scalar(1, 2, 3)), 0, 1,
         "Expected image size 640 x 480 for camera 0, got 1 x 1."},
        {"16-bit", wide, 0, 1, Kor::Sorn::Calibration::CalibratorMessages::UnsupportedImage},
        {"two channels", twoChannels, 2, 1, Kor::Sorn::Calibration::CalibratorMessages::UnsupportedImage},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases run on the same calibrator, so anything one of them recorded would also upset
        // the counts of those after it.
        EXPECT_EQ(ThrownMessage([&] { calibrator.AddCapture(c.image, 20, c.camera, c.pose); }), c.message);
        EXPECT_EQ(calibrator.captures.size(), 1u);
        // Matters most for the case with camera 2: growing the camera list before the image is
        // checked would leave 3 entries here instead of 1.
        EXPECT_EQ(calibrator.cameras.size(), 1u);
        EXPECT_EQ(calibrator.observations.size(), observations);
        EXPECT_EQ(ObservationFileSize(calibrator), fileSize);
    }

    // A default-constructed calibrator has no directories. The image and the indexes passed to it
    // are acceptable, so the missing directories are what it reports.
    ScriptedCalibrator placeholder;
    EXPECT_EQ(ThrownMessage([&] { placeholder.AddCapture(views.Grey(), 20, 0, 0); }),
              Kor::Sorn::Calibration::CalibratorMessages::DirectoriesNotSpecified);
    EXPECT_EQ(ThrownMessage([&] { placeholder.Calibrate(noProgress); }), "Cannot calibrate.  There are no captures.");
}

// The card shown first is chosen, later images are searched for it only, and every capture is
// listed even when it shows no card; the observation file always holds every observation.
TEST(CalibratorTest, ChoosesTheCardAndRecordsEveryCapture) {
    CalibrationWorkspace workspace;
    CardViews views;
    ScriptedCalibrator calibrator("Result.txt", workspace.result, workspace.run, views.cards, {});
    // A plain grey image shows no card, so the choice stays open at -1, yet the capture counts.
    // Its camera index 1 makes the camera list grow to 2 entries, and the entry for camera 0 keeps
    // a width of 0 because no image came from it.
    calibrator.AddCapture(views.Grey(), 20, 1, 0);
    EXPECT_EQ(calibrator.chosenCard, -1);
    EXPECT_EQ(calibrator.cameras.size(), 2u);
    EXPECT_EQ(calibrator.cameras[0].resolution.width, 0);
    EXPECT_EQ(ThrownMessage([&] { calibrator.Calibrate(noProgress); }),
              "Cannot calibrate.  No calibration cards were detected.");

    // The first argument of Card picks the card, so this view makes card 1 the chosen one.
    calibrator.AddCapture(views.Card(1, 2), 20, 1, 1);
    EXPECT_EQ(calibrator.chosenCard, 1);
    const auto smallCardCorners = calibrator.observations.size();
    EXPECT_GT(smallCardCorners, 0u);
    // Shows card 0 after card 1 was chosen: no observation is added, but the capture itself is
    // still listed, which is why the total below is 4.
    calibrator.AddCapture(views.Card(0, 3), 20, 1, 2);
    EXPECT_EQ(calibrator.observations.size(), smallCardCorners) << "the other card is no longer looked for";
    calibrator.AddCapture(views.Card(1, 4), 30, 1, 3);
    EXPECT_EQ(calibrator.captures.size(), 4u);
    // An observation takes 56 bytes and the file has no header or trailer, so 10 observations
    // would give exactly 560 bytes. Changing the stored record changes this factor here and in the
    // failed-write test.
    EXPECT_EQ(ObservationFileSize(calibrator), 56 * calibrator.observations.size());
    EXPECT_TRUE(fs::exists(Calibrator::CaptureFilename(calibrator.CapturesDirectory(), 1, 30, 3, ".jpg")));
    // The observations come from the second and fourth captures, poses 1 and 3. The grey image and
    // the view of the other card, poses 0 and 2, contribute none.
    for (const auto& observation : calibrator.observations) {
        EXPECT_EQ(observation.camera, 1);
        EXPECT_TRUE(observation.object == 1 || observation.object == 3);
    }

    // Only camera 1 was imaged: camera 0 has no resolution, so the run cannot start.
    EXPECT_EQ(ThrownMessage([&] { calibrator.Calibrate(noProgress); }),
              "Cannot calibrate cameras. There are no captures for camera 0.");
    // The refused calibration drops no captures, so a user could still add the ones for camera 0.
    EXPECT_EQ(calibrator.captures.size(), 4u);
}

// A failed write of the observation file records nothing of the capture, and the run can go on.
TEST(CalibratorTest, FailedObservationWriteRecordsNothing) {
    CalibrationWorkspace workspace;
    CardViews views;
    ScriptedCalibrator calibrator("Result.txt", workspace.result, workspace.run, views.cards, {});
    // With image saving off, the first file committed by a capture is the observation file, so a
    // fault at commit 0 hits that file and not an image.
    calibrator.saveCaptureImages = false;
    calibrator.AddCapture(views.Card(0, 1), 20, 0, 0);
    // A copy, not a reference, so the later capture cannot change what is compared against. The
    // file is kept as bytes because a rewrite of equal length would escape a size check.
    const auto observations = calibrator.observations;
    const std::string file = ReadFileBytes(calibrator.DetailsDirectory() + "/Observations.bin");
    {
        // The faults last for this block, so the checks and the repeated capture below run with
        // working file calls.
        Kor::Testing::ArmedFileFaults faults(0);
        EXPECT_ANY_THROW(calibrator.AddCapture(views.Card(0, 2), 20, 0, 1));
    }
    EXPECT_EQ(calibrator.observations.size(), observations.size());
    EXPECT_EQ(calibrator.captures.size(), 1u);
    EXPECT_EQ(ReadFileBytes(calibrator.DetailsDirectory() + "/Observations.bin"), file);
    // Repeats the failed capture with the same camera, focus and pose. It must be taken as new,
    // and the file must then hold the old and the new observations together.
    calibrator.AddCapture(views.Card(0, 2), 20, 0, 1);
    EXPECT_EQ(calibrator.captures.size(), 2u);
    EXPECT_EQ(ObservationFileSize(calibrator), 56 * calibrator.observations.size());
}

// The run takes the result's place only when both statistics are finite, over some corners and
// within their limits (equal passes); otherwise the old result stays as it was and the report is
// kept in the run.
TEST(CalibratorTest, LimitsDecideWhetherTheRunReplacesTheResult) {
    // Comparisons with NaN are false, so a check written as "reject if above the limit" would let
    // it through. The NaN cases hold the check to the form "accept if within the limit".
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Kor::Calibration::ReprojectionErrors errors;
        std::string message;  // empty: accepted
    };
    // Errors takes the corner count, the RMSE and the median. An RMSE of 5.0000001 is refused
    // although the message prints it as 5.000000, because six decimals round the excess away. With
    // no corners both statistics are -1, which lies below the limits, so it takes the count of 0
    // to refuse the run, and the refusal is worded as one of RMSE.
    const std::vector<Case> cases = {
        {"within", Errors(100, 0.4, 0.3), ""},
        {"at both limits", Errors(100, 5, 2), ""},
        {"RMSE above", Errors(100, 5.0000001, 0.3),
         "Camera calibration is rejected due to large RMSE.  RMSE must be less than 5.000000, got 5.000000."},
        {"median above", Errors(100, 0.4, 2.5),
         "Camera calibration is rejected due to large median error.  The median error must be less than 2.000000, "
         "got 2.500000."},
        {"RMSE tested first", Errors(100, 6, 3),
         "Camera calibration is rejected due to large RMSE.  RMSE must be less than 5.000000, got 6.000000."},
        {"NaN RMSE", Errors(100, nan, 0.3),
         "Camera calibration is rejected due to large RMSE.  RMSE must be less than 5.000000, got nan."},
        {"NaN median", Errors(100, 0.4, nan),
         "Camera calibration is rejected due to large median error.  The median error must be less than 2.000000, "
         "got nan."},
        {"no corners", Errors(0, -1, -1),
         "Camera calibration is rejected due to large RMSE.  RMSE must be less than 5.000000, got -1.000000."},
    };
    CardViews views;
    // The view is made once and shared, while each case gets its own workspace, because an
    // accepted case replaces the result and a rejected one leaves its run behind.
    const cv::Mat image = views.Card(0, 5);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalibrationWorkspace workspace;
        const std::string before = CalibrationWorkspace::Snapshot(workspace.result);
        ScriptedCalibrator calibrator("Result.txt", workspace.result, workspace.run, views.cards, {});
        calibrator.AddCapture(image, 20, 0, 0);
        // Must be set before Calibrate, which judges the run by these statistics and not by
        // anything worked out from the image.
        calibrator.errors = c.errors;
        std::vector<std::string> progress;
        if (c.message.empty()) {
            EXPECT_EQ(calibrator.Calibrate([&](const std::string& step) { progress.push_back(step); }),
                      "Scripted report 1\n");
            // The run directory is gone because it was moved into the result's place, taking its
            // Details folder with it. The files checked below are therefore the run's own.
            EXPECT_FALSE(fs::exists(workspace.run));
            EXPECT_EQ(ReadFileBytes(workspace.result + "/Result.txt"), "new result");
            EXPECT_EQ(ReadFileBytes(workspace.result + "/Details/Results.txt"), "Scripted report 1\n");
            EXPECT_TRUE(fs::exists(workspace.result + "/Details/Parameters.json"));
            EXPECT_TRUE(fs::exists(workspace.result + "/Details/Observations.bin"));
            EXPECT_EQ(progress, std::vector<std::string>{"Calibration complete"});
        } else {
            // The report and the new result are already written when the limits are tested, which
            // is why both can be read from the run directory after the throw.
            EXPECT_EQ(ThrownMessage([&] { calibrator.Calibrate(noProgress); }), c.message);
            EXPECT_EQ(CalibrationWorkspace::Snapshot(workspace.result), before);
            EXPECT_EQ(ReadFileBytes(workspace.run + "/Details/Results.txt"), "Scripted report 1\n");
            EXPECT_EQ(ReadFileBytes(workspace.run + "/Result.txt"), "new result");
        }
    }
}

// Whichever commit of the run fails, the workspace keeps a whole calibration: the old one until
// the run has taken its place, the new one after.
TEST(CalibratorTest, AFailingCommitNeverLeavesTheWorkspaceWithoutACalibration) {
    CardViews views;
    const cv::Mat image = views.Card(0, 6);
    bool accepted = false;
    // Fails commit 0, then 1, and so on, until a calibration gets through because it has fewer
    // commits than failAt. With 3 commits, rounds 0 to 2 would fail and round 3 would be accepted.
    // The bound of 50 ends the loop if none gets through, and the check after it reports that.
    for (std::int64_t failAt = 0; !accepted && failAt < 50; ++failAt) {
        SCOPED_TRACE("failing commit " + std::to_string(failAt));
        CalibrationWorkspace workspace;
        const std::string before = CalibrationWorkspace::Snapshot(workspace.result);
        ScriptedCalibrator calibrator("Result.txt", workspace.result, workspace.run, views.cards, {});
        // Captured before the faults are armed, so the commits counted are those of Calibrate and
        // not those of the capture.
        calibrator.AddCapture(image, 20, 0, 0);
        calibrator.errors = Errors(100, 0.4, 0.3);
        try {
            // Declared inside the try block so that the faults end with it, before the snapshots
            // and files below are read. The flag after the call is reached only if Calibrate
            // returned.
            Kor::Testing::ArmedFileFaults faults(failAt);
            calibrator.Calibrate(noProgress);
            accepted = true;
        } catch (const std::exception&) {
        }
        if (accepted) {
            EXPECT_EQ(ReadFileBytes(workspace.result + "/Result.txt"), "new result");
            EXPECT_FALSE(fs::exists(workspace.run));
        } else {
            EXPECT_EQ(CalibrationWorkspace::Snapshot(workspace.result), before);
        }
        // No renamed-aside copy of the old result is left behind.
        EXPECT_EQ(std::distance(fs::directory_iterator(workspace.root / "Calibration"), fs::directory_iterator()), 1);
    }
    EXPECT_TRUE(accepted);
}

// Once the run has taken the result's place, the calibrator writes nothing more: a further
// capture or calibration fails as the run directory is gone, and the accepted result stays byte
// for byte. A calibrator that held on to its run folders wrote the capture's observations, or the
// calibration's parameters, report and result, into the accepted result.
TEST(CalibratorTest, ASpentCalibratorLeavesTheAcceptedResultAsItIs) {
    enum class Step { Capture, Calibration };
    struct Case {
        const char* name;
        Step step;
        bool byACopy;        // taken by a copy made before the run was accepted
        bool oldResultStays; // the old result set aside cannot be deleted: the acceptance fails late
    };
    const std::vector<Case> cases = {
        {"a capture", Step::Capture, false, false},
        {"a calibration", Step::Calibration, false, false},
        {"a capture by a copy", Step::Capture, true, false},
        {"a calibration by a copy", Step::Calibration, true, false},
        {"a capture after a late failure", Step::Capture, false, true},
        {"a calibration after a late failure", Step::Calibration, false, true},
    };
    CardViews views;
    const cv::Mat image = views.Card(0, 7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CalibrationWorkspace workspace;
        ScriptedCalibrator calibrator("Result.txt", workspace.result, workspace.run, views.cards, {});
        calibrator.AddCapture(image, 20, 0, 0);
        calibrator.errors = Errors(100, 0.4, 0.3);
        // Copied after the capture and before the calibration, so the copy holds the same capture
        // and still names the run directory that the original is about to give up.
        ScriptedCalibrator copy = calibrator;
        if (c.oldResultStays) {
            // Removals fail with EACCES, so the new result is in place but the old one cannot be
            // cleared away. ThrownMessage returns "no exception" when nothing was thrown, so the
            // check below demands that this failure is reported to the caller.
            Kor::Testing::ArmedFileFaults faults(Kor::Testing::FileFaults::Calls::Removes, EACCES, 0, true);
            EXPECT_NE(ThrownMessage([&] { calibrator.Calibrate(noProgress); }), "no exception");
        } else {
            calibrator.Calibrate(noProgress);
        }
        // Holds for the late failure too: the exchange had been made before the removal failed.
        // Without it the rest of the case would compare against the wrong result.
        ASSERT_EQ(ReadFileBytes(workspace.result + "/Result.txt"), "new result");
        const std::string accepted = CalibrationWorkspace::Snapshot(workspace.result);

        // A reference, so that the capture count checked below is that of the object which made
        // the failing call.
        ScriptedCalibrator& spent = c.byACopy ? copy : calibrator;
        const std::string failure = ThrownMessage([&] {
            if (c.step == Step::Capture) {
                spent.AddCapture(image, 20, 0, 1);
            } else {
                spent.Calibrate(noProgress);
            }
        });
        // The same message is expected from captures and calibrations, originals and copies: they
        // fail on creating a file in the missing Details folder and must not create that folder
        // again.
        EXPECT_EQ(failure, "Cannot create a file in " + workspace.run + "/Details: No such file or directory.");
        // Compared whole, without printing the captured image's bytes.
        EXPECT_TRUE(CalibrationWorkspace::Snapshot(workspace.result) == accepted) << "the accepted result changed";
        EXPECT_FALSE(fs::exists(workspace.run));
        // The failed capture is not listed, leaving the one made before the acceptance.
        EXPECT_EQ(spent.captures.size(), 1u);
        // The copy was made before any calibration, so a sum of 1 stands for the accepted run. A
        // spent calibrator must fail before it gets to its calibration step.
        EXPECT_EQ(calibrator.steps + copy.steps, 1);
    }
}

TEST(CalibratorTest, ParametersRoundTripAndBadParametersAreRefused) {
    CalibrationWorkspace workspace;
    CardViews views;
    const std::string path = workspace.root / "Parameters.json";
    // Camera 0 keeps its defaults and camera 1 gets a resolution, so the round trip covers an
    // unset camera as well as a set one.
    std::vector<Kor::Calibration::Camera> cameras(2);
    cameras[1].resolution = {640, 480};
    Calibrator::WriteParameters(path, cameras, {{0, 20, 0}, {1, 20, 0}}, views.cards[1]);
    const std::string bytes = ReadFileBytes(path);

    std::vector<Kor::Calibration::Camera> readCameras;
    std::vector<std::array<int, 3>> readCaptures;
    Kor::Calibration::Card readCard;
    Calibrator::ReadParameters(path, readCameras, readCaptures, readCard);
    EXPECT_EQ(readCameras.size(), 2u);
    EXPECT_EQ(readCameras[1].resolution, cv::Size(640, 480));
    EXPECT_EQ(readCaptures, (std::vector<std::array<int, 3>>{{0, 20, 0}, {1, 20, 0}}));
    EXPECT_EQ(readCard.MarkerOffset(), 300);
    // Writing back what was read must give the same bytes, which also catches a lost or altered
    // field that the checks above do not look at.
    Calibrator::WriteParameters(path, readCameras, readCaptures, readCard);
    EXPECT_EQ(ReadFileBytes(path), bytes);

    // 4294967296 is 2 to the power 32 and would become 0, a plausible pose, if it were narrowed to
    // a 32-bit int unchecked. The large card would have 10,000,000,000 squares, too many for such
    // an int, so its size has to be refused rather than multiplied out.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"captures of 2 elements", R"({"cameras": [], "captures": [[0, 0]], "card": null})"},
        {"captures of 4 elements", R"({"cameras": [], "captures": [[0, 0, 0, 0]], "card": null})"},
        {"capture beyond int", R"({"cameras": [], "captures": [[0, 0, 4294967296]], "card": null})"},
        {"no card", R"({"cameras": [], "captures": []})"},
        {"an array", R"([])"},
        {"100000 x 100000 card",
         R"({"cameras": [], "captures": [], "card": {"size": [100000, 100000], "squareLength": 1, "markerLength": 0.5}})"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        Kor::Testing::WriteFileBytes(path, text);
        EXPECT_ANY_THROW(Calibrator::ReadParameters(path, readCameras, readCaptures, readCard));
    }
}

} // namespace
