#pragma once

// Steers a camera's exposure and gains frame by frame into a band of brightness.

#include <opencv2/core/mat.hpp>

namespace Kor::ImageProcessing::AutoExposure {

struct Parameters {
    // Accepted brightness (intensity 0..255): the mean of the image's low and high quantile
    // intensities must lie in [brightnessMinimum, brightnessMaximum].
    double brightnessMinimum = 0;
    double brightnessMaximum = 0;
    double brightnessQuantileMinimum = 0;
    double brightnessQuantileMaximum = 0;
    // Camera limits, each minimum above 0; exposure in the camera's unit, the gains as factors.
    double exposureMinimum = 0;
    double exposureMaximum = 0;
    double analogGainMinimum = 0;
    double analogGainMaximum = 0;
    double digitalGainMinimum = 0;
    double digitalGainMaximum = 0;
    // The fraction of the step taken for a brightness error e: rateLow up to errorLow, rateHigh
    // from errorHigh, in between rateLow + (e - errorLow) * rateSlope.
    double errorLow = 0;
    double errorHigh = 0;
    double rateLow = 0;
    double rateHigh = 0;
    double rateSlope = 0;
    // The step after a change of direction, as a fraction of the total-gain range.
    double reversalStep = 0;
};

// What the camera should use next, in the parameters' units.
struct CameraSettings {
    double exposure = 0;
    double analogGain = 0;
    double digitalGain = 0;
};

// Keeps one total gain on a scale that runs through the exposure range first, then the analog
// gain range, then the digital gain range, so that light is gathered by exposure before noise is
// amplified. The step shrinks whenever the brightness crosses the band.
class Engine {
public:
    explicit Engine(const Parameters& parameters);

    // Exposure at its maximum and both gains at their minimum, with the full step.
    void Reset();
    // Clamped to [0, the top of the scale].
    void SetGain(double gain);
    double Gain() const { return m_gain; }
    CameraSettings Settings(double gain) const;

    // Moves the total gain by one CV_8UC1 frame (mask as for DynamicRange) and returns the
    // settings for the next frame. A refused frame changes nothing.
    CameraSettings Feed(const cv::Mat& image, const cv::Mat& mask);

private:
    double Rate(double error) const;

    Parameters m_parameters;
    double m_exposureSpan = 1;
    double m_inverseExposureSpan = 1;
    double m_analogEnd = 2;
    double m_inverseAnalogSpan = 1;
    double m_top = 3;
    double m_inverseDigitalSpan = 1;
    double m_gain = 0;
    int m_darkFrames = 0;
    int m_brightFrames = 0;
    int m_inRangeFrames = 0;
    double m_step = 0;
};

} // namespace Kor::ImageProcessing::AutoExposure
