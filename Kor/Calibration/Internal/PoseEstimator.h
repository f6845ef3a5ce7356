#pragma once

#include <array>
#include <vector>

#include <opencv2/core/matx.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/Median.h"

namespace Kor::Calibration::Internal {

// Robust average of many estimates of one pose: the component-wise median. Each rotation vector
// is first moved to the branch of the angle-axis form nearest to the samples already held, so
// that medians near a half turn stay meaningful.
class PoseEstimator {
public:
    void AddPose(const cv::Vec3d& rotation, const cv::Vec3d& translation) {
        cv::Vec3d r = rotation;
        if (!Empty()) {
            const cv::Vec3d median(Median(components[0]), Median(components[1]), Median(components[2]));
            const double angle = cv::norm(r);
            // The same rotation as the angle 2π − θ about the opposite axis. For θ = 0 this is
            // NaN, the comparison fails and the sample stays as given.
            const cv::Vec3d other = r * ((angle - twoPi) / angle);
            if (SquaredDistance(r, median) > SquaredDistance(other, median)) {
                r = other;
            }
        }
        for (int i = 0; i < 3; ++i) {
            components[i].push_back(r[i]);
            components[3 + i].push_back(translation[i]);
        }
    }

    void GetPose(cv::Vec3d& rotation, cv::Vec3d& translation) const {
        KOR_ASSERT(!Empty());
        for (int i = 0; i < 3; ++i) {
            rotation[i] = Median(components[i]);
            translation[i] = Median(components[3 + i]);
        }
    }

    bool Empty() const { return components[0].empty(); }

private:
    static constexpr double twoPi = 6.283185307179586;

    static double SquaredDistance(const cv::Vec3d& a, const cv::Vec3d& b) {
        const cv::Vec3d d = a - b;
        return d.dot(d);
    }

    // Rotation x, y, z, then translation x, y, z; entry i of each belongs to the i-th pose.
    std::array<std::vector<double>, 6> components;
};

} // namespace Kor::Calibration::Internal
