#include "Kor/Sorn/Settings/Scan.h"

namespace Kor::Sorn::Settings {

// Copies are deep: every member owns its storage.
KOR_DEFINE_VALUE_MEMBERS(Scan, Scan)

KOR_JSON_DEFINE_ENUM(Scan::Processing::AdaptiveSampling::Type, ScanProcessingAdaptiveSamplingTypeEnumMap, NONE,
                     REGULAR, RANDOM)
KOR_JSON_DEFINE_ENUM(Scan::Processing::NormalEstimation::Method, ScanProcessingNormalEstimationMethodEnumMap,
                     NORMAL_LLS, NORMAL_OPEN3D)
KOR_JSON_DEFINE_ENUM(Scan::Processing::PointClipping::Type, ScanProcessingPointClippingTypeEnumMap, OutsideCube,
                     OutsideCylinder, OutsideSphere, InsideCube, InsideCylinder, InsideSphere)

KOR_JSON_DEFINE_STRUCT(Scan, camera, projector, turntable, capture, processing, alignWithScanner, centerAtOrigin)
KOR_JSON_DEFINE_STRUCT(Scan::Processing, projectorSampleRate, imageSampleRate, edgeDetection, phaseFilter,
                       adaptiveSampling, pointClipping, normalEstimation, outlierRemoval)
KOR_JSON_DEFINE_STRUCT(Scan::Processing::PhaseEdgeDetection, threshold, laplacianKernelRadius, gaussianBlurRadius,
                       gaussianBlurStdDev, maximumWidthForProcessing)
KOR_JSON_DEFINE_STRUCT(Scan::Processing::PhaseFilter, kernelRadius, spatialWeightStdDev)
KOR_JSON_DEFINE_STRUCT(Scan::Processing::AdaptiveSampling, type, rate)
KOR_JSON_DEFINE_STRUCT(Scan::Processing::PointClipping, type, transform)
KOR_JSON_DEFINE_STRUCT(Scan::Processing::NormalEstimation, method, maximumNeighbourCount, maximumNeighbourRadius,
                       useMaximumNeighbourCount, useMaximumNeighbourRadius)
KOR_JSON_DEFINE_STRUCT(Scan::Processing::OutlierRemoval, neighbourCount, neighbourRadius)

} // namespace Kor::Sorn::Settings
