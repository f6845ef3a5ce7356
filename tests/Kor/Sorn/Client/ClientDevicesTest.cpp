/*
 * Checks that device settings given to the client arrive at the scanner with the right values, and
 * that the choice of processing devices is validated and stored in the client. The setter tests
 * run in a private network with a linked client: they call setters, let ClearSetters wait until no
 * task is left, and only then compare the inputs the scanner recorded. The last test needs just an
 * engine, since it looks at the client's own flags and task indexes.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "EngineProcess.h"
#include "LinkedClient.h"
#include "Support/ThrownMessage.h"

namespace Kor::Testing {
namespace {

using nlohmann::json;

// Sends nothing the scanner could answer late: every no-wait task is cleared before the journal
// is read, and none of them failed.
void ClearSetters(TestClient& client) {
    // The capture opens before the first removal, because a failed task is reported on std::cerr
    // at the moment it is removed.
    StreamCapture errors(std::cerr);
    EXPECT_TRUE(Eventually([&] {
        client.RemoveFinishedTasks();
        return client.Tasks().empty();
    }));
    EXPECT_EQ(errors.Text(), "");
}

TEST(ClientDevicesTest, SettersReachTheScannerThroughTheEngineWithTheirValues) {
    InPrivateNetwork([] {
        LinkedClient linked;
        auto& client = linked.client;

        // Out-of-range gains are clamped on the way: 70000 arrives as 65535 and -5 as 0. The last
        // argument, 3, passes unchanged.
        client.SetDigitalGain(70000, -5, 10, 20, 3);
        // The short form spreads one gain over four values: 100 arrives as 100, 174, 174, 100, and
        // the -100 below as four zeros.
        client.SetDigitalGain(100, 1);
        client.SetDigitalGain(-100, 2);
        client.SetAnalogGain(1.5F, 0);
        client.SetFocus(420, 1);
        client.SetExposure(9000, 1);
        // Only the two fields set here may show up in the recorded JSON; fields left unset are not
        // sent.
        Sorn::Settings::Camera camera;
        camera.selection = {1};
        camera.exposure = 1234;
        client.SetCameras(camera);
        const auto position = client.SetTurntablePosition(7);
        client.RotateTurntableTo(90);
        client.RotateTurntable(-45);
        EXPECT_EQ(position.at("Input"), 7);
        EXPECT_TRUE(client.HasTurntable());
        ClearSetters(client);

        EXPECT_EQ(linked.ScannerInputs("SetDigitalGain"),
                  json::parse("[[65535, 0, 10, 20, 3], [100, 174, 174, 100, 1], [0, 0, 0, 0, 2]]"));
        EXPECT_EQ(linked.ScannerInputs("SetAnalogGain"), json::parse("[[1.5, 0]]"));
        EXPECT_EQ(linked.ScannerInputs("SetFocus"), json::parse("[[420, 1]]"));
        EXPECT_EQ(linked.ScannerInputs("SetExposure"), json::parse("[[9000, 1]]"));
        EXPECT_EQ(linked.ScannerInputs("SetCameras"), json::parse(R"([{"exposure": 1234, "selection": [1]}])"));
        EXPECT_EQ(linked.ScannerInputs("SetTurntablePosition"), json::parse("[7]"));
        EXPECT_EQ(linked.ScannerInputs("RotateTurntableTo"), json::parse("[90]"));
        EXPECT_EQ(linked.ScannerInputs("RotateTurntable"), json::parse("[-45]"));
    });
}

TEST(ClientDevicesTest, TheProjectorGetsImageBytesOnlyWhenTheSettingsHoldAnImage) {
    InPrivateNetwork([] {
        LinkedClient linked;
        auto& client = linked.client;
        // A view into a larger image: its last row ends before a whole step, so it goes packed.
        cv::Mat whole(6, 10, CV_8UC3, cv::Scalar(1, 2, 3));
        // A row of the view holds 9 * 3 = 27 bytes, while the larger image steps 10 * 3 = 30 bytes
        // from row to row. The step of 27 expected below shows that the padding was dropped.
        const cv::Mat image = whole(cv::Rect(1, 0, 9, 6));
        client.SetProjector(image);
        Sorn::Settings::Projector noImage;
        noImage.on = true;
        // A valid pointer is passed on purpose: the settings decide whether bytes are sent, not
        // the pointer.
        const std::vector<std::uint8_t> unused(64, 0);
        client.SetProjector(noImage, unused.data());
        ClearSetters(client);

        const auto inputs = linked.ScannerInputs("SetProjector");
        ASSERT_EQ(inputs.size(), 2U);
        EXPECT_EQ(inputs[0], json::parse(R"({"image": {"source": {"fixAspectRatio": false,
                  "format": "BGR888", "height": 6, "step": 27, "width": 9},
                  "target": {"height": 0, "width": 0, "x": 0, "y": 0}}})"));
        EXPECT_EQ(inputs[1].value("on", false), true);
        // Two calls but a single frame of 6 * 27 = 162 bytes, so the call without an image sent
        // none.
        EXPECT_EQ(client.Call("FrameSizes").at("Output"), json::array({6 * 27}));
    });
}

// Lets the test read the two inherited flags that SetProcessingDevices changes.
class ProcessingDevicesClient : public TestClient {
public:
    bool OnServer() const { return _processOnServer; }
    bool OnClient() const { return _processOnClient; }
};

TEST(ClientDevicesTest, ProcessingDevicesAreKeptAndNeitherIsRefusedBeforeSending) {
    EngineProcess engine;
    ProcessingDevicesClient client;
    client.Connect("127.0.0.1", engine.Port());

    EXPECT_EQ(ThrownMessage([&] { client.SetProcessingDevices(false, false); }),
              "No processing device selected.  Select either server, client or both.");
    // An empty task list and unchanged flags show that the refusal comes before both the sending
    // and the storing.
    EXPECT_TRUE(client.Tasks().empty());
    EXPECT_FALSE(client.OnServer());
    EXPECT_FALSE(client.OnClient());

    client.SetProcessingDevices(true, false);
    EXPECT_TRUE(client.OnServer());
    EXPECT_FALSE(client.OnClient());
    client.SetProcessingDevices(false, true);
    EXPECT_FALSE(client.OnServer());
    EXPECT_TRUE(client.OnClient());
    // The refused call took no index: the three tasks sent are 0 to 2.
    EXPECT_EQ(client.Post("ListProjects").Index(), 2);
}

} // namespace
} // namespace Kor::Testing
