#pragma once

#include <functional>

#include "Kor/Geometry/AnyMesh.h"

namespace Kor::Testing {

// A grid of columns x rows vertices, spacing apart in x and y, each at the height that height
// gives for its column and row; normals point up, colours and texture coordinates run from 0 to
// 1 across it, and every cell holds two triangles.
Geometry::AnyMesh GridMesh(int columns, int rows, float spacing, const std::function<float(int, int)>& height);

} // namespace Kor::Testing
