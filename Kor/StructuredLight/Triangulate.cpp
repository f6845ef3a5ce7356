#include "Kor/StructuredLight/Triangulate.h"

#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <string>

#include <glog/logging.h>
#include <opencv2/calib3d.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/HugePages.h"
#include "Kor/Core/ParallelBands.h"
#include "Kor/Core/ScopeTimer.h"
#include "Kor/StructuredLight/Internal/TriangulateInBatches.h"

namespace Kor::StructuredLight {

namespace {

// Matches triangulated at a time by one thread.
constexpr std::uint64_t batch = 4096;

void CheckMatches(const std::vector<cv::Point2f>& left, const std::vector<cv::Point2f>& right) {
    if (left.empty()) {
        KOR_THROW("Cannot triangulate points.  There are no point matches.");
    }
    if (left.size() != right.size()) {
        KOR_THROW("Cannot triangulate points.  The number of left and right projections do not match: [" +
                  std::to_string(left.size()) + ", " + std::to_string(right.size()) + "]");
    }
}

cv::Matx34d ProjectionMatrix(const Kor::Camera& camera, const Kor::RigidTransform& frame) {
    const Kor::RigidTransform pose = camera.WorldToCamera().Apply(frame);
    const cv::Matx33d& r = pose.rotation;
    const cv::Vec3d& t = pose.translation;
    return {r(0, 0), r(0, 1), r(0, 2), t[0], r(1, 0), r(1, 1), r(1, 2), t[1], r(2, 0), r(2, 1), r(2, 2), t[2]};
}

// The homogeneous points of batches of the matches. Every match is undistorted and triangulated
// on its own, so batches give the same bits as one pass over all of them, however many threads
// take them and in whatever order; small batches taken as threads get free keep every core busy
// to the end, and their scratch memory stays small.
class BatchTriangulation {
public:
    BatchTriangulation(const std::vector<cv::Point2f>& left, const std::vector<cv::Point2f>& right,
                       const Kor::Camera& leftCamera, const Kor::Camera& rightCamera, const Kor::RigidTransform& frame)
        : _left(left), _right(right), _leftCamera(leftCamera), _rightCamera(rightCamera),
          _leftProjection(ProjectionMatrix(leftCamera, frame)), _rightProjection(ProjectionMatrix(rightCamera, frame)) {
    }

    // Matches [begin, end) as 4 rows of CV_32F, in the calling thread's scratch memory.
    const cv::Mat& Homogeneous(std::uint64_t begin, std::uint64_t end) const {
        thread_local cv::Mat leftNormalized, rightNormalized, homogeneous;
        Normalize(Band(_left, begin, end), _leftCamera, leftNormalized);
        Normalize(Band(_right, begin, end), _rightCamera, rightNormalized);
        cv::triangulatePoints(_leftProjection, _rightProjection, leftNormalized, rightNormalized, homogeneous);
        // The library gives single precision for single-precision positions; another type is converted.
        if (homogeneous.type() != CV_32F) {
            homogeneous.convertTo(homogeneous, CV_32F);
        }
        return homogeneous;
    }

private:
    // Positions [begin, end) of the list, as a one-row image over the list's own memory.
    static cv::Mat Band(const std::vector<cv::Point2f>& positions, std::uint64_t begin, std::uint64_t end) {
        return cv::Mat(1, static_cast<int>(end - begin), CV_32FC2, const_cast<cv::Point2f*>(positions.data() + begin));
    }

    // Into normalized image coordinates: no rectification, no new projection matrix.
    static void Normalize(const cv::Mat& positions, const Kor::Camera& camera, cv::Mat& normalized) {
        cv::undistortPoints(positions, normalized, camera.CameraMatrix(), camera.distortion, cv::noArray(),
                            cv::noArray(), cv::TermCriteria(cv::TermCriteria::COUNT | cv::TermCriteria::EPS, 30, 1e-7));
    }

    const std::vector<cv::Point2f>& _left;
    const std::vector<cv::Point2f>& _right;
    const Kor::Camera& _leftCamera;
    const Kor::Camera& _rightCamera;
    const cv::Matx34d _leftProjection;
    const cv::Matx34d _rightProjection;
};

// The homogeneous columns of a batch, as points in the list from first on.
void Euclidean(const cv::Mat& homogeneous, cv::Vec3f* first) {
    const float* x = homogeneous.ptr<float>(0);
    const float* y = homogeneous.ptr<float>(1);
    const float* z = homogeneous.ptr<float>(2);
    const float* w = homogeneous.ptr<float>(3);
    for (int i = 0; i < homogeneous.cols; ++i) {
        const double s = 1.0 / w[i];
        first[i] = cv::Vec3f(static_cast<float>(x[i] * s), static_cast<float>(y[i] * s), static_cast<float>(z[i] * s));
    }
}

void LogTriangulated(std::size_t count, std::chrono::steady_clock::time_point start) {
    LOG(INFO) << "Triangulate " << count << " points [" << ElapsedMilliseconds(start) << " ms]";
}

} // namespace

cv::Mat Triangulate(const std::vector<cv::Point2f>& left, const std::vector<cv::Point2f>& right,
                    const Kor::Camera& leftCamera, const Kor::Camera& rightCamera, const Kor::RigidTransform& frame) {
    const auto start = std::chrono::steady_clock::now();
    CheckMatches(left, right);
    const BatchTriangulation triangulation(left, right, leftCamera, rightCamera, frame);
    cv::Mat points(4, static_cast<int>(left.size()), CV_32F);
    ParallelPieces(left.size(), batch, [&](std::uint64_t begin, std::uint64_t end) {
        triangulation.Homogeneous(begin, end).copyTo(points.colRange(static_cast<int>(begin), static_cast<int>(end)));
    });
    LogTriangulated(right.size(), start);
    return points;
}

void TriangulateInBatches(const std::vector<cv::Point2f>& left, const std::vector<cv::Point2f>& right,
                          const Kor::Camera& leftCamera, const Kor::Camera& rightCamera,
                          const Kor::RigidTransform& frame, std::vector<cv::Vec3f>& points) {
    const auto start = std::chrono::steady_clock::now();
    CheckMatches(left, right);
    const BatchTriangulation triangulation(left, right, leftCamera, rightCamera, frame);
    // Sizing the list value-initialises it and touches its pages first: that runs beside the first
    // batches, which write their points once it is done. Its memory is taken on the calling
    // thread, whose heap the rest of processing uses too.
    ReserveOnHugePages(points, left.size());
    std::promise<void> sizing;
    const std::shared_future<void> sized = sizing.get_future().share();
    RunTogether({[&] {
                     try {
                         points.resize(left.size());
                         sizing.set_value();
                     } catch (...) {
                         sizing.set_exception(std::current_exception());
                         throw;
                     }
                 },
                 [&] {
                     ParallelPieces(left.size(), batch, [&](std::uint64_t begin, std::uint64_t end) {
                         const cv::Mat& homogeneous = triangulation.Homogeneous(begin, end);
                         sized.get();
                         Euclidean(homogeneous, points.data() + begin);
                     });
                 }});
    LogTriangulated(right.size(), start);
}

} // namespace Kor::StructuredLight
