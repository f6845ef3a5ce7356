#include <string>

#include <gtest/gtest.h>

#include "Kor/Sorn/Workspace/Workspace.h"
#include "LinkedClient.h"
#include "Support/SyntheticScanner/RenderedCaptures.h"
#include "Support/SyntheticScanner/RigCalibration.h"

namespace Kor::Testing {
namespace {

// The focus value of the synthetic rig's calibration.
constexpr int focus = 500;
// Processing the synthetic sphere takes seconds, more under the sanitizers.
constexpr int scanMilliseconds = 600000;

// The scanner streams its captures of the sphere through the engine, which processes them; the
// client's mirror of the open project then holds the new scan.
TEST(ClientScanTest, AScanWaitedForEntersTheMirrorOfTheOpenProject) {
    InPrivateNetwork([] {
        LinkedClient linked([](const std::string& scanner) {
            WriteCameraCalibration(ScanRig(), focus, Sorn::Workspace(scanner).CameraCalibrationFilename());
        });
        auto& client = linked.client;
        client.NewProject("Scanned");
        EXPECT_TRUE(client.Mirror().groups.groups.empty());

        auto settings = LowScanSettings(true);
        const auto task = client.NewScan(settings);
        EXPECT_EQ(task.Type(), "NewScan");
        const auto completed = client.WaitForScanProcess(task, scanMilliseconds);
        EXPECT_EQ(completed.Index(), task.Index());

        const auto& groups = client.Mirror().groups.groups;
        ASSERT_EQ(groups.size(), 1U);
        const auto listed = client.ListGroups();
        ASSERT_EQ(listed.groups.size(), 1U);
        EXPECT_EQ(groups.front().scan, listed.groups.front().scan);
        EXPECT_EQ(groups.front().index, listed.groups.front().index);
        EXPECT_TRUE(client.Tasks().empty());
    });
}

} // namespace
} // namespace Kor::Testing
