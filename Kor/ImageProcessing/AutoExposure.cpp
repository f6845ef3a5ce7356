/*
 * Turns the brightness of each frame into a move along one total-gain scale, then splits that gain
 * into exposure, analog gain and digital gain. The constructor checks the limits and lays out the
 * scale, and Feed updates the gain and returns the matching settings. Run counters and the current
 * step carry over between frames, so frames must be fed in the order they were taken.
 */
#include "Kor/ImageProcessing/AutoExposure.h"

#include <algorithm>
#include <string>

#include "Kor/Core/Exception.h"
#include "Kor/ImageProcessing/ImageProcessing.h"

namespace Kor::ImageProcessing::AutoExposure {

namespace {

// Frames in one direction after which the full step returns.
constexpr int kRunForFullStep = 10;
// Frames in the band after which the full step returns.
constexpr int kInRangeForFullStep = 5;

// Written so that limits that are not numbers fail as well.
void CheckOrder(double minimum, double maximum, const std::string& limits) {
    if (!(minimum <= maximum)) {
        KOR_THROW("Cannot create auto exposure engine.  The " + limits + " minimum must not be above its maximum.");
    }
}

void CheckRange(double minimum, double maximum, const std::string& limits) {
    // The minimum is a divisor in the constructor, so zero must be refused; the negated test also
    // catches a value that is not a number.
    if (!(minimum > 0)) {
        KOR_THROW("Cannot create auto exposure engine.  The " + limits + " minimum must be above 0.");
    }
    CheckOrder(minimum, maximum, limits);
}

double Mix(double t, double minimum, double maximum) {
    return t * maximum + (1 - t) * minimum;
}

} // namespace

Engine::Engine(const Parameters& parameters) : m_parameters(parameters) {
    CheckOrder(parameters.brightnessMinimum, parameters.brightnessMaximum, "brightness");
    CheckOrder(parameters.brightnessQuantileMinimum, parameters.brightnessQuantileMaximum, "brightness quantile");
    CheckRange(parameters.exposureMinimum, parameters.exposureMaximum, "exposure");
    CheckRange(parameters.analogGainMinimum, parameters.analogGainMaximum, "analog gain");
    CheckRange(parameters.digitalGainMinimum, parameters.digitalGainMaximum, "digital gain");
    // Each range gets a length equal to its maximum divided by its minimum. Exposure 1..10, analog
    // 1..4 and digital 1..2 give lengths 10, 4 and 2, so the analog range ends at 14 and the scale
    // at 16.
    const double exposure = parameters.exposureMaximum / parameters.exposureMinimum;
    const double analog = parameters.analogGainMaximum / parameters.analogGainMinimum;
    const double digital = parameters.digitalGainMaximum / parameters.digitalGainMinimum;
    m_exposureSpan = exposure;
    m_inverseExposureSpan = 1 / exposure;
    m_analogEnd = exposure + analog;
    m_inverseAnalogSpan = 1 / analog;
    m_top = exposure + analog + digital;
    m_inverseDigitalSpan = 1 / digital;
    Reset();
}

void Engine::Reset() {
    // The end of the exposure range, where Settings yields full exposure and the lowest gains.
    m_gain = m_exposureSpan;
    m_darkFrames = 0;
    m_brightFrames = 0;
    m_inRangeFrames = 0;
    m_step = m_top;
}

void Engine::SetGain(double gain) {
    m_gain = gain < 0 ? 0 : std::min(m_top, gain);
}

CameraSettings Engine::Settings(double gain) const {
    const Parameters& p = m_parameters;
    if (gain < 0) {
        return {p.exposureMinimum, p.analogGainMinimum, p.digitalGainMinimum};
    }
    if (gain < m_exposureSpan) {
        const double t = gain * m_inverseExposureSpan;
        return {Mix(t, p.exposureMinimum, p.exposureMaximum), p.analogGainMinimum, p.digitalGainMinimum};
    }
    // With the ranges 1..10, 1..4 and 1..2, a gain of 12 gives t = (12 - 10) / 4 = 0.5: full
    // exposure, analog gain 2.5 and digital gain 1.
    if (gain < m_analogEnd) {
        const double t = (gain - m_exposureSpan) * m_inverseAnalogSpan;
        return {p.exposureMaximum, Mix(t, p.analogGainMinimum, p.analogGainMaximum), p.digitalGainMinimum};
    }
    if (gain < m_top) {
        const double t = (gain - m_analogEnd) * m_inverseDigitalSpan;
        return {p.exposureMaximum, p.analogGainMaximum, Mix(t, p.digitalGainMinimum, p.digitalGainMaximum)};
    }
    return {p.exposureMaximum, p.analogGainMaximum, p.digitalGainMaximum};
}

double Engine::Rate(double error) const {
    const Parameters& p = m_parameters;
    if (error <= p.errorLow) {
        return p.rateLow;
    }
    if (error >= p.errorHigh) {
        return p.rateHigh;
    }
    // With errorLow 10, rateLow 0.1 and slope 0.01, an error of 30 gives 0.1 + 20 * 0.01 = 0.3.
    // The slope is not checked against rateHigh, so a mismatch makes the rate jump at errorHigh.
    return p.rateLow + (error - p.errorLow) * p.rateSlope;
}

CameraSettings Engine::Feed(const cv::Mat& image, const cv::Mat& mask) {
    const Parameters& p = m_parameters;
    // Measured before any counter moves, so an exception here leaves the engine as it was.
    const auto [low, high] = DynamicRange(image, p.brightnessQuantileMinimum, p.brightnessQuantileMaximum, mask);
    const double brightness = (low + high) * 0.5;
    if (brightness < p.brightnessMinimum) {
        // Bright frames before this dark one mean the gain overshot, so the step drops: with
        // reversalStep 0.25 and a top of 16 it becomes 4, and a rate of 0.5 then moves the gain by
        // 2. The eleventh frame of the dark run restores the full step.
        if (m_brightFrames > 0) {
            m_brightFrames = 0;
            m_step = p.reversalStep * m_top;
        }
        if (++m_darkFrames > kRunForFullStep) {
            m_step = m_top;
        }
        m_gain = std::min(m_top, m_gain + Rate(p.brightnessMinimum - brightness) * m_step);
    } else if (brightness > p.brightnessMaximum) {
        if (m_darkFrames > 0) {
            m_darkFrames = 0;
            m_step = p.reversalStep * m_top;
        }
        if (++m_brightFrames > kRunForFullStep) {
            m_step = m_top;
        }
        m_gain = std::max(0.0, m_gain - Rate(brightness - p.brightnessMaximum) * m_step);
    } else if (++m_inRangeFrames > kInRangeForFullStep) {
        // The gain is held inside the band. Clearing both runs keeps the next frame outside it
        // from counting as a reversal.
        m_darkFrames = 0;
        m_brightFrames = 0;
        m_step = m_top;
    }
    return Settings(m_gain);
}

} // namespace Kor::ImageProcessing::AutoExposure
