#pragma once

#include "Kor/Measure/HeatMap/Results.h"

namespace Kor::Geometry {
class Mesh;
class PointCloud;
} // namespace Kor::Geometry

namespace Kor::Measure::HeatMap {

// Which measured points are dropped before the statistics, by their distance to the reference.
struct OutlierRemoval {
    enum Type : int {
        None = 0,                // nothing is dropped
        Distance = 1,            // beyond value
        MedianFactor = 2,        // beyond value x median
        MeanFactor = 3,          // beyond value x mean
        StandardDeviations = 4,  // beyond mean + value x stddev
    };

    int type = None;
    float value = 0.0f;
};

// Colours the cloud by the distance of each point to the reference mesh and returns the
// statistics of the distances and the colour range. The cloud is changed in place:
// - when alignVoxelSize and alignMaxDistance are both positive, it is first aligned to the mesh
//   (a global registration, then ICP with pairs up to alignMaxDistance apart), which needs
//   normals on the cloud;
// - the outlier rule drops the points beyond its threshold (their normals with them), and the
//   colour range becomes 0 to that threshold; without a rule the range spans mean ± 2
//   deviations, moved up to start at 0;
// - when filterRadius and filterSigma are both positive, the distances are smoothed (see
//   SmoothDistances) before colouring; the statistics stay those of the unsmoothed distances;
// - every point gets the colour of its distance on the ramp from blue (minimum) to red (maximum).
// The mesh needs no normals: the distances use its triangle normals, computed where absent.
Results Create(Geometry::PointCloud& pointCloud, const Geometry::Mesh& mesh, double alignVoxelSize,
               double alignMaxDistance, const OutlierRemoval& outlierRemoval, double filterRadius,
               double filterSigma);

} // namespace Kor::Measure::HeatMap
