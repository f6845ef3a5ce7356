#include "Kor/Sorn/Descriptors/Settings/Advanced.h"

namespace Kor::Sorn::Descriptors::Settings {

// Out of line so that the library exports them; they free the frequency lists.
KOR_DEFINE_VALUE_MEMBERS(Advanced::Capture, Capture)

KOR_SETTINGS_DEFINE_GROUP(Advanced, capture, sampling, edgeDetection, phaseFilter, adaptiveSampling,
                          normalEstimation, outlierRemoval, remesh, camera, turntable)
KOR_SETTINGS_DEFINE_GROUP(Advanced::Capture, use, horizontalFrequencies, verticalFrequencies)
KOR_SETTINGS_DEFINE_GROUP(Advanced::Sampling, use, projectorSampleRate, imageSampleRate)
KOR_SETTINGS_DEFINE_GROUP(Advanced::EdgeDetection, use, threshold, laplacianKernelRadius, gaussianBlurRadius,
                          gaussianBlurStdDev, maximumWidthForProcessing)
KOR_SETTINGS_DEFINE_GROUP(Advanced::PhaseFilter, use, kernelRadius, spatialWeightStdDev)
KOR_SETTINGS_DEFINE_GROUP(Advanced::AdaptiveSampling, use, type, rate)
KOR_SETTINGS_DEFINE_GROUP(Advanced::NormalEstimation, use, method, maximumNeighbourCount, maximumNeighbourRadius,
                          useMaximumNeighbourCount, useMaximumNeighbourRadius)
KOR_SETTINGS_DEFINE_GROUP(Advanced::OutlierRemoval, use, neighbourCount, neighbourRadius)
KOR_SETTINGS_DEFINE_GROUP(Advanced::Remesh, use, voxelSize, depth, scale, linearInterpolation)
KOR_SETTINGS_DEFINE_GROUP(Advanced::Camera, useContinuousExposureValues)
KOR_SETTINGS_DEFINE_GROUP(Advanced::Turntable, use, rampAngle, pointClippingRadius, pointClippingMinHeight,
                          pointClippingMaxHeight)

} // namespace Kor::Sorn::Descriptors::Settings
