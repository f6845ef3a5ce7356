#pragma once

#include <array>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "Kor/Core/Camera.h"
#include "Kor/Geometry/AnyMesh.h"

namespace Kor::Testing {

// A small CPU rasteriser, independent of the GL engines, that photographs a textured mesh:
// per-corner texture coordinates (u, v) address column u W and row (1 - v) H of the texture.
struct TexturedMesh {
    const Kor::Geometry::AnyMesh* mesh;
    std::vector<std::array<float, 2>> cornerUVs;   // 3 per triangle
    cv::Mat texture;                               // CV_8UC3 or CV_8UC4, BGR(A)
};

struct Picture {
    cv::Mat colour;    // CV_32FC3, BGR in 0..255
    cv::Mat covered;   // CV_8UC1, 255 where the mesh is seen
};

// The mesh as the camera sees it, lens distortion included, scaled by exposure.
Picture Photograph(const TexturedMesh& textured, const Kor::Camera& camera, double exposure);

// Peak signal-to-noise ratio in dB over the pixels both pictures cover.
double PSNR(const Picture& a, const Picture& b);

} // namespace Kor::Testing
