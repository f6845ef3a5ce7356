#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "Kor/Core/JsonMapping.h"
#include "Kor/Core/ValueMembers.h"
#include "Kor/Sorn/Settings/Camera.h"
#include "Kor/Sorn/Settings/Capture.h"
#include "Kor/Sorn/Settings/Projector.h"
#include "Kor/Sorn/Settings/Turntable.h"

namespace Kor::Sorn::Settings {

// The scan request: input of "NewScan" and the "settings" of every scan parameters file. Each
// set member replaces the scan's own default for that step.
struct Scan {
    // Decoding and point-processing settings.
    struct Processing {
        struct PhaseEdgeDetection {
            double threshold = 0;
            std::int32_t laplacianKernelRadius = 0;
            std::int32_t gaussianBlurRadius = 0;
            double gaussianBlurStdDev = 0;
            std::int32_t maximumWidthForProcessing = 0;
        };

        struct PhaseFilter {
            std::int32_t kernelRadius = 0;
            double spatialWeightStdDev = 0;
        };

        struct AdaptiveSampling {
            enum Type : std::int32_t { NONE, REGULAR, RANDOM };

            Type type = NONE;
            double rate = 0;
        };

        struct PointClipping {
            enum Type : std::int32_t {
                OutsideCube,
                OutsideCylinder,
                OutsideSphere,
                InsideCube,
                InsideCylinder,
                InsideSphere
            };

            Type type = OutsideCube;
            // Row by row, the 4 × 4 matrix that maps a point into the unit volume of the shape.
            std::vector<double> transform;
        };

        struct NormalEstimation {
            enum Method : std::int32_t { NORMAL_LLS, NORMAL_OPEN3D };

            Method method = NORMAL_LLS;
            std::int32_t maximumNeighbourCount = 0;
            float maximumNeighbourRadius = 0;
            bool useMaximumNeighbourCount = false;
            bool useMaximumNeighbourRadius = false;
        };

        struct OutlierRemoval {
            std::int32_t neighbourCount = 0;
            float neighbourRadius = 0;
        };

        std::optional<float> projectorSampleRate;
        std::optional<float> imageSampleRate;
        std::optional<PhaseEdgeDetection> edgeDetection;
        std::optional<PhaseFilter> phaseFilter;
        std::optional<AdaptiveSampling> adaptiveSampling;
        // A list that is not empty replaces every clipping step the scan would apply itself.
        std::vector<PointClipping> pointClipping;
        std::optional<NormalEstimation> normalEstimation;
        std::optional<OutlierRemoval> outlierRemoval;
    };

    KOR_DECLARE_VALUE_MEMBERS(Scan)

    std::optional<Camera> camera;
    std::optional<Projector> projector;
    // Set: a turntable scan.
    std::optional<Turntable> turntable;
    std::optional<Capture> capture;
    std::optional<Processing> processing;
    std::optional<bool> alignWithScanner;
    std::optional<bool> centerAtOrigin;
};

KOR_JSON_DECLARE_ENUM(Scan::Processing::AdaptiveSampling::Type)
KOR_JSON_DECLARE_ENUM(Scan::Processing::NormalEstimation::Method)
KOR_JSON_DECLARE_ENUM(Scan::Processing::PointClipping::Type)
KOR_JSON_DECLARE_STRUCT(Scan)
KOR_JSON_DECLARE_STRUCT(Scan::Processing)
KOR_JSON_DECLARE_STRUCT(Scan::Processing::PhaseEdgeDetection)
KOR_JSON_DECLARE_STRUCT(Scan::Processing::PhaseFilter)
KOR_JSON_DECLARE_STRUCT(Scan::Processing::AdaptiveSampling)
KOR_JSON_DECLARE_STRUCT(Scan::Processing::PointClipping)
KOR_JSON_DECLARE_STRUCT(Scan::Processing::NormalEstimation)
KOR_JSON_DECLARE_STRUCT(Scan::Processing::OutlierRemoval)

} // namespace Kor::Sorn::Settings
