#pragma once

#include <array>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "Kor/Core/Camera.h"
#include "Support/SyntheticScanner/Scene.h"

namespace Kor::StructuredLight {
class Capture;
}

namespace Kor::Testing {

// Two pinhole cameras (no distortion) and a projector modelled as a pinhole camera whose
// pixel (column, row) casts the fringe value at that projector coordinate.
struct Rig {
    std::array<Kor::Camera, 2> cameras;
    Kor::Camera projector;

    // The projector at the origin looking along +z, the cameras 150 units to either side of it,
    // all aimed at (0, 0, 600); world axes as a camera's (x right, y down, z forward).
    static Rig Default(cv::Size cameraSize = {160, 120}, cv::Size projectorSize = {256, 160});
};

// A camera pixel records ambient + amplitude * fringe value (0 to 1) plus Gaussian noise of
// the given standard deviation (grey levels; the same for every render of one image), rounded
// to 8 bits.
struct Lighting {
    double ambient = 16;
    double amplitude = 200;
    double noise = 0;
};

// The fringe value (0 to 1) that the projector casts at a continuous coordinate along its
// width (orientation 0) or height (orientation 1) of extent pixels: the cosine that the
// structured-light pattern samples at its pixel centres.
double FringeValue(double coordinate, int extent, int frequency, int phase);

// Renders what the cameras of a rig record of a scene lit by the fringe patterns, and knows the
// truth: which surface point and which projector coordinate every camera pixel sees.
class SyntheticScanner {
public:
    SyntheticScanner(const Rig& rig, const Scene& scene, const Lighting& lighting = {});

    const Rig& GetRig() const { return _rig; }
    // CV_64FC2: per camera pixel the projector (column / width, row / height) of the surface
    // point it sees; NaN where the pixel sees no surface point that the projector lights.
    const cv::Mat& ProjectorCoordinates(int camera) const { return _projector[camera]; }
    // CV_64FC3: per camera pixel the world point it sees; NaN where it sees no surface.
    const cv::Mat& SurfacePoints(int camera) const { return _points[camera]; }
    // CV_8UC1: 255 where the projector lights the point the pixel sees.
    cv::Mat LitMask(int camera) const;
    // The 8-bit image a camera records of one pattern.
    cv::Mat Render(int camera, int orientation, int frequency, int phase) const;

private:
    Rig _rig;
    Lighting _lighting;
    std::array<cv::Mat, 2> _points;
    std::array<cv::Mat, 2> _projector;
};

// Feeds a capture the images of one camera as a scan does: orientation 0, then 1, each with
// the frequency indexes in the order given and phase indexes 0, 1, 2.
void AddFringeImages(Kor::StructuredLight::Capture& capture, const SyntheticScanner& scanner, int camera,
                     const std::vector<int>& frequencies);

} // namespace Kor::Testing
