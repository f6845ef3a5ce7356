#pragma once

#include <opencv2/core/mat.hpp>
#include <opencv2/core/matx.hpp>

#include "Kor/Core/RigidTransform.h"
#include "Kor/Measure/DepthMap.h"

// The two renderers behind DepthMap, which checks their input first.
namespace Kor::Measure::DepthMapInternal {

// The homogeneous 4 x 4 matrix [R | t; 0 0 0 1].
inline cv::Matx44d Matrix(const RigidTransform& transform) {
    cv::Matx44d matrix = cv::Matx44d::eye();
    for (int row = 0; row < 3; ++row) {
        for (int column = 0; column < 3; ++column) {
            matrix(row, column) = transform.rotation(row, column);
        }
        matrix(row, 3) = transform.translation[row];
    }
    return matrix;
}

// A scan-converting rasteriser with a z-buffer; large meshes are shared out among the hardware
// threads in bands of triangles.
cv::Mat RenderCPU(const Camera& camera, const Geometry::Mesh& mesh);
// Draws on a headless GL context of its own, created and destroyed within the call.
cv::Mat RenderGL(const Camera& camera, const Geometry::Mesh& mesh);

} // namespace Kor::Measure::DepthMapInternal
