#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Kor/Sorn/Scan/ScanFixture.h"
#include "Support/LogCapture.h"
#include "Support/NonRegularFiles.h"
#include "Support/PathFaults.h"
#include "Support/ThrownMessage.h"

namespace Kor::Testing {
namespace {

// A named pipe, a socket or a device in place of a document that a new scan reads is named before
// anything opens it: the calibration fails the set-up, and the cards give way to the default cards
// with a warning, as an unreadable file does. The reader opened a pipe or a device to find out
// what it was, and answered a socket "No such device or address.".
TEST(ScanDocumentKindsTest, ADocumentThatIsNoFileIsNamedBeforeItIsOpened) {
    const struct {
        const char* name;
        std::function<std::string(const ScanWorkspace&)> file;
        Sorn::Settings::Scan request;
        // Whether the set-up passes over the file with a warning.
        bool passesOver;
    } documents[] = {
        {"the camera calibration", [](const ScanWorkspace& w) { return w.CameraCalibrationFilename(); },
         CaptureRequest(false, false), false},
        {"the turntable calibration", [](const ScanWorkspace& w) { return w.TurntableCalibrationFilename(); },
         TurntableRequest(360, 3), false},
        {"the cards", [](const ScanWorkspace& w) { return w.CardsFilename(); }, CaptureRequest(false, true), true},
    };
    for (const auto& document : documents) {
        for (const NonRegularFile& stranger : nonRegularFiles) {
            SCOPED_TRACE(std::string(document.name) + ", a " + stranger.name);
            ScanWorkspace workspace;
            const std::string file = document.file(workspace);
            ASSERT_NO_FATAL_FAILURE(PutNonRegularFile(file, stranger, workspace.Root()));
            const PathFaultsScope faults;
            PathFaults::RecordSpecialOpenings(workspace.Root());
            LogCapture log;
            const std::string naming = "Cannot read " + file + ": it is " + stranger.words + ", not a file.";
            const std::string failure = ThrownMessage([&] { workspace.MakeScan(document.request); });
            if (document.passesOver) {
                EXPECT_EQ(failure, "no exception");
                EXPECT_TRUE(log.Contains(google::GLOG_WARNING, naming)) << "expected a warning naming " << naming;
            } else {
                EXPECT_EQ(failure, naming);
            }
            EXPECT_EQ(PathFaults::TakeSpecialOpenings(), "") << "opened before it was named";
        }
    }
}

} // namespace
} // namespace Kor::Testing
