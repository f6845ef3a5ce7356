#pragma once

#include <ostream>
#include <type_traits>

#include <opencv2/core/matx.hpp>

#include "Kor/Core/Json.h"

namespace Kor {

// The compact form of a rigid transform: a Rodrigues rotation vector and a translation. The six
// doubles lie one after the other, so solvers may use the address of rotation as double[6].
struct Pose {
    cv::Vec3d rotation{0, 0, 0};
    cv::Vec3d translation{0, 0, 0};
};

static_assert(sizeof(Pose) == 6 * sizeof(double) && std::is_standard_layout_v<Pose>,
              "A pose must be six contiguous doubles.");

std::ostream& operator<<(std::ostream& stream, const Pose& pose);
void to_json(json& target, const Pose& pose);
void from_json(const json& source, Pose& pose);

} // namespace Kor
