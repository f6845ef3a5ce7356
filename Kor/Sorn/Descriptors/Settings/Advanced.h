/*
 * Holds the advanced tuning values as a tree: Advanced contains groups, and each group contains
 * settings that carry a value beside its default and, for numbers, a range. The functions declared
 * at the end are generated from the member tables in the source file, so saving, loading,
 * comparing and updating walk from Advanced through its groups down to the settings. A freshly
 * constructed tree equals its defaults and adds nothing to the settings file. A client's single
 * numbers are clamped into their ranges, whereas loaded ones are kept as read.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "Kor/Sorn/Descriptors/Settings/Aggregate.h"
#include "Kor/Sorn/Settings/Scan.h"
#include "Kor/Core/ValueMembers.h"

namespace Kor::Sorn::Descriptors::Settings {

// Tuning values of capture and processing, in ten groups.
struct Advanced {
    // Whether a group's values replace the built-in ones; every group but the camera's has one.
    KOR_SETTING(Use, bool, false);

    // The fringe frequencies projected in each direction.
    struct Capture {
        // Defaults to {0, 3, 5, 7}; the range bounds each element.
        KOR_SETTING_LIST_IN_RANGE(HorizontalFrequencies, std::int32_t, 0, 7);
        // Defaults to {0, 3, 5}; the range bounds each element.
        KOR_SETTING_LIST_IN_RANGE(VerticalFrequencies, std::int32_t, 0, 6);

        KOR_DECLARE_VALUE_MEMBERS(Capture)

        Use use;
        // The element range is only reported to clients: clamping applies to single numbers, so an
        // update to {9} is stored as {9}.
        HorizontalFrequencies horizontalFrequencies;
        VerticalFrequencies verticalFrequencies;

        json Descriptor() const;
    };

    struct Sampling {
        KOR_SETTING_IN_RANGE(ProjectorSampleRate, float, 1.0f, 0.0f, 8.0f);
        KOR_SETTING_IN_RANGE(ImageSampleRate, float, 1.0f, 0.0f, 8.0f);

        Use use;
        ProjectorSampleRate projectorSampleRate;
        ImageSampleRate imageSampleRate;

        json Descriptor() const;
    };

    struct EdgeDetection {
        KOR_SETTING_IN_RANGE(Threshold, float, 1.0f, 0.0f, 10.0f);
        // The lower bound is 1, so a client's 0 is stored as 1, unlike the blur radius below,
        // which accepts 0.
        KOR_SETTING_IN_RANGE(LaplacianKernelRadius, std::int32_t, 2, 1, 5);
        KOR_SETTING_IN_RANGE(GaussianBlurRadius, std::int32_t, 0, 0, 16);
        KOR_SETTING_IN_RANGE(GaussianBlurStdDev, float, 1.0f, 0.0f, 10.0f);
        KOR_SETTING_IN_RANGE(MaximumWidthForProcessing, std::int32_t, 0, 0, 16);

        Use use;
        Threshold threshold;
        LaplacianKernelRadius laplacianKernelRadius;
        GaussianBlurRadius gaussianBlurRadius;
        GaussianBlurStdDev gaussianBlurStdDev;
        MaximumWidthForProcessing maximumWidthForProcessing;

        json Descriptor() const;
    };

    // Both numbers default to their lower bound of 0, so a client's negative value ends up at the
    // default and is then left out of the settings file.
    struct PhaseFilter {
        KOR_SETTING_IN_RANGE(KernelRadius, std::int32_t, 0, 0, 10);
        KOR_SETTING_IN_RANGE(SpatialWeightStdDev, float, 0.0f, 0.0f, 10.0f);

        Use use;
        KernelRadius kernelRadius;
        SpatialWeightStdDev spatialWeightStdDev;

        json Descriptor() const;
    };

    // TypeValue gives the enumeration a name apart from the setting struct Type declared below.
    // Type has no range, so an update replaces it unclamped, while a Rate of 1.5 is stored as 1.
    struct AdaptiveSampling {
        using TypeValue = ::Kor::Sorn::Settings::Scan::Processing::AdaptiveSampling::Type;

        KOR_SETTING(Type, TypeValue, TypeValue::NONE);
        KOR_SETTING_IN_RANGE(Rate, float, 0.0f, 0.0f, 1.0f);

        Use use;
        Type type;
        Rate rate;

        json Descriptor() const;
    };

    // Each limit has its own switch, and by default the count of 30 is on and the radius off.
    // Updating a limit does not touch its switch, so a client that wants the radius used must send
    // both keys.
    struct NormalEstimation {
        using MethodValue = ::Kor::Sorn::Settings::Scan::Processing::NormalEstimation::Method;

        KOR_SETTING(Method, MethodValue, MethodValue::NORMAL_LLS);
        KOR_SETTING_IN_RANGE(MaximumNeighbourCount, std::int32_t, 30, 0, 1000);
        KOR_SETTING_IN_RANGE(MaximumNeighbourRadius, float, 1.0f, 0.0f, 30.0f);
        KOR_SETTING(UseMaximumNeighbourCount, bool, true);
        KOR_SETTING(UseMaximumNeighbourRadius, bool, false);

        Use use;
        Method method;
        MaximumNeighbourCount maximumNeighbourCount;
        MaximumNeighbourRadius maximumNeighbourRadius;
        UseMaximumNeighbourCount useMaximumNeighbourCount;
        UseMaximumNeighbourRadius useMaximumNeighbourRadius;

        json Descriptor() const;
    };

    struct OutlierRemoval {
        KOR_SETTING_IN_RANGE(NeighbourCount, std::int32_t, 10, 0, 100);
        KOR_SETTING_IN_RANGE(NeighbourRadius, float, 1.0f, 0.0f, 10.0f);

        Use use;
        NeighbourCount neighbourCount;
        NeighbourRadius neighbourRadius;

        json Descriptor() const;
    };

    struct Remesh {
        // An update to 0 is raised to 0.05, but a 0 read from the settings file stays 0, so code
        // using this value cannot rely on the range.
        KOR_SETTING_IN_RANGE(VoxelSize, float, 0.5f, 0.05f, 2.0f);
        KOR_SETTING_IN_RANGE(Depth, std::int32_t, 9, 1, 12);
        KOR_SETTING_IN_RANGE(Scale, float, 1.1f, 0.0f, 2.0f);
        KOR_SETTING(LinearInterpolation, bool, false);

        Use use;
        VoxelSize voxelSize;
        Depth depth;
        Scale scale;
        LinearInterpolation linearInterpolation;

        json Descriptor() const;
    };

    // With a single switch that defaults to false, this group appears in the settings file only
    // while the switch is true.
    struct Camera {
        KOR_SETTING(UseContinuousExposureValues, bool, false);

        UseContinuousExposureValues useContinuousExposureValues;

        json Descriptor() const;
    };

    // Turntable scans: the ramp of each turn and the cylinder that points are clipped to.
    struct Turntable {
        KOR_SETTING_IN_RANGE(RampAngle, std::int32_t, 15, 1, 20);
        // The clipping values are doubles, so they refuse true and false in JSON, which the float
        // settings of the other groups read as 1 and 0.
        KOR_SETTING_IN_RANGE(PointClippingRadius, double, 150.0, 1.0, 500.0);
        KOR_SETTING_IN_RANGE(PointClippingMinHeight, double, 1.0, 0.0, 1000.0);
        KOR_SETTING_IN_RANGE(PointClippingMaxHeight, double, 500.0, 0.0, 1000.0);

        Use use;
        RampAngle rampAngle;
        PointClippingRadius pointClippingRadius;
        PointClippingMinHeight pointClippingMinHeight;
        PointClippingMaxHeight pointClippingMaxHeight;

        json Descriptor() const;
    };

    // Member names double as JSON keys: after a rename, a value stored under the old key is passed
    // over and the default stays. A member added here must also enter the table in the source
    // file, or it is neither saved, loaded, compared nor reported.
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

// Nested groups need their own declarations, because the functions of Advanced handle each group
// by calling the overload for its type.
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
