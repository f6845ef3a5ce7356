#pragma once

#include <vector>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Descriptors {

// A box around scans in world coordinates, axis-aligned or oriented.
struct BoundingBox {
    std::vector<double> center;     // 3 values
    std::vector<double> size;       // 3 full edge lengths along the box's own axes
    std::vector<double> rotation;   // 9 values of the 3 x 3 rotation matrix, row by row
    std::vector<double> transform;  // 16 values of a 4 x 4 matrix, row by row (BoxTransform)
};

KOR_JSON_DECLARE_STRUCT(BoundingBox)

// The 4 x 4 matrix, row by row, that maps the cube from -1 to 1 onto the box: the rotation with
// its columns scaled by half the size, and the centre as the translation. Throws Kor::Exception
// when center or size do not hold 3 values or rotation not 9.
std::vector<double> BoxTransform(const BoundingBox& box);

} // namespace Kor::Sorn::Descriptors
