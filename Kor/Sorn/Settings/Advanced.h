#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Kor/Core/JsonMapping.h"
#include "Kor/Sorn/Settings/Merge.h"
#include "Kor/Sorn/Settings/Scan.h"

namespace Kor::Sorn::Settings {

// The scanner's advanced processing settings as a partial update: each set group, and within it
// each set member or non-empty list, replaces the stored setting of the same name. The groups
// mirror the scan request's processing settings with floats in place of doubles and a use flag.
struct Advanced {
    struct Capture {
        std::vector<std::int32_t> horizontalFrequencies;
        std::vector<std::int32_t> verticalFrequencies;
        std::optional<bool> use;
    };

    struct Sampling {
        std::optional<float> projectorSampleRate;
        std::optional<float> imageSampleRate;
        std::optional<bool> use;
    };

    struct EdgeDetection {
        std::optional<float> threshold;
        std::optional<std::int32_t> laplacianKernelRadius;
        std::optional<std::int32_t> gaussianBlurRadius;
        std::optional<float> gaussianBlurStdDev;
        std::optional<std::int32_t> maximumWidthForProcessing;
        std::optional<bool> use;
    };

    struct PhaseFilter {
        std::optional<std::int32_t> kernelRadius;
        std::optional<float> spatialWeightStdDev;
        std::optional<bool> use;
    };

    struct AdaptiveSampling {
        std::optional<Scan::Processing::AdaptiveSampling::Type> type;
        float rate = 0;
        std::optional<bool> use;
    };

    struct NormalEstimation {
        std::optional<Scan::Processing::NormalEstimation::Method> method;
        std::optional<std::int32_t> maximumNeighbourCount;
        std::optional<float> maximumNeighbourRadius;
        std::optional<bool> useMaximumNeighbourCount;
        std::optional<bool> useMaximumNeighbourRadius;
        std::optional<bool> use;
    };

    struct OutlierRemoval {
        std::optional<std::int32_t> neighbourCount;
        std::optional<float> neighbourRadius;
        std::optional<bool> use;
    };

    // The quality is read and checked but the stored settings have none to apply it to.
    struct Remesh {
        std::optional<Merge::Quality> quality;
        std::optional<float> voxelSize;
        std::optional<std::int32_t> depth;
        std::optional<float> scale;
        std::optional<bool> linearInterpolation;
        std::optional<bool> use;
    };

    struct Camera {
        std::optional<bool> useContinuousExposureValues;
    };

    struct Turntable {
        std::optional<std::int32_t> rampAngle;
        std::optional<double> pointClippingRadius;
        std::optional<double> pointClippingMinHeight;
        std::optional<double> pointClippingMaxHeight;
        std::optional<bool> use;
    };

    // Held by no other payload; part of the exported interface only.
    struct PointClipping {
        std::optional<Scan::Processing::PointClipping::Type> type;
        std::vector<double> transform;
        std::optional<bool> use;
    };

    std::optional<Capture> capture;
    std::optional<Sampling> sampling;
    std::optional<EdgeDetection> edgeDetection;
    std::optional<PhaseFilter> phaseFilter;
    std::optional<AdaptiveSampling> adaptiveSampling;
    std::optional<NormalEstimation> normalEstimation;
    std::optional<OutlierRemoval> outlierRemoval;
    std::optional<Remesh> remesh;
    std::optional<Camera> camera;
    std::optional<Turntable> turntable;
};

KOR_JSON_DECLARE_STRUCT(Advanced)
KOR_JSON_DECLARE_STRUCT(Advanced::Capture)
KOR_JSON_DECLARE_STRUCT(Advanced::Sampling)
KOR_JSON_DECLARE_STRUCT(Advanced::EdgeDetection)
KOR_JSON_DECLARE_STRUCT(Advanced::PhaseFilter)
KOR_JSON_DECLARE_STRUCT(Advanced::AdaptiveSampling)
KOR_JSON_DECLARE_STRUCT(Advanced::NormalEstimation)
KOR_JSON_DECLARE_STRUCT(Advanced::OutlierRemoval)
KOR_JSON_DECLARE_STRUCT(Advanced::Remesh)
KOR_JSON_DECLARE_STRUCT(Advanced::Camera)
KOR_JSON_DECLARE_STRUCT(Advanced::Turntable)
KOR_JSON_DECLARE_STRUCT(Advanced::PointClipping)

} // namespace Kor::Sorn::Settings
