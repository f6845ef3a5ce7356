/*
 * Checks where a network splash screen draws its dots, texts and status rows, and what it shows
 * for a list of interfaces or for a hotspot. The first tests measure single dots and texts in
 * pixels. Later ones build on that: they draw the expected picture on a second screen with Print,
 * Circle and PrintMessage and compare it pixel by pixel with the result of PrintNetworkStatus or
 * PrintAccessPointStatus. Rows passed to Print and Circle count from row 270 of the picture.
 */
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include "Kor/Sorn/System/NetworkSplashScreen.h"
#include "ScreenPixels.h"
#include "Support/FakeCommands.h"

namespace {

using Kor::Device::Network::Interface;
using Kor::Device::Wifi::Network;
using Kor::Sorn::NetworkSplashScreen;
using Kor::Testing::ChangedRegion;
using Kor::Testing::SamePixels;
using Kor::Testing::WithinRows;

const cv::Scalar green(0, 255, 0);
const cv::Scalar red(0, 0, 255);
const cv::Vec3b background(40, 37, 28);

// Without loaded translations every text is "network." and its key, which shows which key was used
// where.
class NetworkSplashScreenTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The fake reports version 1.4.2 for dromi-frontend and fails for other packages;
        // ExpectedVersions depends on both answers.
        tools.Add("dpkg", "[ \"$1\" = -s ] || exit 2\n"
                          "case \"$2\" in\n"
                          "dromi-frontend) printf 'Status: install ok installed\\nVersion: 1.4.2\\n';;\n"
                          "*) exit 1;;\n"
                          "esac");
    }

    // What the versions line draws, with the server package not installed.
    static void ExpectedVersions(NetworkSplashScreen& screen, int width, int height) {
        // Rows count from 270, so this puts the baseline 20 rows above the bottom edge: at height
        // 420 the row is 130 and the baseline 400.
        screen.Print("Frontend: v1.4.2", 30, height - 270 - 20);
        screen.Print("Server: v", width - 250, height - 270 - 20);
    }

    Kor::Testing::FakeCommands tools;
};

TEST_F(NetworkSplashScreenTest, DotsAreFilledCirclesOfRadiusFiveInTheStatusArea) {
    NetworkSplashScreen screen(400, 400);
    // Assigning a cv::Mat shares its pixels; the clone keeps the picture as it was before drawing.
    const cv::Mat before = screen.Image().clone();
    screen.Circle(50, 30, green);
    EXPECT_EQ(screen.Image().at<cv::Vec3b>(300, 50), cv::Vec3b(0, 255, 0));
    EXPECT_EQ(screen.Image().at<cv::Vec3b>(300, 53), cv::Vec3b(0, 255, 0));
    // The centre is column 50 and row 270 + 30 = 300. The region covers columns 44 to 56 and rows
    // 294 to 306, so one pixel past the radius of 5 is touched too.
    EXPECT_EQ(ChangedRegion(before, screen.Image()), cv::Rect(44, 294, 13, 13));

    // A picture of 270 rows ends at row 269 and has no status area: both calls must return without
    // drawing or failing.
    NetworkSplashScreen withoutStatus(400, 270);
    const cv::Mat unchanged = withoutStatus.Image().clone();
    withoutStatus.Circle(50, 0, green);
    withoutStatus.Print("HH", 60, 10);
    EXPECT_TRUE(SamePixels(unchanged, withoutStatus.Image()));
}

TEST_F(NetworkSplashScreenTest, TextIsPrintedWithItsBaselineAtTheRowInTheStatusArea) {
    NetworkSplashScreen screen(400, 400);
    const cv::Mat before = screen.Image().clone();
    screen.Print("HH", 60, 40);
    const cv::Rect changed = ChangedRegion(before, screen.Image());
    ASSERT_FALSE(changed.empty());
    EXPECT_NEAR(changed.x, 60, 3);
    EXPECT_NEAR(changed.br().y, 310, 1) << "Capitals end on their baseline, row 270 + 40.";
    EXPECT_NEAR(changed.height, 15, 3);
    // One column inside the changed region skips the blended edge of the H and lands in its left
    // stem.
    EXPECT_EQ(screen.Image().at<cv::Vec3b>(changed.y + changed.height / 2, changed.x + 1), cv::Vec3b(255, 255, 255));
}

// The status area is rows 270 to the bottom; the rest of the picture below the band stays.
TEST_F(NetworkSplashScreenTest, TheStatusAreaStartsAtRow270) {
    struct Case {
        const char* name;
        int height;
        bool statusShown;
    };
    // At 271 rows the area exists, but the first dot, centred on row 300, starts at row 294. At
    // 330 rows the dot and its text fit.
    const Case cases[] = {
        {"no status area at 256 rows", 256, false},
        {"no status area at 270 rows", 270, false},
        {"one row at 271", 271, false},
        {"status rows", 330, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkSplashScreen screen(320, c.height);
        const cv::Mat before = screen.Image().clone();
        screen.PrintNetworkStatus({{"eth0", "10.0.0.2", ""}});
        EXPECT_TRUE(WithinRows(ChangedRegion(before, screen.Image()), 186, c.height));
        screen.ClearMessage();
        const cv::Rect status = ChangedRegion(before, screen.Image());
        EXPECT_EQ(!status.empty(), c.statusShown);
        EXPECT_TRUE(WithinRows(status, 270, c.height));
    }
}

TEST_F(NetworkSplashScreenTest, EveryInterfaceButLoopbackAndTheHotspotGetsARow) {
    const int width = 480;
    const int height = 420;
    NetworkSplashScreen screen(width, height);
    // The hotspot screen is drawn first so that leftovers would show as differences:
    // PrintNetworkStatus has to clear the band and the status area itself.
    screen.PrintAccessPointStatus({"Old", false, false, "words", std::nullopt}, "10.42.0.1", "");
    screen.PrintNetworkStatus({
        {"lo", "127.0.0.1", ""},
        {"eth0", "192.168.1.20", ""},
        {"ap0", "10.42.0.1", ""},
        {"wlan0", "", ""},
        {"eth1", "10.0.0.5\n10.1.0.5", ""},
    });

    NetworkSplashScreen expected(width, height);
    expected.PrintMessage("network.Connect to your scanner",
                          "network.Connect to the scanners interface in order to begin scanning");
    // Interfaces are 30 rows apart in the order of the list, with the text 10 rows below the dot's
    // centre. lo and ap0 leave no gap, so wlan0 follows eth0 at 60.
    expected.Circle(50, 30, green);
    expected.Print("network.Ethernet", 60, 40);
    expected.Print("http://192.168.1.20", 180, 40);
    expected.Circle(50, 60, red);
    expected.Print("network.Wifi", 60, 70);
    expected.Print("-----------------------------", 180, 70);
    expected.Circle(50, 90, green);
    // eth1 is labelled with its own name and the text for ":". Of its two addresses, one to a
    // line, the first is shown.
    expected.Print("eth1network.:", 60, 100);
    expected.Print("http://10.0.0.5", 180, 100);
    // The scanner's own name takes the text row after the last interface, 100 + 30.
    expected.Print("http://dromi.local ", 180, 130);
    ExpectedVersions(expected, width, height);
    EXPECT_TRUE(SamePixels(screen.Image(), expected.Image()));
    EXPECT_EQ(screen.Image().at<cv::Vec3b>(270 + 60, 50), cv::Vec3b(0, 0, 255));
}

TEST_F(NetworkSplashScreenTest, WithoutInterfacesOnlyTheScannersOwnAddressIsShown) {
    NetworkSplashScreen screen(480, 300);
    screen.PrintNetworkStatus({{"lo", "127.0.0.1", ""}});
    NetworkSplashScreen expected(480, 300);
    expected.PrintMessage("network.Connect to your scanner",
                          "network.Connect to the scanners interface in order to begin scanning");
    expected.Print("http://dromi.local ", 180, 40);
    ExpectedVersions(expected, 480, 300);
    EXPECT_TRUE(SamePixels(screen.Image(), expected.Image()));
}

TEST_F(NetworkSplashScreenTest, TheHotspotInstructionsShowWhatTheNetworkAndMessageCallFor) {
    const int width = 480;
    const int height = 480;
    struct Case {
        const char* name;
        Network network;
        std::string ip;
        std::string message;
        // The second field of Network marks an open hotspot; a pass phrase is shown when that is
        // false and the phrase is present.
        bool passwordShown;
        // Lies 60 rows below the last line before it: 30 + 60 = 90 after the ssid, 90 + 60 = 150
        // after the pass phrase.
        int nextStepRow;
        bool addressShown;
    };
    const Case cases[] = {
        {"open hotspot", {"Scanner", true, false, std::nullopt, std::nullopt}, "10.42.0.1", "", false, 90, true},
        {"closed hotspot", {"Scanner", false, false, "pass words", std::nullopt}, "10.42.0.1", "", true, 150, true},
        {"open hotspot with a pass phrase",
         {"Scanner", true, false, "unused", std::nullopt},
         "10.42.0.1",
         "",
         false,
         90,
         true},
        {"closed hotspot without a pass phrase",
         {"Scanner", false, false, std::nullopt, std::nullopt},
         "10.42.0.1",
         "",
         false,
         90,
         true},
        {"message in place of the next step",
         {"Scanner", false, false, "pw", std::nullopt},
         "10.42.0.1",
         "Starting the hotspot",
         true,
         150,
         false},
        {"no address", {"Scanner", true, false, std::nullopt, std::nullopt}, "", "", false, 90, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkSplashScreen screen(width, height);
        // Fills the status area with four interface rows that must be gone once the hotspot
        // instructions are drawn.
        screen.PrintNetworkStatus({{"eth0", "", ""}, {"eth1", "", ""}, {"eth2", "", ""}, {"eth3", "", ""}});
        screen.PrintAccessPointStatus(c.network, c.ip, c.message);

        NetworkSplashScreen expected(width, height);
        expected.PrintMessage("network.Connect your device to wifi", "network.Connect to the scanners wifi hotspot");
        expected.Print("network.ssidScanner", 60, 30);
        if (c.passwordShown) {
            expected.Print("network.password", 60, 60);
            expected.Print(*c.network.password, 60, 90);
        }
        expected.Print(c.message.empty() ? "network.Then connect to the scanner interface" : c.message, 60,
                       c.nextStepRow);
        if (c.addressShown) {
            expected.Print("network.FrontendAddr", 60, c.nextStepRow + 30);
        }
        ExpectedVersions(expected, width, height);
        EXPECT_TRUE(SamePixels(screen.Image(), expected.Image()));
    }
}

} // namespace
