/*
 * Checks the size limits of a splash screen, its logo at rows 70 to 156 and its message band at
 * rows 186 to 255. No reference picture is stored: the logo tests derive their expectations from
 * other screens, and the message tests compare a screen with its own earlier state. They also
 * expect ClearMessage, or a refused PrintMessage, to bring the empty band back exactly.
 */
#include <algorithm>
#include <string>

#include <opencv2/core.hpp>

#include <gtest/gtest.h>

#include "Kor/Sorn/System/SplashScreen.h"
#include "ScreenPixels.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Sorn::SplashScreen;
using Kor::Testing::ChangedRegion;
using Kor::Testing::SamePixels;
using Kor::Testing::ThrownMessage;
using Kor::Testing::WithinRows;

const cv::Scalar black(0, 0, 0);
const cv::Scalar white(255, 255, 255);

SplashScreen Screen(int width, int height, const cv::Scalar& background = black) {
    return SplashScreen(width, height, background, white, 20, -1, 8);
}

TEST(SplashScreen, SizesBelowOnePixelAreRefused) {
    // Each pair breaks one side of the condition while the other side is valid, so neither half
    // can go unchecked.
    const std::pair<int, int> sizes[] = {{0, 300}, {300, 0}, {-1, 300}, {300, -5}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(std::to_string(size.first) + " x " + std::to_string(size.second));
        EXPECT_EQ(ThrownMessage([&] { Screen(size.first, size.second); }),
                  "Assertion failed: (width > 0) && (height > 0)");
    }
}

// The logo is 240 x 87 and starts at row 70; on a 240-wide picture it fills columns 0 to 239.
TEST(SplashScreen, TheLogoIsCentredOrCutToItsMiddleAndClippedAtTheBottom) {
    const SplashScreen reference = Screen(240, 200);
    const cv::Mat logo = reference.Image()(cv::Rect(0, 70, 240, 87));
    EXPECT_EQ(ChangedRegion(cv::Mat(200, 240, CV_8UC3, black), reference.Image()), cv::Rect(0, 70, 240, 87))
        << "The logo does not reach every edge of its place.";
    struct Case {
        const char* name;
        int width;
        int height;
        cv::Rect shown;  // the part of the logo that the picture shows
        cv::Point place; // where it goes
    };
    // Offsets are halves rounded down: (401 - 240) / 2 = 80 columns of margin, (240 - 101) / 2 =
    // 69 columns cut from the left. The logo ends before row 70 + 87 = 157, so 156 rows lose one
    // row of it.
    const Case cases[] = {
        {"wider picture", 401, 200, {0, 0, 240, 87}, {80, 70}},
        {"narrower picture", 100, 200, {70, 0, 100, 87}, {0, 70}},
        {"narrower by an odd count", 101, 200, {69, 0, 101, 87}, {0, 70}},
        {"157 rows show the whole logo", 240, 157, {0, 0, 240, 87}, {0, 70}},
        {"156 rows cut its last row", 240, 156, {0, 0, 240, 86}, {0, 70}},
        {"71 rows show its first row", 240, 71, {0, 0, 240, 1}, {0, 70}},
        {"70 rows show nothing of it", 240, 70, {}, {0, 70}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat expected(c.height, c.width, CV_8UC3, black);
        if (!c.shown.empty()) {
            logo(c.shown).copyTo(expected(cv::Rect(c.place, c.shown.size())));
        }
        EXPECT_TRUE(SamePixels(Screen(c.width, c.height).Image(), expected));
    }
}

// Each pixel is logo x alpha + background x (1 - alpha): over black it is the logo's share, over
// white that plus the background's, and over grey the same mixture with grey's share.
TEST(SplashScreen, TheLogoIsBlendedByItsAlpha) {
    const cv::Mat overBlack = Screen(240, 160, black).Image();
    const cv::Mat overWhite = Screen(240, 160, white).Image();
    const cv::Mat overGrey = Screen(240, 160, cv::Scalar(100, 100, 100)).Image();
    int opaque = 0;
    int transparent = 0;
    int maximumError = 0;
    for (int y = 70; y < 157; ++y) {
        for (int x = 0; x < 240; ++x) {
            for (int channel = 0; channel < 3; ++channel) {
                const int logoShare = overBlack.at<cv::Vec3b>(y, x)[channel];
                const int backgroundShare = overWhite.at<cv::Vec3b>(y, x)[channel] - logoShare; // 255 (1 - alpha)
                // Counted per channel, not per pixel. The counts guard the test itself: a logo
                // without fully opaque and fully clear parts would leave the extremes of the blend
                // untried.
                opaque += backgroundShare == 0 ? 1 : 0;
                transparent += backgroundShare == 255 ? 1 : 0;
                // Grey contributes 100 (1 - alpha), which is backgroundShare x 100 / 255; adding
                // 127 rounds to the nearest. A share of 128 gives 12927 / 255 = 50, and 255 gives
                // 100.
                const int expected = logoShare + (backgroundShare * 100 + 127) / 255;
                maximumError = std::max(maximumError, std::abs(overGrey.at<cv::Vec3b>(y, x)[channel] - expected));
            }
        }
    }
    EXPECT_GT(opaque, 1000);
    EXPECT_GT(transparent, 1000);
    // The three pictures are rounded separately, so a difference of one is allowed.
    EXPECT_LE(maximumError, 1);
}

// The band is rows 186 to 255 at most: nothing is drawn outside it, and without it nothing at all
// (nor does wrapping to its width hang).
TEST(SplashScreen, MessagesStayInTheBand) {
    struct Case {
        const char* name;
        int width;
        int height;
        bool drawn;
    };
    const Case cases[] = {
        {"no band at 186 rows", 320, 186, false},
        {"no band at 100 rows", 320, 100, false},
        {"one row at 187", 320, 187, true},
        {"cut band", 320, 220, true},
        {"full band", 320, 300, true},
        {"one pixel wide", 1, 300, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SplashScreen screen = Screen(c.width, c.height);
        const cv::Mat before = screen.Image().clone();
        screen.PrintMessage("Header over the body", "A body long enough to be wrapped onto more lines than fit");
        const cv::Rect changed = ChangedRegion(before, screen.Image());
        EXPECT_TRUE(WithinRows(changed, 186, std::min(c.height, 256))) << changed;
        // Where a band exists, drawing is not demanded: one row or one column may be too small to
        // show a pixel of the text.
        if (!c.drawn) {
            EXPECT_TRUE(changed.empty());
        }
        screen.ClearMessage();
        EXPECT_TRUE(SamePixels(before, screen.Image()));
    }
}

// The header's capitals stand on the band's middle row (221) and are centred; the body follows at
// least 10 rows lower.
TEST(SplashScreen, TheHeaderSitsOnTheBandsMiddleRowAndTheBodyBelowIt) {
    SplashScreen screen = Screen(400, 300);
    const cv::Mat before = screen.Image().clone();
    screen.PrintMessage("HHHH", "HHHH");
    // The split at row 232 is 11 rows below the baseline. A body starting higher would fall into
    // the upper part and push the header's bottom past 221.
    const cv::Rect upper(0, 0, 400, 232);
    const cv::Rect header = ChangedRegion(before(upper), screen.Image()(upper));
    ASSERT_FALSE(header.empty());
    // br() is one past the last row, so the capitals end on row 220. H has no part below the
    // baseline that would disturb this.
    EXPECT_EQ(header.br().y, 221) << "The capitals do not end above the baseline, row 221.";
    EXPECT_GT(header.height, 10);
    EXPECT_NEAR(header.x + header.width / 2.0, 200, 3) << "The header is not centred.";
    const cv::Rect lower(0, 232, 400, 68);
    const cv::Rect body = ChangedRegion(before(lower), screen.Image()(lower));
    ASSERT_FALSE(body.empty()) << "No body below the header.";
    EXPECT_GE(lower.y + body.y, header.br().y + 10) << "The body is not 10 rows below the header.";
    EXPECT_NEAR(body.x + body.width / 2.0, 200, 3);
}

TEST(SplashScreen, EmptyTextsAreRefusedAfterTheBandWasCleared) {
    const std::pair<std::string, std::string> texts[] = {{"", "Body"}, {"Header", ""}, {"", ""}};
    for (const auto& [header, body] : texts) {
        SCOPED_TRACE("\"" + header + "\", \"" + body + "\"");
        SplashScreen screen = Screen(320, 300);
        const cv::Mat before = screen.Image().clone();
        // A message is drawn first so that the clearing can be seen: the refused call must leave
        // the empty picture, not the old message.
        screen.PrintMessage("Header", "Body");
        // C++17 does not let a lambda capture structured bindings by name, hence the references
        // made in the capture list.
        EXPECT_EQ(ThrownMessage([&, &header = header, &body = body] { screen.PrintMessage(header, body); }),
                  "Assertion failed: !header.empty() && !body.empty()");
        EXPECT_TRUE(SamePixels(before, screen.Image()));
    }
    // 150 rows hold no band, yet the empty header is still refused: the check must not be skipped
    // together with the drawing.
    SplashScreen withoutBand = Screen(320, 150);
    EXPECT_EQ(ThrownMessage([&] { withoutBand.PrintMessage("", "Body"); }),
              "Assertion failed: !header.empty() && !body.empty()");
}

} // namespace
