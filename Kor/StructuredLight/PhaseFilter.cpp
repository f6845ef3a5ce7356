/*
 * Smooths a pair of phase images by giving each masked pixel the value of a plane fitted to the
 * masked pixels near it. PhaseFilter checks its inputs, pads the images and the mask so that
 * kernel offsets stay in bounds, and walks the list from BuildKernel once per masked pixel. The
 * samples it gathers go to FitPlane, which solves both phases over the same positions. Reads come
 * from the padded copies and writes go to the outputs, so a filtered pixel never feeds its
 * neighbours' fits.
 */
#include "Kor/StructuredLight/PhaseFilter.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include <glog/logging.h>
#include <opencv2/core.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/ScopeTimer.h"

namespace Kor::StructuredLight {

namespace {

// Inner rings first, so that an invalid pixel met on the way out hides what lies behind it.
std::vector<KernelData> BuildKernel(int radius, double weightCoefficient, int rowLength) {
    std::vector<KernelData> kernel;
    // An upper bound, since add drops what lies outside the circle: radius 1 keeps 4 cells of 9,
    // radius 2 keeps 12 of 25. The centre is left out because PhaseFilter adds it itself.
    kernel.reserve(static_cast<std::size_t>((2 * radius + 1) * (2 * radius + 1)));
    const auto add = [&](int x, int y) {
        const int squared = x * x + y * y;
        if (squared <= radius * radius) {
            const double weight = weightCoefficient != 0 ? std::exp(squared * weightCoefficient) : 1.0;
            // With padded rows of 644 values, the neighbour (1, -1) gets the offset -1 * 644 + 1 =
            // -643.
            kernel.push_back({x, y, y * rowLength + x, weight});
        }
    };
    for (int n = 1; n <= radius; ++n) {
        for (int y : {-n, n}) {
            add(0, y);
            for (int x = 1; x <= n; ++x) {
                add(x, y);
                add(-x, y);
            }
        }
        // The rows above already added the corners of the ring, so y stops short of n; a repeated
        // corner would count twice in the fit.
        for (int x : {-n, n}) {
            add(x, 0);
            for (int y = 1; y < n; ++y) {
                add(x, y);
                add(x, -y);
            }
        }
    }
    return kernel;
}

struct Plane {
    double phaseX;
    double phaseY;
};

// The weighted plane through the samples, evaluated at the centre pixel; false when the samples
// do not span a plane.
bool FitPlane(const std::vector<PlanePoint>& samples, Plane& plane) {
    // A plane has three unknowns, two slopes and a height, so fewer samples cannot fix it.
    if (samples.size() < 3) {
        return false;
    }
    double weights = 0, mx = 0, my = 0, mpx = 0, mpy = 0;
    for (const PlanePoint& s : samples) {
        weights += s.weight;
        mx += s.weight * s.x;
        my += s.weight * s.y;
        mpx += s.weight * s.phaseX;
        mpy += s.weight * s.phaseY;
    }
    mx /= weights;
    my /= weights;
    mpx /= weights;
    mpy /= weights;
    double spread = 0;
    for (const PlanePoint& s : samples) {
        spread += s.weight * (std::abs(s.x - mx) + std::abs(s.y - my) + std::abs(s.phaseX - mpx) +
                              std::abs(s.phaseY - mpy));
    }
    // Scaling the centred samples to unit spread keeps the determinant test independent of
    // the phase units.
    const double scale = static_cast<double>(samples.size()) / spread;
    double sxx = 0, syy = 0, sxy = 0, sxu = 0, syu = 0, sxv = 0, syv = 0;
    for (const PlanePoint& s : samples) {
        const double q = scale * s.weight;
        const double x = (s.x - mx) * q;
        const double y = (s.y - my) * q;
        const double u = (s.phaseX - mpx) * q;
        const double v = (s.phaseY - mpy) * q;
        sxx += x * x;
        syy += y * y;
        sxy += x * y;
        sxu += x * u;
        syu += y * u;
        sxv += x * v;
        syv += y * v;
    }
    // Samples on one line bring this to about 0: if all share one y, syy and sxy vanish. The
    // negated comparison also refuses not-a-number, which a single such phase among the samples
    // spreads to every sum.
    const double determinant = sxx * syy - sxy * sxy;
    if (!(determinant >= 1e-6)) {
        return false;
    }
    // The common scale cancels here, because numerators and determinant both carry its fourth
    // power; the slopes are in phase per pixel.
    const double aU = (syy * sxu - sxy * syu) / determinant;
    const double bU = (sxx * syu - sxy * sxu) / determinant;
    const double aV = (syy * sxv - sxy * syv) / determinant;
    const double bV = (sxx * syv - sxy * sxv) / determinant;
    // Positions are relative to the pixel being filtered, so its value is the plane's height at
    // (0, 0). With mpx = 0.30, mx = 0.5, my = 0 and aU = 0.02 it is 0.29.
    plane.phaseX = mpx - (aU * mx + bU * my);
    plane.phaseY = mpy - (aV * mx + bV * my);
    return true;
}

} // namespace

void ValidatePhaseFilter(const PhaseFilterParameters& parameters) {
    // Only the upper end is checked: zero and negative radii are valid and mean no filtering.
    if (parameters.kernelRadius > maximumPhaseFilterRadius) {
        KOR_THROW("Phase filter kernel radius " + std::to_string(parameters.kernelRadius) + " is unsupported.");
    }
}

void PhaseFilter(cv::Mat& filteredX, cv::Mat& filteredY, const cv::Mat& phaseX, const cv::Mat& phaseY,
                 const cv::Mat& mask, const PhaseFilterParameters& parameters) {
    const auto start = std::chrono::steady_clock::now();
    ValidatePhaseFilter(parameters);
    if (phaseX.type() != CV_32FC1 || phaseY.type() != CV_32FC1 || mask.type() != CV_8UC1 ||
        phaseY.size() != phaseX.size() || mask.size() != phaseX.size()) {
        KOR_THROW("Cannot filter phases.  The phase images must be single-precision images of the mask's size.");
    }
    // Copying comes before the early return, so the outputs are complete without filtering too,
    // and pixels skipped or not fitted below already hold their own phases.
    filteredX = phaseX.clone();
    filteredY = phaseY.clone();
    const int r = parameters.kernelRadius;
    if (r <= 0 || phaseX.empty()) {
        return;
    }
    const double sigma = parameters.spatialWeightStdDev;
    // The exponent factor of a Gaussian over the squared distance: a deviation of 1 gives -0.5, so
    // a direct neighbour weighs exp(-0.5), about 0.61. Zero makes BuildKernel use equal weights.
    const double weightCoefficient = sigma > 0 ? -0.5 / (sigma * sigma) : 0.0;

    cv::Mat paddedX, paddedY, paddedMask;
    // Mirrors without repeating the border pixel: with r = 2, a row a b c d becomes c b a b c d c
    // b. The mask must be padded the same way, so that each mirrored phase keeps its own validity.
    cv::copyMakeBorder(phaseX, paddedX, r, r, r, r, cv::BORDER_REFLECT_101);
    cv::copyMakeBorder(phaseY, paddedY, r, r, r, r, cv::BORDER_REFLECT_101);
    cv::copyMakeBorder(mask, paddedMask, r, r, r, r, cv::BORDER_REFLECT_101);
    // Every padded image is continuous with the same row length, so one offset serves all three.
    const std::vector<KernelData> kernel = BuildKernel(r, weightCoefficient, paddedX.cols);

    std::vector<PlanePoint> samples;
    // Room for the whole kernel and the centre; clear keeps the capacity, so the pixel loop does
    // not allocate.
    samples.reserve(kernel.size() + 1);
    for (int row = 0; row < phaseX.rows; ++row) {
        // Shifted past the border, so that column counts as in the unpadded image and column +
        // k.offset may reach r cells to either side.
        const std::uint8_t* maskRow = paddedMask.ptr<std::uint8_t>(row + r) + r;
        const float* xRow = paddedX.ptr<float>(row + r) + r;
        const float* yRow = paddedY.ptr<float>(row + r) + r;
        float* outX = filteredX.ptr<float>(row);
        float* outY = filteredY.ptr<float>(row);
        for (int column = 0; column < phaseX.cols; ++column) {
            if (maskRow[column] == 0) {
                continue;
            }
            // The open rectangle from which neighbours are still accepted. It starts one cell
            // beyond the kernel because the tests below exclude the bounds themselves.
            int xmin = -r - 1, ymin = -r - 1, xmax = r + 1, ymax = r + 1;
            samples.clear();
            samples.push_back({0, 0, xRow[column], yRow[column], 1.0});
            for (const KernelData& k : kernel) {
                if (k.x <= xmin || k.x >= xmax || k.y <= ymin || k.y >= ymax) {
                    continue;
                }
                if (maskRow[column + k.offset] != 0) {
                    samples.push_back({static_cast<double>(k.x), static_cast<double>(k.y),
                                       xRow[column + k.offset], yRow[column + k.offset], k.weight});
                    continue;
                }
                // An invalid neighbour moves one bound in x and one in y to its own position: one
                // at (2, 1) leaves only x < 2 and y < 1 for the rest of the walk. Bounds only ever
                // tighten, and samples already taken stay.
                if (k.x > 0) {
                    xmax = k.x;
                } else {
                    xmin = k.x;
                }
                if (k.y > 0) {
                    ymax = k.y;
                } else {
                    ymin = k.y;
                }
            }
            Plane plane{};
            // Fails for a pixel with fewer than two accepted neighbours, or with all of them on
            // one line through it.
            if (FitPlane(samples, plane)) {
                outX[column] = static_cast<float>(plane.phaseX);
                outY[column] = static_cast<float>(plane.phaseY);
            }
        }
    }
    LOG(INFO) << "Phase filter [" << ElapsedMilliseconds(start) << " ms]";
}

} // namespace Kor::StructuredLight
