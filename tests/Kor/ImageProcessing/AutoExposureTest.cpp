/*
 * Checks the auto exposure engine, which measures a frame's brightness between two quantiles,
 * compares it with a target band and moves one total gain that is then split into exposure, analog
 * gain and digital gain. Feed does one such step and returns the settings for the next capture, so
 * a loop has to pass them on from frame to frame. Besides the gain, the engine remembers how
 * recent frames lay relative to the band, and this sets the step size. Some tests use a simulated
 * sensor, others flat frames whose steps can be worked out by hand.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "Kor/ImageProcessing/AutoExposure.h"
#include "Kor/ImageProcessing/ImageProcessing.h"
#include "Support/ThrownMessage.h"

namespace {

using namespace Kor::ImageProcessing::AutoExposure;
using Kor::Testing::ThrownMessage;

// Exposure 1..100, analog gain 1..4 and digital gain 1..2: the total gain runs over 0..100 for
// the exposure, 100..104 for the analog gain and 104..106 for the digital gain.
Parameters Camera() {
    Parameters p;
    p.brightnessMinimum = 100;
    p.brightnessMaximum = 140;
    p.brightnessQuantileMinimum = 0.1;
    p.brightnessQuantileMaximum = 0.9;
    p.exposureMinimum = 1;
    p.exposureMaximum = 100;
    p.analogGainMinimum = 1;
    p.analogGainMaximum = 4;
    p.digitalGainMinimum = 1;
    p.digitalGainMaximum = 2;
    // The rate is rateLow up to an error of 5 and rateHigh from 50 on, growing by rateSlope per
    // grey level between them. The values meet without a jump: 0.01 + 45 * 0.002 = 0.1.
    p.errorLow = 5;
    p.errorHigh = 50;
    p.rateLow = 0.01;
    p.rateHigh = 0.1;
    p.rateSlope = 0.002;
    p.reversalStep = 0.1;
    return p;
}
// The sum of the three segment lengths, 100 + 4 + 2, which is also the full range that a step is a
// fraction of.
constexpr double kTop = 106;

// A sensor looking at a scene of reflectances 0.25..1 across the image: the light gathered grows
// with exposure and both gains, saturates at 255 and carries the noise of a fixed seed per frame.
class SimulatedSensor {
public:
    explicit SimulatedSensor(double sceneLight) : m_sceneLight(sceneLight) {}

    cv::Mat Capture(const CameraSettings& settings) {
        cv::Mat light(48, 64, CV_64FC1);
        for (int x = 0; x < light.cols; ++x) {
            light.col(x).setTo(0.25 + 0.75 * x / (light.cols - 1));
        }
        light *= m_sceneLight * settings.exposure * settings.analogGain * settings.digitalGain;
        cv::Mat noise(light.size(), CV_64FC1);
        // The seed is the frame number, so the noise changes from frame to frame but is the same
        // in each run of the test.
        cv::RNG(++m_frame).fill(noise, cv::RNG::NORMAL, 0, 1.5);
        cv::Mat image;
        // convertTo rounds and clamps to 0..255, which is what makes the sensor saturate and keeps
        // negative noise from wrapping round.
        cv::Mat(light + noise).convertTo(image, CV_8UC1);
        return image;
    }

private:
    double m_sceneLight;
    unsigned m_frame = 0;
};

// The middle between the two quantiles, taken with the quantiles of Camera(), so it fits only
// engines built from those parameters. The empty mask means that the whole image counts.
double Brightness(const cv::Mat& image) {
    const Parameters p = Camera();
    const auto [low, high] =
        Kor::ImageProcessing::DynamicRange(image, p.brightnessQuantileMinimum, p.brightnessQuantileMaximum, {});
    return (low + high) / 2;
}

// From a dark and from a bright start, the engine brings the sensor into its band and keeps it
// there; scenes too dim for the longest exposure get analog, then digital gain.
TEST(AutoExposure, BringsASimulatedSensorIntoItsBand) {
    struct Case {
        std::string name;
        double sceneLight;
        double startGain;
        std::function<bool(const CameraSettings&)> expectedSettings;
    };
    const Parameters p = Camera();
    // The quantiles fall near reflectances 0.325 and 0.925, so brightness is about 0.625 * light *
    // exposure * gains. Light 4 needs an exposure of 40 to 56. Light 0.6 reaches only 37.5 at
    // exposure 100 and needs an analog gain of about 2.7 to 3.7. Light 0.3 reaches 75 even with
    // analog gain 4, so digital gain has to add the rest.
    const std::vector<Case> cases = {
        {"dark start", 4, 0, [](const CameraSettings& s) { return s.exposure < 100 && s.analogGain == 1; }},
        {"bright start", 4, kTop, [](const CameraSettings& s) { return s.exposure < 100 && s.analogGain == 1; }},
        {"dim scene, analog gain", 0.6, 0,
         [](const CameraSettings& s) { return s.exposure == 100 && s.analogGain > 1 && s.digitalGain == 1; }},
        {"dimmer scene, digital gain", 0.3, kTop,
         [](const CameraSettings& s) { return s.exposure == 100 && s.analogGain == 4 && s.digitalGain > 1; }},
    };
    for (const Case& c : cases) {
        Engine engine(p);
        SimulatedSensor sensor(c.sceneLight);
        engine.SetGain(c.startGain);
        // No frame has been fed yet, so the first settings have to be derived from the gain just
        // set.
        CameraSettings settings = engine.Settings(engine.Gain());
        const double first = Brightness(sensor.Capture(settings));
        // Without this check, a case that began inside the band would pass even if the engine
        // never moved.
        EXPECT_TRUE(first < p.brightnessMinimum || first > p.brightnessMaximum) << c.name << ": starts outside";
        // The first 80 frames are for settling and are not judged. The ten after them are fed as
        // well, so they also show that the engine does not drift out again.
        for (int frame = 0; frame < 80; ++frame) {
            settings = engine.Feed(sensor.Capture(settings), {});
        }
        for (int frame = 0; frame < 10; ++frame) {
            const cv::Mat image = sensor.Capture(settings);
            const double brightness = Brightness(image);
            EXPECT_GE(brightness, p.brightnessMinimum) << c.name;
            EXPECT_LE(brightness, p.brightnessMaximum) << c.name;
            settings = engine.Feed(image, {});
        }
        EXPECT_TRUE(c.expectedSettings(settings)) << c.name << ": exposure " << settings.exposure << ", analog gain "
                                                  << settings.analogGain << ", digital gain " << settings.digitalGain;
    }
}

// The total gain is spent on exposure first, then analog gain, then digital gain.
TEST(AutoExposure, SpreadsTheTotalGainOverExposureThenAnalogThenDigitalGain) {
    struct Case {
        double gain;
        double exposure;
        double analogGain;
        double digitalGain;
    };
    // Within a segment the setting runs linearly from its minimum to its maximum. Gain 50 is half
    // of the exposure segment: 1 + 99 * 0.5 = 50.5. Gain 102 is half of the analog one: 1 + 3 *
    // 0.5 = 2.5. Gains outside 0..106 give the settings of the nearer end.
    const std::vector<Case> cases = {
        {-5, 1, 1, 1},      {0, 1, 1, 1},     {50, 50.5, 1, 1},   {99, 99.01, 1, 1}, {100, 100, 1, 1},
        {102, 100, 2.5, 1}, {104, 100, 4, 1}, {105, 100, 4, 1.5}, {106, 100, 4, 2},  {1e9, 100, 4, 2},
    };
    const Engine engine(Camera());
    for (const Case& c : cases) {
        const CameraSettings s = engine.Settings(c.gain);
        EXPECT_NEAR(s.exposure, c.exposure, 1e-9) << "gain " << c.gain;
        EXPECT_NEAR(s.analogGain, c.analogGain, 1e-12) << "gain " << c.gain;
        EXPECT_NEAR(s.digitalGain, c.digitalGain, 1e-12) << "gain " << c.gain;
    }
    // Equal limits make a segment of length 1 over which the setting stays.
    Parameters fixedExposure = Camera();
    // The exposure segment now covers 0..1 and the analog one 1..5. A new engine therefore starts
    // at 1, and gain 3 is again halfway through the analog segment, at 2.5.
    fixedExposure.exposureMinimum = fixedExposure.exposureMaximum = 8;
    const Engine fixed(fixedExposure);
    EXPECT_EQ(fixed.Gain(), 1);
    EXPECT_EQ(fixed.Settings(0.5).exposure, 8);
    EXPECT_NEAR(fixed.Settings(3).analogGain, 2.5, 1e-12);
}

TEST(AutoExposure, GainStaysOnTheScale) {
    Engine engine(Camera());
    EXPECT_EQ(engine.Gain(), 100) << "a new engine starts at the longest exposure";
    engine.SetGain(-1);
    EXPECT_EQ(engine.Gain(), 0);
    engine.SetGain(500);
    EXPECT_EQ(engine.Gain(), kTop);
    engine.Reset();
    EXPECT_EQ(engine.Gain(), 100);

    const cv::Mat white(8, 8, CV_8UC1, cv::Scalar(255));
    const cv::Mat black(8, 8, CV_8UC1, cv::Scalar(0));
    // White is 115 above the band, so each step is the largest one, 0.1 * 106 = 10.6, and ten
    // frames are enough to get from 100 to 0.
    for (int frame = 0; frame < 40; ++frame) {
        engine.Feed(white, {});
    }
    EXPECT_EQ(engine.Gain(), 0);
    const CameraSettings lowest = engine.Feed(white, {});
    EXPECT_EQ(lowest.exposure, 1);
    EXPECT_EQ(lowest.analogGain, 1);
    EXPECT_EQ(lowest.digitalGain, 1);
    // The change from white to black is a reversal, so the first ten steps are only 1.06 each
    // before the full 10.6 returns. The top is reached after about 20 frames, well within the 40.
    for (int frame = 0; frame < 40; ++frame) {
        engine.Feed(black, {});
    }
    EXPECT_EQ(engine.Gain(), kTop);
}

// Frames of one brightness each, fed from the middle of the scale: the change of the total gain
// that each frame makes. A step is rate × (the full range 106, or a tenth of it after a reversal).
TEST(AutoExposure, StepShrinksOnReversalsAndReturnsAfterLongRuns) {
    struct Case {
        std::string name;
        std::vector<int> frames;
        std::vector<double> changes;
    };
    const double full = 0.01 * kTop;    // small errors, full step
    const double reduced = 0.01 * 10.6; // small errors, after a reversal
    // One bright frame followed by eleven dark ones. The first dark frame is the reversal and
    // starts the run; ten frames of it take the reduced step, and the eleventh is the first to
    // take the full one.
    std::vector<int> longRun = {142};
    std::vector<double> longRunChanges = {-full};
    for (int i = 1; i <= 11; ++i) {
        longRun.push_back(98);
        longRunChanges.push_back(i < 11 ? reduced : full);
    }
    // 98 and 142 both miss the band by 2, which is under errorLow, so the rate is 0.01. 73 misses
    // it by 27, which is 22 beyond errorLow. 20 and 0 miss it by 80 and 100, both past errorHigh,
    // so their steps are equal.
    const std::vector<Case> cases = {
        {"too dark, then too bright", {98, 142}, {full, -reduced}},
        {"too bright, then too dark", {142, 98}, {-full, reduced}},
        {"the band's ends are in range", {100, 140}, {0, 0}},
        {"the eleventh frame of a run takes the full step", longRun, longRunChanges},
        {"five frames in range keep the reduced step",
         {142, 98, 120, 120, 120, 120, 120, 98},
         {-full, reduced, 0, 0, 0, 0, 0, reduced}},
        {"the sixth frame in range restores the full step",
         {142, 98, 120, 120, 120, 120, 120, 120, 98},
         {-full, reduced, 0, 0, 0, 0, 0, 0, full}},
        {"the rate grows between the error limits", {73}, {(0.01 + 22 * 0.002) * kTop}},
        {"the rate stops growing at the high error", {20, 0}, {0.1 * kTop, 0.1 * kTop}},
    };
    for (const Case& c : cases) {
        Engine engine(Camera());
        // The middle leaves room on both sides. The largest total move here is two steps of 10.6,
        // so no change is cut short by an end of the scale.
        engine.SetGain(50);
        for (std::size_t i = 0; i < c.frames.size(); ++i) {
            const double before = engine.Gain();
            // All pixels are equal, so both quantiles, and with them the brightness, are exactly
            // the listed value.
            engine.Feed(cv::Mat(4, 4, CV_8UC1, cv::Scalar(c.frames[i])), {});
            EXPECT_NEAR(engine.Gain() - before, c.changes[i], 1e-9) << c.name << ", frame " << i;
        }
    }
}

TEST(AutoExposure, RefusesLimitsInTheWrongOrder) {
    // Comparisons with NaN are false, so the limits must be tested in a form that refuses whatever
    // is not in order; a plain "minimum > maximum" would let NaN through.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string prefix = "Cannot create auto exposure engine.  The ";
    struct Case {
        std::function<void(Parameters&)> change;
        std::string message;
    };
    const std::vector<Case> cases = {
        {[](Parameters& p) { p.brightnessMinimum = 141; }, "brightness minimum must not be above its maximum."},
        {[&](Parameters& p) { p.brightnessMaximum = nan; }, "brightness minimum must not be above its maximum."},
        {[](Parameters& p) { p.brightnessQuantileMinimum = 0.95; },
         "brightness quantile minimum must not be above its maximum."},
        {[](Parameters& p) { p.exposureMinimum = 0; }, "exposure minimum must be above 0."},
        {[](Parameters& p) { p.exposureMinimum = 101; }, "exposure minimum must not be above its maximum."},
        {[](Parameters& p) { p.analogGainMinimum = -1; }, "analog gain minimum must be above 0."},
        {[](Parameters& p) { p.analogGainMaximum = 0.5; }, "analog gain minimum must not be above its maximum."},
        {[](Parameters& p) { p.digitalGainMinimum = 0; }, "digital gain minimum must be above 0."},
        {[](Parameters& p) { p.digitalGainMaximum = 0.5; }, "digital gain minimum must not be above its maximum."},
        {[](Parameters& p) {
             // Two limits are wrong at once, and the message names the exposure: its limits are
             // checked before those of the digital gain.
             p.digitalGainMinimum = 0;
             p.exposureMinimum = 200;
         },
         "exposure minimum must not be above its maximum."},
    };
    for (const Case& c : cases) {
        // Each case changes a new copy of valid parameters, so the message can only come from that
        // change.
        Parameters p = Camera();
        c.change(p);
        EXPECT_EQ(ThrownMessage([&] { Engine engine(p); }), prefix + c.message);
    }
}

TEST(AutoExposure, ARefusedFrameChangesNothing) {
    Engine engine(Camera());
    // The twin gets only the frames that are accepted, and so shows the state the engine should
    // have after the refused ones.
    Engine twin(Camera());
    const cv::Mat bright(4, 4, CV_8UC1, cv::Scalar(200));
    const cv::Mat dark(4, 4, CV_8UC1, cv::Scalar(60));
    engine.Feed(bright, {});
    twin.Feed(bright, {});
    EXPECT_EQ(ThrownMessage([&] { engine.Feed(cv::Mat(4, 4, CV_8UC3, cv::Scalar::all(60)), {}); }),
              "Cannot compute image dynamic range.  The image must be 8-bit grayscale.");
    // The frame itself is valid, but its 2 x 2 mask does not fit a 4 x 4 image, so this refusal
    // comes from OpenCV.
    EXPECT_THROW(engine.Feed(dark, cv::Mat(2, 2, CV_8UC1, cv::Scalar(1))), cv::Exception);
    EXPECT_EQ(engine.Gain(), twin.Gain());
    // In both engines this frame is a reversal after the bright one. 60 misses the band by 40, so
    // the rate is 0.01 + 35 * 0.002 = 0.08, and the reduced step of 0.848 takes the gain from 89.4
    // to 90.248.
    engine.Feed(dark, {});
    twin.Feed(dark, {});
    EXPECT_EQ(engine.Gain(), twin.Gain()) << "the run counts are as they were";
}

} // namespace
