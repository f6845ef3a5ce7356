/*
 * Drives the auto focus engine through whole searches without a camera and checks where it ends
 * and what it reports. After Start a run is a loop of two calls: the engine names the focus it
 * expects next, and Feed takes an image captured there and returns the state, until that is no
 * longer Running. Images come either from a blurred photo, whose sharpness peaks at a chosen
 * focus, or from one unchanging noise image, whose curve is flat. Other tests check that refused
 * calls leave a run untouched and that the report's text is exact.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include "ImageFixtures.h"
#include "Kor/ImageProcessing/AutoFocus.h"
#include "Support/ThrownMessage.h"

namespace {

using namespace Kor::ImageProcessing::AutoFocus;
using Kor::Testing::ThrownMessage;

// A lens over the chessboard photo: the image blurs in proportion to the distance of the focus
// from the lens's best focus, up to a sigma of 14: beyond that the sharpness of this small image
// no longer falls strictly, so the far ends of the focus range look equally flat.
class SimulatedLens {
public:
    explicit SimulatedLens(double bestFocus) : m_bestFocus(bestFocus) {
        cv::resize(Kor::Testing::ExamplePhoto("left01.jpg"), m_scene, cv::Size(), 0.5, 0.5, cv::INTER_AREA);
    }

    cv::Mat Capture(int focus) const {
        // A distance of 20 gives sigma 1, and the cap is reached at 280: a best focus of 437 seen
        // from 900 would give 23.15 and gets 14.
        const double sigma = std::min(14.0, 0.05 * std::abs(focus - m_bestFocus));
        // With an empty size GaussianBlur derives the kernel from sigma, which needs a sigma above
        // 0, so the exact focus returns a copy of the scene instead.
        if (sigma == 0) {
            return m_scene.clone();
        }
        cv::Mat image;
        cv::GaussianBlur(m_scene, image, cv::Size(), sigma);
        return image;
    }

private:
    double m_bestFocus;
    cv::Mat m_scene;
};

// Feeds the engine what the lens sees at the expected focus until the run ends; returns the
// focus values fed.
std::vector<int> RunToTheEnd(Engine& engine, const std::function<cv::Mat(int focus)>& capture, int limit = 200) {
    std::vector<int> fed;
    State state = State::Running;
    // The limit ends the loop if the engine never leaves Running.
    while (state == State::Running && static_cast<int>(fed.size()) < limit) {
        const int focus = engine.ExpectedFocus();
        fed.push_back(focus);
        state = engine.Feed(focus, capture(focus));
    }
    return fed;
}

// Slopes count once each above 1e-6 sharpness per focus unit; two in a row decide.
void StartOver(Engine& engine, int start, int minimum = 0, int maximum = 1000, int step = 20) {
    // The engine takes the step before the bounds, while this helper takes it last.
    engine.Start(start, step, minimum, maximum, 1e6, 1e-6, 2);
}

TEST(AutoFocus, FindsTheSharpestFocusOfASimulatedLens) {
    struct Case {
        std::string name;
        double lensFocus;
        int start;
        State state;
    };
    // From 600 the farther bound is 0, so that run first walks away from 803 and has to turn;
    // likewise 900 walks away from 1100.
    const std::vector<Case> cases = {
        {"from below", 437, 100, State::ConvergedToPeakFocus},
        {"from above", 437, 900, State::ConvergedToPeakFocus},
        {"walks away first, then turns", 803, 600, State::ConvergedToPeakFocus},
        {"peak beyond the maximum", 1100, 100, State::ConvergedToMaximumFocus},
        {"peak beyond the maximum, walks away first", 1100, 900, State::ConvergedToMaximumFocus},
        {"peak below the minimum", -100, 900, State::ConvergedToMinimumFocus},
        {"peak below the minimum, walks away first", -100, 100, State::ConvergedToMinimumFocus},
    };
    for (const Case& c : cases) {
        const SimulatedLens lens(c.lensFocus);
        Engine engine;
        StartOver(engine, c.start);
        const std::vector<int> fed = RunToTheEnd(engine, [&](int focus) { return lens.Capture(focus); });
        const Result result = engine.Result();
        EXPECT_EQ(result.state, c.state) << c.name;
        EXPECT_EQ(engine.ExpectedFocus(), result.bestFocus) << c.name << ": the lens ends at the best focus";
        EXPECT_EQ(result.samples.size(), fed.size()) << c.name;
        // A peak outside the range can only be approached up to the bound: 1100 counts as 1000 and
        // -100 as 0. The tolerance of 20 is one step, as a peak such as 437 falls between the
        // samples at 420 and 440.
        const double truth = std::clamp(c.lensFocus, 0.0, 1000.0);
        EXPECT_LE(std::abs(result.bestFocus - truth), 20) << c.name << ": best focus " << result.bestFocus;
    }
}

// No slope beyond the thresholds: the search runs to one bound, comes back to the start, runs to
// the other bound and fails, leaving the lens at the first of the equally sharp samples.
TEST(AutoFocus, FailsOnAFlatCurve) {
    const cv::Mat image = Kor::Testing::Noise(64, 64, CV_8UC1, 4);
    Engine engine;
    StartOver(engine, 57, 0, 100, 10);
    const std::vector<int> fed = RunToTheEnd(engine, [&](int) { return image; });
    // 57 goes down to the grid value 50, which is equally far from 0 and 100, and the tie goes
    // toward the minimum. 50 is fed again on the way back, so 11 positions take 12 feeds.
    EXPECT_EQ(fed, (std::vector<int>{50, 40, 30, 20, 10, 0, 50, 60, 70, 80, 90, 100}));
    EXPECT_EQ(engine.Result().state, State::Failed);
    EXPECT_EQ(engine.Result().bestFocus, 50);
    EXPECT_EQ(engine.ExpectedFocus(), 50);
}

// Where a run starts and which way it goes: the second focus is one step toward the farther
// bound (the flat image keeps the walk going).
TEST(AutoFocus, StartsOnTheStepGridTowardTheFartherBound) {
    struct Case {
        int start;
        int step;
        int minimum;
        int maximum;
        int first;
        int second;
    };
    // Starts are brought into the range (-50 becomes 200, 5000 becomes 800) and down to the grid
    // (105 becomes 100). From 499 the maximum is 501 away and the minimum 499, so the walk goes
    // up; from 500 both are 500 away and it goes down. A range of 5 to 5 has no second position,
    // so the focus stays at 5.
    const std::vector<Case> cases = {
        {105, 10, 0, 1000, 100, 110},  {900, 10, 0, 1000, 900, 890},
        {-50, 10, 200, 800, 200, 210}, {5000, 10, 200, 800, 800, 790},
        {499, 1, 0, 1000, 499, 500},   {500, 1, 0, 1000, 500, 499},
        {7, 10, 5, 5, 5, 5},
    };
    const cv::Mat image = Kor::Testing::Noise(64, 64, CV_8UC1, 4);
    for (const Case& c : cases) {
        Engine engine;
        engine.Start(c.start, c.step, c.minimum, c.maximum, 1, 0.1, 3);
        EXPECT_EQ(engine.ExpectedFocus(), c.first) << "start " << c.start;
        // One sample gives no slope yet, so the second focus depends on the start rule alone.
        engine.Feed(c.first, image);
        EXPECT_EQ(engine.ExpectedFocus(), c.second) << "start " << c.start;
    }
}

TEST(AutoFocus, RefusesBadStartsAndKeepsTheRunning) {
    struct Case {
        int step;
        int minimum;
        int maximum;
        std::string message;
    };
    const std::vector<Case> cases = {
        {0, 0, 1000, "Cannot start auto focus.  The step must be at least 1."},
        {-20, 0, 1000, "Cannot start auto focus.  The step must be at least 1."},
        {20, 600, 500, "Cannot start auto focus.  The focus minimum must not be above the focus maximum."},
        {20, -10, 500, "Cannot start auto focus.  The focus minimum must not be negative."},
    };
    const cv::Mat image = Kor::Testing::Noise(64, 64, CV_8UC1, 4);
    for (const Case& c : cases) {
        Engine engine;
        StartOver(engine, 300);
        // This accepted sample moves the expected focus from 300 to 320. A Start that reset the
        // engine before checking its arguments would lose both, and the checks after the refusal
        // would show it.
        engine.Feed(300, image);
        EXPECT_EQ(ThrownMessage([&] { engine.Start(300, c.step, c.minimum, c.maximum, 1, 0.1, 2); }), c.message);
        EXPECT_EQ(engine.ExpectedFocus(), 320) << c.message;
        EXPECT_EQ(engine.Result().state, State::Running) << c.message;
        EXPECT_EQ(engine.Result().samples.size(), 1u) << c.message;
    }
}

// A refused image leaves the engine as it was: the run continues exactly as an engine that
// never saw the refused call.
TEST(AutoFocus, RefusedFeedsChangeNothing) {
    const SimulatedLens lens(437);
    const cv::Mat grey = lens.Capture(100);
    struct Case {
        std::string name;
        int focus;
        cv::Mat image;
        std::string message;
    };
    // After the feed at 100 both engines expect 120. The bad images come with that focus, so it is
    // the image check that refuses them.
    const std::vector<Case> cases = {
        {"another focus", 140, grey,
         "Cannot feed image to auto focus engine.  The focus value (140) does not match the expected value (120)."},
        {"an empty image", 120, cv::Mat(), "Cannot compute image sharpness.  The image is empty."},
        {"a 16-bit image", 120, cv::Mat(32, 32, CV_16UC1, cv::Scalar(9)),
         "Cannot compute image sharpness.  The image must be 8-bit with 1, 3 or 4 channels."},
    };
    for (const Case& c : cases) {
        Engine engine, twin;
        StartOver(engine, 100);
        StartOver(twin, 100);
        engine.Feed(100, grey);
        twin.Feed(100, grey);
        EXPECT_EQ(ThrownMessage([&] { engine.Feed(c.focus, c.image); }), c.message) << c.name;
        RunToTheEnd(engine, [&](int focus) { return lens.Capture(focus); });
        RunToTheEnd(twin, [&](int focus) { return lens.Capture(focus); });
        // The report holds each sample's focus and sharpness, the state and the best focus, so
        // equal texts mean that both runs took the same path, to the digits printed.
        EXPECT_EQ(engine.Result().Report(), twin.Result().Report()) << c.name;
    }

    Engine engine;
    EXPECT_EQ(ThrownMessage([&] { engine.Feed(-1, grey); }),
              "Cannot feed image to auto focus engine.  Auto focus is not running.");
    StartOver(engine, 100);
    RunToTheEnd(engine, [&](int focus) { return lens.Capture(focus); });
    const std::string finished = engine.Result().Report();
    // Feeding the expected focus rules out a mismatch as the reason for the refusal.
    EXPECT_EQ(ThrownMessage([&] { engine.Feed(engine.ExpectedFocus(), grey); }),
              "Cannot feed image to auto focus engine.  Auto focus is not running.");
    EXPECT_EQ(engine.Result().Report(), finished);
}

TEST(AutoFocus, ReportsSamplesAndSummary) {
    Result result;
    // Without samples the ranges show their starting values, the largest int or double as minimum
    // and -1 as maximum, so the minimum prints above the maximum.
    EXPECT_EQ(result.Report(), "Sample\tFocus\tSharpness\n"
                               "\n"
                               "Convergence:     NotStarted\n"
                               "Focus Range:     2147483647 - -1\n"
                               "Sharpness Range: 1.79769e+308 - -1\n"
                               "Best focus:      -1\n");
    result.state = State::ConvergedToPeakFocus;
    result.bestFocus = 437;
    // The focus values are out of order, so the range 400 - 440 cannot come from the first and
    // last sample. 13.123456789 prints with six significant digits, as 13.1235.
    result.samples = {{420, 12.5, {}}, {440, 13.123456789, {}}, {400, 0.25, {}}};
    EXPECT_EQ(result.Report(), "Sample\tFocus\tSharpness\n"
                               "0\t420\t12.5\n"
                               "1\t440\t13.1235\n"
                               "2\t400\t0.25\n"
                               "\n"
                               "Convergence:     ConvergedToPeakFocus\n"
                               "Focus Range:     400 - 440\n"
                               "Sharpness Range: 0.25 - 13.1235\n"
                               "Best focus:      437\n");

    // Pins the number behind each state as well as its name; the numbers just outside the known
    // ones print as Invalid.
    const std::vector<std::pair<int, std::string>> names = {
        {0, "NotStarted"},
        {1, "Running"},
        {2, "Failed"},
        {3, "ConvergedToMinimumFocus"},
        {4, "ConvergedToMaximumFocus"},
        {5, "ConvergedToPeakFocus"},
        {6, "Invalid"},
        {-1, "Invalid"},
    };
    for (const auto& [value, name] : names) {
        std::ostringstream text;
        text << static_cast<State>(value);
        EXPECT_EQ(text.str(), name);
    }
}

} // namespace
