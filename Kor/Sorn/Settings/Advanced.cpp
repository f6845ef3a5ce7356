/*
 * Gives the settings update and its nested groups their JSON mapping, one member list per struct.
 * The outer list names the groups and each group's own list names its values, so a nested value
 * passes through two lists. A member added in the header takes part only once it is named here
 * too.
 */
#include "Kor/Sorn/Settings/Advanced.h"

namespace Kor::Sorn::Settings {

// PointClipping is absent from this list because Advanced has no member of that type; its own
// mapping stands alone at the end.
KOR_JSON_DEFINE_STRUCT(Advanced, capture, sampling, edgeDetection, phaseFilter, adaptiveSampling, normalEstimation,
                       outlierRemoval, remesh, camera, turntable)
KOR_JSON_DEFINE_STRUCT(Advanced::Capture, horizontalFrequencies, verticalFrequencies, use)
KOR_JSON_DEFINE_STRUCT(Advanced::Sampling, projectorSampleRate, imageSampleRate, use)
KOR_JSON_DEFINE_STRUCT(Advanced::EdgeDetection, threshold, laplacianKernelRadius, gaussianBlurRadius,
                       gaussianBlurStdDev, maximumWidthForProcessing, use)
KOR_JSON_DEFINE_STRUCT(Advanced::PhaseFilter, kernelRadius, spatialWeightStdDev, use)
KOR_JSON_DEFINE_STRUCT(Advanced::AdaptiveSampling, type, rate, use)
KOR_JSON_DEFINE_STRUCT(Advanced::NormalEstimation, method, maximumNeighbourCount, maximumNeighbourRadius,
                       useMaximumNeighbourCount, useMaximumNeighbourRadius, use)
KOR_JSON_DEFINE_STRUCT(Advanced::OutlierRemoval, neighbourCount, neighbourRadius, use)
KOR_JSON_DEFINE_STRUCT(Advanced::Remesh, quality, voxelSize, depth, scale, linearInterpolation, use)
KOR_JSON_DEFINE_STRUCT(Advanced::Camera, useContinuousExposureValues)
KOR_JSON_DEFINE_STRUCT(Advanced::Turntable, rampAngle, pointClippingRadius, pointClippingMinHeight,
                       pointClippingMaxHeight, use)
KOR_JSON_DEFINE_STRUCT(Advanced::PointClipping, type, transform, use)

} // namespace Kor::Sorn::Settings
