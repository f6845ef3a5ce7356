/*
 * Builds the decode settings for a scan's captures in layers. Fixed values and the outlier radius
 * for the quality come first, then a clipping volume for the turntable or the free-standing scan,
 * then one volume per card found. The processing request is applied last, so what it sets wins
 * over the earlier layers.
 */
#include <string>

#include "Kor/Calibration/Card.h"
#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Scan/Scan.h"
#include "Kor/StructuredLight/ProcessCapture.h"

namespace Kor::Sorn {
namespace {

using Processing = Settings::Scan::Processing;
using StructuredLight::ClipType;
using StructuredLight::PointClippingParameters;

// Millimetres: the cylinder about the turntable axis that a turntable scan keeps by default.
constexpr double defaultClippingRadius = 150.0;
// Each of the three defaults is used on its own when the request leaves that value out, so a
// requested maximum height of 1 meets the default minimum of 1 and is rejected.
constexpr double defaultClippingMinHeight = 1.0;
constexpr double defaultClippingMaxHeight = 500.0;
// Millimetres below and above a card's surface that its volume removes.
constexpr double cardBelow = -2.0;
// Together with cardBelow this makes a slab 12 mm thick, from -2 to 10 along the third axis of the
// card's frame.
constexpr double cardAbove = 10.0;

// The outlier neighbourhood follows the grid spacing of the quality: Low, Medium, High.
float OutlierNeighbourRadius(int quality) {
    // The radius halves with each step of quality, from 4 to 2 to 1; another value throws rather
    // than falling back to a default.
    switch (quality) {
    case 0:
        return 4.0f;
    case 1:
        return 2.0f;
    case 2:
        return 1.0f;
    default:
        KOR_THROW("Cannot process the scan.  The quality " + std::to_string(quality) + " is not Low, Medium or High.");
    }
}

// Takes the 16 numbers row by row, the order in which cv::Matx stores them: source[3] ends up in
// row 0, column 3. Another count throws before anything is copied.
cv::Matx44d ClippingMatrix(const std::vector<double>& source) {
    if (source.size() != 16) {
        KOR_THROW("Assertion failed: source.size() == 16");
    }
    cv::Matx44d matrix;
    for (int i = 0; i < 16; ++i) {
        matrix.val[i] = source[static_cast<std::size_t>(i)];
    }
    return matrix;
}

// Parts missing from the request keep the values already in the parameters. A part that is present
// replaces its whole group, so all its fields count, not just those that differ.
void ApplyRequest(const Processing& request, StructuredLight::CaptureParameters& parameters) {
    if (request.projectorSampleRate) {
        parameters.projectorSampleRate = *request.projectorSampleRate;
    }
    if (request.imageSampleRate) {
        parameters.imageSampleRate = *request.imageSampleRate;
    }
    if (const auto& edges = request.edgeDetection) {
        parameters.edgeDetection = {edges->threshold, edges->laplacianKernelRadius, edges->gaussianBlurRadius,
                                    edges->gaussianBlurStdDev, edges->maximumWidthForProcessing};
    }
    if (const auto& filter = request.phaseFilter) {
        parameters.phaseFilter = {filter->kernelRadius, filter->spatialWeightStdDev};
    }
    if (const auto& sampling = request.adaptiveSampling) {
        // The number behind the enum is carried over unchanged, so the settings' enum and the
        // decoder's must keep the same numbering. The same holds for the clip types below.
        parameters.adaptiveSampling.type =
            static_cast<StructuredLight::AdaptiveSamplingParameters::Type>(static_cast<std::int32_t>(sampling->type));
        parameters.adaptiveSampling.rate = sampling->rate;
    }
    if (const auto& normals = request.normalEstimation) {
        parameters.normalEstimation = {static_cast<std::int32_t>(normals->method), normals->maximumNeighbourCount,
                                       normals->maximumNeighbourRadius, normals->useMaximumNeighbourCount,
                                       normals->useMaximumNeighbourRadius};
    }
    if (const auto& outliers = request.outlierRemoval) {
        parameters.outlierRemoval = {outliers->neighbourCount, outliers->neighbourRadius};
    }
    // An empty list keeps the clipping built so far. A list with entries replaces it completely,
    // including the volumes that cut out the cards; to keep those, the request must contain them.
    if (!request.pointClipping.empty()) {
        std::vector<PointClippingParameters> clipping;
        for (const Processing::PointClipping& entry : request.pointClipping) {
            clipping.emplace_back(static_cast<ClipType>(static_cast<std::int32_t>(entry.type)),
                                  ClippingMatrix(entry.transform));
        }
        // Assigned only after every entry has been converted, so a matrix of the wrong size throws
        // with the earlier clipping still in place.
        parameters.pointClipping = std::move(clipping);
    }
}

} // namespace

StructuredLight::CaptureParameters Scan::CaptureParameters(const RigidTransform& transform,
                                                          const std::map<int, Kor::Pose>& cardPoses) const {
    StructuredLight::CaptureParameters parameters;
    parameters.projectorSize = {854, 480};
    parameters.projectorFieldOfView = 46.0f;
    parameters.outlierRemoval = {10, OutlierNeighbourRadius(_quality)};
    // The outlier window radius and the longest triangle edge of the mesh; the request cannot
    // set them.
    parameters.outlierWindowRadius = 3;
    parameters.maximumEdgeLength = 2.0f;

    if (const auto& turntable = _settings.turntable) {
        const double radius = turntable->pointClippingRadius.value_or(defaultClippingRadius);
        const double minHeight = turntable->pointClippingMinHeight.value_or(defaultClippingMinHeight);
        const double maxHeight = turntable->pointClippingMaxHeight.value_or(defaultClippingMaxHeight);
        // Written as a negated less-than so that equal heights and NaN are rejected as well as
        // reversed ones.
        if (!(minHeight < maxHeight)) {
            KOR_THROW("The maximum clipping height is less than or equal to the minimum clipping height.  This will "
                      "create an empty scan.");
        }
        parameters.pointClipping.emplace_back(ClipType::OutsideCylinder,
                                              _turntable.PointClippingTransform(radius, minHeight, maxHeight, {}));
    } else {
        // A box 1000 wide in the first two axes and from 100 to 1000 along the third, in the frame
        // of the given transform. The turntable branch does not use that transform.
        parameters.pointClipping.emplace_back(ClipType::OutsideCube, -500, 500, -500, 500, 100, 1000, transform);
    }

    for (const auto& [index, pose] : cardPoses) {
        // The key must be an index into _cards, as Calibrate returns it; at() throws
        // std::out_of_range for any other.
        const Calibration::Card& card = _cards.at(static_cast<std::size_t>(index));
        parameters.pointClipping.emplace_back(ClipType::InsideCube, card.LeftEdge(), card.RightEdge(), card.TopEdge(),
                                              card.BottomEdge(), cardBelow, cardAbove,
                                              RigidTransform(pose.rotation, pose.translation));
    }

    if (const auto& processing = _settings.processing) {
        ApplyRequest(*processing, parameters);
    }
    return parameters;
}

} // namespace Kor::Sorn
