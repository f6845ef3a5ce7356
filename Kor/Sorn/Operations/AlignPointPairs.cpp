#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Geometry/PointPair.h"
#include "Kor/Sorn/Operations/AlignSteps.h"

namespace Kor::Sorn {

namespace {

using Geometry::Registration::PointPair::Pair;

// Points spread across less than this share of their length count as lying on one line.
constexpr double minimumWidthRatio = 1e-3;

// Picked points determine a pose only when they span a plane: along a line the rotation about it
// is free, at one place any rotation fits, and the fit would return an arbitrary one.
bool SpanAPlane(const std::vector<cv::Vec3d>& points) {
    cv::Vec3d centroid(0, 0, 0);
    for (const auto& point : points) {
        centroid += point;
    }
    centroid *= 1.0 / static_cast<double>(points.size());
    cv::Matx33d scatter = cv::Matx33d::zeros();
    for (const auto& point : points) {
        const cv::Vec3d d = point - centroid;
        scatter += cv::Matx33d(d[0] * d[0], d[0] * d[1], d[0] * d[2], //
                               d[1] * d[0], d[1] * d[1], d[1] * d[2], //
                               d[2] * d[0], d[2] * d[1], d[2] * d[2]);
    }
    cv::Matx31d eigenvalues;
    cv::eigen(scatter, eigenvalues); // largest first
    return eigenvalues(0) > 0 && eigenvalues(1) > minimumWidthRatio * minimumWidthRatio * eigenvalues(0);
}

// Both sides of the pairs that the fit used must span a plane.
void RequirePose(const std::vector<Pair>& pairs, const std::vector<int>& used) {
    std::vector<cv::Vec3d> first, second;
    for (const int index : used) {
        first.push_back(pairs[static_cast<std::size_t>(index)].first);
        second.push_back(pairs[static_cast<std::size_t>(index)].second);
    }
    if (!SpanAPlane(first) || !SpanAPlane(second)) {
        KOR_THROW("Cannot run alignment.  The point pairs do not determine a pose: their points lie on one line "
                  "or at one place.");
    }
}

// Scans hold their coordinates as floats; a translation beyond them moves a scan out of reach.
void RequireReachableTranslation(const cv::Vec3d& translation) {
    for (int i = 0; i < 3; ++i) {
        if (!(std::fabs(translation[i]) <= FLT_MAX)) {
            KOR_THROW("Cannot run alignment.  The point pairs give a translation beyond the range of coordinates.");
        }
    }
}

} // namespace

RigidTransform PointPairStep(const std::optional<Settings::Align::Points>& points, UpdateWrapper& update) {
    namespace PointPair = Geometry::Registration::PointPair;
    update.Update("Point pair alignment");
    if (!points) {
        KOR_THROW("Point-based rough alignment was selected but no points were provided.");
    }
    const auto& values = points->points;
    if (values.size() < 18) {
        KOR_THROW("Point-based rough alignment needs at least 3 point pairs (18 numbers), but " +
                  std::to_string(values.size()) + " numbers were provided.");
    }
    std::vector<Pair> pairs(values.size() / 6);
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        const float* v = values.data() + 6 * i;
        pairs[i] = {cv::Vec3d(v[0], v[1], v[2]), cv::Vec3d(v[3], v[4], v[5])};
    }
    std::vector<int> all(pairs.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        all[i] = static_cast<int>(i);
    }
    RequirePose(pairs, all);
    PointPair::Transform fit;
    if (points->useAllPoints.value_or(false)) {
        fit = PointPair::Solve(pairs, false);
    } else {
        double maximumError = 0;
        if (points->absoluteError) {
            maximumError = *points->absoluteError;
        } else {
            cv::Vec3d centroid(0, 0, 0);
            for (const auto& pair : pairs) {
                centroid += pair.first;
            }
            centroid *= 1.0 / static_cast<double>(pairs.size());
            double squares = 0;
            for (const auto& pair : pairs) {
                squares += cv::norm(pair.first - centroid, cv::NORM_L2SQR);
            }
            maximumError =
                points->relativeError.value_or(0.05f) * std::sqrt(squares / static_cast<double>(pairs.size()));
        }
        const auto result = PointPair::Ransac(pairs, false, maximumError, 1000, 0.995);
        // The pairs that agree may be a line even when all of them are not.
        RequirePose(pairs, result.inliers);
        fit = result.transform;
    }
    RequireReachableTranslation(fit.translation);
    return RigidTransform(fit.rotation, fit.translation);
}

} // namespace Kor::Sorn
