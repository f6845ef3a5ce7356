#pragma once

#include <cstdint>
#include <string>

#include <opencv2/core/matx.hpp>

namespace Kor::Sorn {

// One processed capture or imported mesh as handed to the open project. An empty name lets the
// project name the group after the scan; the transform places the scan group in its parent.
struct ScanDescriptor {
    std::int32_t index = 0;
    std::string name;
    cv::Matx33d rotation = cv::Matx33d::eye();
    cv::Vec3d translation{0, 0, 0};
};

} // namespace Kor::Sorn
