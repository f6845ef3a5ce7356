/*
 * Defines the box's JSON mapping and computes its matrix from centre, size and rotation; the
 * result is returned, and the box's own transform member stays untouched.
 */
#include "Kor/Sorn/Descriptors/BoundingBox.h"

#include "Kor/Core/Exception.h"

namespace Kor::Sorn::Descriptors {

KOR_JSON_DEFINE_STRUCT(BoundingBox, center, size, rotation, transform)

std::vector<double> BoxTransform(const BoundingBox& box) {
    if (box.center.size() != 3 || box.size.size() != 3 || box.rotation.size() != 9) {
        KOR_THROW("A bounding box needs 3 centre values, 3 sizes and 9 rotation values for its transform.");
    }
    std::vector<double> matrix(16, 0.0);
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            // Half, because the cube spans 2: with size 4, its edge at 1 lands 2 from the centre.
            matrix[4 * row + column] = box.rotation[3 * row + column] * box.size[column] / 2.0;
        }
        matrix[4 * row + 3] = box.center[row];
    }
    matrix[15] = 1.0;
    return matrix;
}

} // namespace Kor::Sorn::Descriptors
