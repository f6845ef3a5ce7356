/*
 * Finds the rotation, translation and optional uniform scale that carry one set of points onto its
 * partners. Measure reduces pairs to centroids, spreads and a cross-covariance, and Fit turns
 * those into a transform, so a sample of 3 and a full set take the same path. Solve runs that path
 * once over all pairs. Ransac runs it on random samples through PointPairRansac, lets Accept keep
 * the best fit so far in one RansacResult, then refits on the inliers listed there.
 */
#include "Kor/Geometry/PointPair.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>

#include <glog/logging.h>
#include <opencv2/core.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/Random.h"
#include "Kor/Core/Rotation.h"
#include "Kor/Core/ScopeTimer.h"

namespace Kor::Geometry::Registration::PointPair {
namespace {

// What the closed-form fit needs of a set of pairs: both centroids, both spreads and the
// cross-covariance of the centred points.
struct Moments {
    cv::Vec3d firstCentroid;
    cv::Vec3d secondCentroid;
    double firstSpread = 0;
    double secondSpread = 0;
    cv::Matx33d crossCovariance = cv::Matx33d::zeros();
};

// pairAt(k) gives the k-th of count pairs.
template <typename PairAt>
Moments Measure(std::size_t count, PairAt pairAt) {
    Moments moments;
    for (std::size_t k = 0; k < count; ++k) {
        moments.firstCentroid += pairAt(k).first;
        moments.secondCentroid += pairAt(k).second;
    }
    const double inverse = 1.0 / static_cast<double>(count);
    moments.firstCentroid *= inverse;
    moments.secondCentroid *= inverse;
    // A second pass, because the centroids must be final before points are centred. The sums stay
    // undivided: Fit uses only the ratio of the spreads, and scaling the covariance leaves the
    // eigenvectors unchanged.
    for (std::size_t k = 0; k < count; ++k) {
        const cv::Vec3d a = pairAt(k).first - moments.firstCentroid;
        const cv::Vec3d b = pairAt(k).second - moments.secondCentroid;
        moments.firstSpread += a.dot(a);
        moments.secondSpread += b.dot(b);
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                // Rows belong to the first points and columns to the second; swapping them would
                // turn the rotation into its inverse.
                moments.crossCovariance(r, c) += a[r] * b[c];
            }
        }
    }
    return moments;
}

bool IsFinite(const Transform& t) {
    const auto finite = [](double value) { return std::isfinite(value); };
    return std::all_of(std::begin(t.rotation.val), std::end(t.rotation.val), finite) &&
           std::all_of(std::begin(t.translation.val), std::end(t.translation.val), finite) && finite(t.scale);
}

// The rotation is the unit quaternion that maximises the correlation of the centred sets: the
// eigenvector of the largest eigenvalue of a symmetric 4x4 matrix. A rotation built from a
// quaternion is always proper, so mirrored input still gives the best rotation.
bool Fit(const Moments& m, bool solveScale, Transform& transform) {
    const cv::Matx33d& S = m.crossCovariance;
    const double xx = S(0, 0), xy = S(0, 1), xz = S(0, 2);
    const double yx = S(1, 0), yy = S(1, 1), yz = S(1, 2);
    const double zx = S(2, 0), zy = S(2, 1), zz = S(2, 2);
    const cv::Matx44d N(xx + yy + zz, yz - zy, zx - xz, xy - yx,  //
                        yz - zy, xx - yy - zz, xy + yx, zx + xz,  //
                        zx - xz, xy + yx, -xx + yy - zz, yz + zy,  //
                        xy - yx, zx + xz, yz + zy, -xx - yy + zz);
    cv::Mat eigenvalues, eigenvectors;
    if (!cv::eigen(cv::Mat(N), eigenvalues, eigenvectors)) {
        return false;
    }
    // cv::eigen sorts eigenvalues in descending order and stores eigenvectors as rows, so row 0 is
    // the wanted quaternion. Its sign does not matter: q and -q give the same matrix, since each
    // term multiplies two components.
    const double w = eigenvectors.at<double>(0, 0), x = eigenvectors.at<double>(0, 1);
    const double y = eigenvectors.at<double>(0, 2), z = eigenvectors.at<double>(0, 3);
    transform.rotation = cv::Matx33d(1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y),  //
                                     2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x),  //
                                     2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y));
    // The scale does not depend on the rotation: spreads of 2 and 8 give sqrt(8 / 2) = 2.
    transform.scale = solveScale ? std::sqrt(m.secondSpread / m.firstSpread) : 1.0;
    // Maps centroid onto centroid, so rotation and scale must be set first. With no rotation,
    // scale 2 and centroids at x = 1 and x = 5, the shift is 5 - 2 * 1 = 3.
    transform.translation = m.secondCentroid - transform.scale * (transform.rotation * m.firstCentroid);
    // Points that are not numbers, or a scale over coincident points, give no fit at all rather
    // than a transform of NaNs that would pass for a result.
    return IsFinite(transform);
}

// Gives the logarithm of the accepted chance of failure: about -4.6, or log(0.01), for 0.99. The 0
// for a confidence of 0 or less lets Ransac stop at the first fit it keeps.
double LogConfidence(double confidence) {
    if (confidence <= 0) {
        return 0;
    }
    if (confidence >= 1) {
        // The smallest normal double keeps this finite, about -708. With log(0), the bound test in
        // Ransac would never pass, even when every pair agrees.
        return std::log(std::numeric_limits<double>::min());
    }
    return std::log(1 - confidence);
}

// The pairs that agree with the fit, in index order.
std::vector<int> Consensus(const PointPairRansac& model, const Transform& fit, double threshold) {
    std::vector<int> inliers;
    for (int i = 0; i < model.DataCount(); ++i) {
        if (model.SquareError(fit, i) <= threshold) {
            inliers.push_back(i);
        }
    }
    return inliers;
}

// Keeps the fit when it has at least 3 inliers and more than the best so far; true when kept.
bool Accept(const PointPairRansac& model, const Transform& fit, double threshold, RansacResult& best) {
    std::vector<int> inliers = Consensus(model, fit, threshold);
    if (inliers.size() < 3 || inliers.size() <= best.inliers.size()) {
        return false;
    }
    best.transform = fit;
    best.inliers = std::move(inliers);
    return true;
}

// Called after any refit, so the transform is the refined one while the inlier count is the best
// sample's. The iteration limit shown is the caller's, not the lowered bound.
void LogRansac(const RansacResult& result, std::size_t pairCount, bool solveScale, double maximumError,
               int maximumIterations, double confidence, std::chrono::steady_clock::time_point start) {
    const cv::Vec3d v = RotationVector(result.transform.rotation);
    const cv::Vec3d& t = result.transform.translation;
    LOG(INFO) << "RANSAC point pair registration [solveScale: " << (solveScale ? 1 : 0)
              << ", maximumError: " << maximumError << ", maximumIterations: " << maximumIterations
              << ", confidence: " << confidence << ", inliers: " << result.inliers.size() << "/" << pairCount
              << ", rotation: [" << v[0] << ", " << v[1] << ", " << v[2] << "], translation: [" << t[0] << ", "
              << t[1] << ", " << t[2] << "], scale: " << result.transform.scale << "][" << ElapsedMilliseconds(start)
              << " ms]";
}

} // namespace

Problem::Problem(const Pair& a, const Pair& b, const Pair& c) {
    const Pair* pairs[3] = {&a, &b, &c};
    const Moments m = Measure(3, [&pairs](std::size_t k) -> const Pair& { return *pairs[k]; });
    firstCentroid = m.firstCentroid;
    secondCentroid = m.secondCentroid;
    firstSpread = m.firstSpread;
    secondSpread = m.secondSpread;
    crossCovariance = m.crossCovariance;
}

double PointPairRansac::SquareError(const Transform& t, int index) const {
    const Pair& pair = pairs[static_cast<std::size_t>(index)];
    // The error is measured among the second points, so maximumError is in their units even when
    // the scale is solved for.
    const cv::Vec3d d = t.scale * (t.rotation * pair.first) + t.translation - pair.second;
    return d.dot(d);
}

void PointPairRansac::Solve(std::vector<Transform>& fits, const std::vector<int>& sample) const {
    const Problem problem(pairs[sample[0]], pairs[sample[1]], pairs[sample[2]]);
    Moments moments;
    moments.firstCentroid = problem.firstCentroid;
    moments.secondCentroid = problem.secondCentroid;
    moments.firstSpread = problem.firstSpread;
    moments.secondSpread = problem.secondSpread;
    moments.crossCovariance = problem.crossCovariance;
    fits.resize(1);
    // Fit may write NaNs into the entry before it fails, so the entry is removed; Ransac takes an
    // empty list as failure.
    if (!Fit(moments, solveScale, fits[0])) {
        fits.clear();
    }
}

Transform Solve(const std::vector<Pair>& points, bool solveScale) {
    KOR_ASSERT(points.size() >= 3);
    Transform transform{};
    if (!Fit(Measure(points.size(), [&points](std::size_t k) -> const Pair& { return points[k]; }), solveScale,
             transform)) {
        KOR_THROW("pointPair:cannotSolveTransform");
    }
    return transform;
}

RansacResult Ransac(const std::vector<Pair>& points, bool solveScale, double maximumError, int maximumIterations,
                    double confidence) {
    const auto start = std::chrono::steady_clock::now();
    RansacResult best{};
    const PointPairRansac model(points, solveScale);
    const int n = model.DataCount();
    // Must come before the draw: with n = 0, n - 1 would wrap to a huge unsigned limit, and the
    // shuffle needs 3 slots.
    if (n < 3) {
        KOR_THROW("pointPair:notEnoughInliers");
    }
    const double threshold = maximumError * maximumError;
    std::vector<Transform> fits;

    // Only one sample exists, so nothing is drawn and the iteration limit and confidence play no
    // part.
    if (n == 3) {
        model.Solve(fits, {0, 1, 2});
        if (!fits.empty()) {
            Accept(model, fits[0], threshold, best);
        }
    } else {
        std::vector<int> indices(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i) {
            indices[static_cast<std::size_t>(i)] = i;
        }
        const double logConfidence = LogConfidence(confidence);
        std::uniform_int_distribution<unsigned> draw(0, static_cast<unsigned>(n - 1));
        int bound = maximumIterations;
        for (int iteration = 0; iteration < bound; ++iteration) {
            // Partial shuffle: the first 3 entries become 3 different random pairs.
            for (std::size_t slot = 0; slot < 3; ++slot) {
                // Swaps keep indices a permutation, so it need not be reset between rounds, and
                // the model reads only its first 3 entries.
                std::swap(indices[slot], indices[draw(Random::Twister::engine)]);
            }
            model.Solve(fits, indices);
            if (fits.empty() || !Accept(model, fits[0], threshold, best)) {
                continue;
            }
            const double inlierShare = static_cast<double>(best.inliers.size()) / n;
            const double d = std::log(1 - std::pow(inlierShare, model.SampleCount()));
            // d is the log of the chance that a sample holds an outlier. With half the pairs
            // agreeing and a confidence of 0.99, d = log(1 - 0.125) = -0.1335, and -4.605 / d =
            // 34.49 rounds to a bound of 34. Testing first avoids dividing by d = 0 and keeps the
            // quotient below bound, so it fits an int. When all pairs agree, d is minus infinity
            // and the bound becomes 0.
            if (logConfidence > bound * d) {
                bound = std::min(bound, static_cast<int>(logConfidence / d + 0.5));
            }
        }
    }

    if (best.inliers.size() < 3) {
        KOR_THROW("pointPair:notEnoughInliers");
    }
    // With exactly 3 inliers the sample's fit stands. A failed refit throws, because Fit may
    // already have overwritten that transform.
    if (best.inliers.size() > 3) {
        const Moments moments = Measure(best.inliers.size(), [&points, &best](std::size_t k) -> const Pair& {
            return points[static_cast<std::size_t>(best.inliers[k])];
        });
        if (!Fit(moments, solveScale, best.transform)) {
            KOR_THROW("pointPair:cannotRefineSolution");
        }
    }
    LogRansac(best, points.size(), solveScale, maximumError, maximumIterations, confidence, start);
    return best;
}

} // namespace Kor::Geometry::Registration::PointPair
