#pragma once

#include <utility>
#include <vector>

#include <opencv2/core/matx.hpp>

// Fits the transform that carries points onto corresponding points: second ≈ scale · rotation ·
// first + translation, with a proper rotation. Failures carry translation keys as messages.
namespace Kor::Geometry::Registration::PointPair {

using Pair = std::pair<cv::Vec3d, cv::Vec3d>;

struct Transform {
    cv::Matx33d rotation;
    cv::Vec3d translation;
    double scale;  // 1 unless the scale was solved for
};

struct RansacResult {
    Transform transform;
    // Ascending indices of the pairs that agree with the best sample's fit (not the refit).
    std::vector<int> inliers;
};

// The statistics of a sample of 3 pairs that the closed-form fit needs.
struct Problem {
    Problem(const Pair& a, const Pair& b, const Pair& c);

    cv::Vec3d firstCentroid;
    cv::Vec3d secondCentroid;
    double firstSpread;   // sum of squared distances of the first points from their centroid
    double secondSpread;  // the same for the second points
    cv::Matx33d crossCovariance;  // (r, c): sum of (first - centroid)[r] · (second - centroid)[c]
};

// The model that the RANSAC loop samples: fits of 3 pairs, measured on every pair.
class PointPairRansac {
public:
    PointPairRansac(const std::vector<Pair>& pairs, bool solveScale) : pairs(pairs), solveScale(solveScale) {}

    int SampleCount() const { return 3; }
    int DataCount() const { return static_cast<int>(pairs.size()); }
    double SquareError(const Transform& transform, int index) const;
    // Leaves exactly one fit of the first 3 sampled pairs in fits, or none when the solver fails.
    void Solve(std::vector<Transform>& fits, const std::vector<int>& sample) const;

    const std::vector<Pair>& pairs;
    bool solveScale;
};

// The least-squares fit over all pairs (unit-quaternion method).
Transform Solve(const std::vector<Pair>& points, bool solveScale);

// A fit that ignores pairs farther than maximumError from it: fits of random 3-pair samples,
// the one with the most agreeing pairs refitted on them. Runs until the requested confidence
// that an outlier-free sample was seen, or maximumIterations.
RansacResult Ransac(const std::vector<Pair>& points, bool solveScale, double maximumError, int maximumIterations,
                    double confidence);

} // namespace Kor::Geometry::Registration::PointPair
