#pragma once

#include <cstdint>
#include <vector>

#include "Kor/Sorn/Descriptors/Settings/Aggregate.h"
#include "Kor/Sorn/Settings/Scan.h"
#include "Kor/Sorn/ValueMembers.h"

namespace Kor::Sorn::Descriptors::Settings {

// Tuning values of capture and processing, in ten groups.
struct Advanced {
    // Whether a group's values replace the built-in ones; every group but the camera's has one.
    struct Use : Leaf<Use, bool> {
        static constexpr bool default_ = false;
    };

    // The fringe frequencies projected in each direction.
    struct Capture {
        struct HorizontalFrequencies : Leaf<HorizontalFrequencies, std::vector<std::int32_t>> {
            static const std::vector<std::int32_t> default_;  // {0, 3, 5, 7}
            static constexpr std::int32_t min = 0;           // of each element
            static constexpr std::int32_t max = 7;
        };
        struct VerticalFrequencies : Leaf<VerticalFrequencies, std::vector<std::int32_t>> {
            static const std::vector<std::int32_t> default_;  // {0, 3, 5}
            static constexpr std::int32_t min = 0;           // of each element
            static constexpr std::int32_t max = 6;
        };

        KOR_DECLARE_VALUE_MEMBERS(Capture)

        Use use;
        HorizontalFrequencies horizontalFrequencies;
        VerticalFrequencies verticalFrequencies;

        json Descriptor() const;
    };

    struct Sampling {
        struct ProjectorSampleRate : Leaf<ProjectorSampleRate, float> {
            static constexpr float default_ = 1.0f;
            static constexpr float min = 0.0f;
            static constexpr float max = 8.0f;
        };
        struct ImageSampleRate : Leaf<ImageSampleRate, float> {
            static constexpr float default_ = 1.0f;
            static constexpr float min = 0.0f;
            static constexpr float max = 8.0f;
        };

        Use use;
        ProjectorSampleRate projectorSampleRate;
        ImageSampleRate imageSampleRate;

        json Descriptor() const;
    };

    struct EdgeDetection {
        struct Threshold : Leaf<Threshold, float> {
            static constexpr float default_ = 1.0f;
            static constexpr float min = 0.0f;
            static constexpr float max = 10.0f;
        };
        struct LaplacianKernelRadius : Leaf<LaplacianKernelRadius, std::int32_t> {
            static constexpr std::int32_t default_ = 2;
            static constexpr std::int32_t min = 1;
            static constexpr std::int32_t max = 5;
        };
        struct GaussianBlurRadius : Leaf<GaussianBlurRadius, std::int32_t> {
            static constexpr std::int32_t default_ = 0;
            static constexpr std::int32_t min = 0;
            static constexpr std::int32_t max = 16;
        };
        struct GaussianBlurStdDev : Leaf<GaussianBlurStdDev, float> {
            static constexpr float default_ = 1.0f;
            static constexpr float min = 0.0f;
            static constexpr float max = 10.0f;
        };
        struct MaximumWidthForProcessing : Leaf<MaximumWidthForProcessing, std::int32_t> {
            static constexpr std::int32_t default_ = 0;
            static constexpr std::int32_t min = 0;
            static constexpr std::int32_t max = 16;
        };

        Use use;
        Threshold threshold;
        LaplacianKernelRadius laplacianKernelRadius;
        GaussianBlurRadius gaussianBlurRadius;
        GaussianBlurStdDev gaussianBlurStdDev;
        MaximumWidthForProcessing maximumWidthForProcessing;

        json Descriptor() const;
    };

    struct PhaseFilter {
        struct KernelRadius : Leaf<KernelRadius, std::int32_t> {
            static constexpr std::int32_t default_ = 0;
            static constexpr std::int32_t min = 0;
            static constexpr std::int32_t max = 10;
        };
        struct SpatialWeightStdDev : Leaf<SpatialWeightStdDev, float> {
            static constexpr float default_ = 0.0f;
            static constexpr float min = 0.0f;
            static constexpr float max = 10.0f;
        };

        Use use;
        KernelRadius kernelRadius;
        SpatialWeightStdDev spatialWeightStdDev;

        json Descriptor() const;
    };

    struct AdaptiveSampling {
        using TypeValue = ::Kor::Sorn::Settings::Scan::Processing::AdaptiveSampling::Type;

        struct Type : Leaf<Type, TypeValue> {
            static constexpr TypeValue default_ = TypeValue::NONE;
        };
        struct Rate : Leaf<Rate, float> {
            static constexpr float default_ = 0.0f;
            static constexpr float min = 0.0f;
            static constexpr float max = 1.0f;
        };

        Use use;
        Type type;
        Rate rate;

        json Descriptor() const;
    };

    struct NormalEstimation {
        using MethodValue = ::Kor::Sorn::Settings::Scan::Processing::NormalEstimation::Method;

        struct Method : Leaf<Method, MethodValue> {
            static constexpr MethodValue default_ = MethodValue::NORMAL_LLS;
        };
        struct MaximumNeighbourCount : Leaf<MaximumNeighbourCount, std::int32_t> {
            static constexpr std::int32_t default_ = 30;
            static constexpr std::int32_t min = 0;
            static constexpr std::int32_t max = 1000;
        };
        struct MaximumNeighbourRadius : Leaf<MaximumNeighbourRadius, float> {
            static constexpr float default_ = 1.0f;
            static constexpr float min = 0.0f;
            static constexpr float max = 30.0f;
        };
        struct UseMaximumNeighbourCount : Leaf<UseMaximumNeighbourCount, bool> {
            static constexpr bool default_ = true;
        };
        struct UseMaximumNeighbourRadius : Leaf<UseMaximumNeighbourRadius, bool> {
            static constexpr bool default_ = false;
        };

        Use use;
        Method method;
        MaximumNeighbourCount maximumNeighbourCount;
        MaximumNeighbourRadius maximumNeighbourRadius;
        UseMaximumNeighbourCount useMaximumNeighbourCount;
        UseMaximumNeighbourRadius useMaximumNeighbourRadius;

        json Descriptor() const;
    };

    struct OutlierRemoval {
        struct NeighbourCount : Leaf<NeighbourCount, std::int32_t> {
            static constexpr std::int32_t default_ = 10;
            static constexpr std::int32_t min = 0;
            static constexpr std::int32_t max = 100;
        };
        struct NeighbourRadius : Leaf<NeighbourRadius, float> {
            static constexpr float default_ = 1.0f;
            static constexpr float min = 0.0f;
            static constexpr float max = 10.0f;
        };

        Use use;
        NeighbourCount neighbourCount;
        NeighbourRadius neighbourRadius;

        json Descriptor() const;
    };

    struct Remesh {
        struct VoxelSize : Leaf<VoxelSize, float> {
            static constexpr float default_ = 0.5f;
            static constexpr float min = 0.05f;
            static constexpr float max = 2.0f;
        };
        struct Depth : Leaf<Depth, std::int32_t> {
            static constexpr std::int32_t default_ = 9;
            static constexpr std::int32_t min = 1;
            static constexpr std::int32_t max = 12;
        };
        struct Scale : Leaf<Scale, float> {
            static constexpr float default_ = 1.1f;
            static constexpr float min = 0.0f;
            static constexpr float max = 2.0f;
        };
        struct LinearInterpolation : Leaf<LinearInterpolation, bool> {
            static constexpr bool default_ = false;
        };

        Use use;
        VoxelSize voxelSize;
        Depth depth;
        Scale scale;
        LinearInterpolation linearInterpolation;

        json Descriptor() const;
    };

    struct Camera {
        struct UseContinuousExposureValues : Leaf<UseContinuousExposureValues, bool> {
            static constexpr bool default_ = false;
        };

        UseContinuousExposureValues useContinuousExposureValues;

        json Descriptor() const;
    };

    // Turntable scans: the ramp of each turn and the cylinder that points are clipped to.
    struct Turntable {
        struct RampAngle : Leaf<RampAngle, std::int32_t> {
            static constexpr std::int32_t default_ = 15;
            static constexpr std::int32_t min = 1;
            static constexpr std::int32_t max = 20;
        };
        struct PointClippingRadius : Leaf<PointClippingRadius, double> {
            static constexpr double default_ = 150.0;
            static constexpr double min = 1.0;
            static constexpr double max = 500.0;
        };
        struct PointClippingMinHeight : Leaf<PointClippingMinHeight, double> {
            static constexpr double default_ = 1.0;
            static constexpr double min = 0.0;
            static constexpr double max = 1000.0;
        };
        struct PointClippingMaxHeight : Leaf<PointClippingMaxHeight, double> {
            static constexpr double default_ = 500.0;
            static constexpr double min = 0.0;
            static constexpr double max = 1000.0;
        };

        Use use;
        RampAngle rampAngle;
        PointClippingRadius pointClippingRadius;
        PointClippingMinHeight pointClippingMinHeight;
        PointClippingMaxHeight pointClippingMaxHeight;

        json Descriptor() const;
    };

    Capture capture;
    Sampling sampling;
    EdgeDetection edgeDetection;
    PhaseFilter phaseFilter;
    AdaptiveSampling adaptiveSampling;
    NormalEstimation normalEstimation;
    OutlierRemoval outlierRemoval;
    Remesh remesh;
    Camera camera;
    Turntable turntable;

    json Descriptor() const;
};

KOR_SETTINGS_DECLARE_GROUP(Advanced)
KOR_SETTINGS_DECLARE_GROUP(Advanced::Capture)
KOR_SETTINGS_DECLARE_GROUP(Advanced::Sampling)
KOR_SETTINGS_DECLARE_GROUP(Advanced::EdgeDetection)
KOR_SETTINGS_DECLARE_GROUP(Advanced::PhaseFilter)
KOR_SETTINGS_DECLARE_GROUP(Advanced::AdaptiveSampling)
KOR_SETTINGS_DECLARE_GROUP(Advanced::NormalEstimation)
KOR_SETTINGS_DECLARE_GROUP(Advanced::OutlierRemoval)
KOR_SETTINGS_DECLARE_GROUP(Advanced::Remesh)
KOR_SETTINGS_DECLARE_GROUP(Advanced::Camera)
KOR_SETTINGS_DECLARE_GROUP(Advanced::Turntable)

} // namespace Kor::Sorn::Descriptors::Settings
