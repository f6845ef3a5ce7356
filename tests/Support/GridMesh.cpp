/*
 * Builds a regular grid mesh: vertices row by row, then triangles that refer to them by index.
 */
#include "Support/GridMesh.h"

#include <cstdint>

namespace Kor::Testing {

Geometry::AnyMesh GridMesh(int columns, int rows, float spacing, const std::function<float(int, int)>& height) {
    Geometry::AnyMesh mesh;
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < columns; ++x) {
            // Both counts must be at least 2, since a single column or row would divide 0 by 0.
            const float u = static_cast<float>(x) / static_cast<float>(columns - 1);
            const float v = static_cast<float>(y) / static_cast<float>(rows - 1);
            mesh.positions.push_back({spacing * static_cast<float>(x), spacing * static_cast<float>(y), height(x, y)});
            mesh.normals.push_back({0, 0, 1});
            mesh.colors.push_back({u, v, 0.5f});
            mesh.uvs.push_back({u, v});
        }
    }
    const auto width = static_cast<std::uint32_t>(columns);
    for (int y = 0; y + 1 < rows; ++y) {
        for (int x = 0; x + 1 < columns; ++x) {
            // With 3 columns, the cell at x = 1, y = 1 has corner 4 and gives triangles 4, 5, 7
            // and 5, 8, 7, both counterclockwise from above for a positive spacing.
            const auto corner = static_cast<std::uint32_t>(y * columns + x);
            mesh.triangles.push_back({corner, corner + 1, corner + width});
            mesh.triangles.push_back({corner + 1, corner + width + 1, corner + width});
        }
    }
    return mesh;
}

} // namespace Kor::Testing
