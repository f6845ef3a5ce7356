#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>

#include "Kor/Core/Camera.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Measure/DepthMapInternal.h"

namespace Kor::Measure::DepthMapInternal {

namespace {

// The z-buffer's value for "nothing drawn yet".
constexpr float noSurface = std::numeric_limits<float>::max();

// The camera's 3 x 4 projection: a world point p gives (x, y, w) = P (p, 1), w being its
// camera-frame z and (x / w, y / w) its image position.
cv::Matx34d Projection(const Camera& camera) {
    return camera.CameraMatrix() * Matrix(camera.WorldToCamera()).get_minor<3, 4>(0, 0);
}

std::vector<cv::Vec3f> ProjectVertices(const Camera& camera, const Geometry::Mesh& mesh) {
    const cv::Matx34d p = Projection(camera);
    std::vector<cv::Vec3f> projected(mesh.vertices_.size());
    for (std::size_t i = 0; i < projected.size(); ++i) {
        const Eigen::Vector3d& v = mesh.vertices_[i];
        for (int row = 0; row < 3; ++row) {
            projected[i][row] =
                static_cast<float>(p(row, 0) * v[0] + p(row, 1) * v[1] + p(row, 2) * v[2] + p(row, 3));
        }
    }
    return projected;
}

// The pixels [begin, end) whose area meets the corners' span, clamped to the image in double
// first, so that far-off corners never overflow an int.
void PixelRange(double a, double b, double c, int size, int& begin, int& end) {
    begin = static_cast<int>(std::max(0.0, std::floor(std::min({a, b, c}))));
    end = static_cast<int>(std::min(static_cast<double>(size), std::ceil(std::max({a, b, c}))));
}

// Draws one triangle of projected vertices into the z-buffer: every pixel whose centre lies in
// it, boundaries included, keeps the smaller of its depth and the stored one.
void DrawTriangle(cv::Mat& depth, const cv::Vec3f& a, const cv::Vec3f& b, const cv::Vec3f& c) {
    // No clipping: a triangle reaching behind the camera is dropped whole. A corner on the
    // camera plane (or not a number) has no image position, so it is dropped too.
    if (!(a[2] > 0 && b[2] > 0 && c[2] > 0)) {
        return;
    }
    const double ax0 = a[0] / static_cast<double>(a[2]), ay0 = a[1] / static_cast<double>(a[2]);
    const double bx0 = b[0] / static_cast<double>(b[2]), by0 = b[1] / static_cast<double>(b[2]);
    const double cx0 = c[0] / static_cast<double>(c[2]), cy0 = c[1] / static_cast<double>(c[2]);
    if (!std::isfinite(ax0 + ay0 + bx0 + by0 + cx0 + cy0)) {
        return;
    }
    // With image y pointing down, a positive area runs clockwise on screen: the triangle shows
    // the camera its back.
    if ((ax0 - cx0) * (by0 - cy0) - (ay0 - cy0) * (bx0 - cx0) > 0) {
        return;
    }
    int rowBegin = 0, rowEnd = 0, columnBegin = 0, columnEnd = 0;
    PixelRange(ay0, by0, cy0, depth.rows, rowBegin, rowEnd);
    PixelRange(ax0, bx0, cx0, depth.cols, columnBegin, columnEnd);
    if (rowBegin >= rowEnd || columnBegin >= columnEnd) {
        return;
    }
    // Edge vectors scaled to about 1, so that the degeneracy test does not depend on the size.
    const double scale = std::max({std::fabs(bx0 - cx0), std::fabs(ax0 - cx0), std::fabs(ay0 - cy0),
                                   std::fabs(by0 - cy0)});
    if (scale < 1e-7) {
        return;
    }
    double ax = (ax0 - cx0) / scale, ay = (ay0 - cy0) / scale;
    double bx = (bx0 - cx0) / scale, by = (by0 - cy0) / scale;
    const double determinant = ax * by - bx * ay;
    if (determinant * determinant < 9.999999999999998e-15) {
        return;
    }
    double area = scale * determinant;
    if (area < 0) {
        area = -area;
        ax = -ax, ay = -ay, bx = -bx, by = -by;
    }
    const double wa = a[2], wb = b[2], wc = c[2];
    for (int y = rowBegin; y < rowEnd; ++y) {
        float* row = depth.ptr<float>(y);
        const double dy = y + 0.5 - cy0;
        for (int x = columnBegin; x < columnEnd; ++x) {
            const double dx = x + 0.5 - cx0;
            const double ea = dx * by - bx * dy;
            const double eb = ax * dy - ay * dx;
            if (ea < 0 || eb < 0 || ea > area || eb > area || ea + eb > area) {
                continue;
            }
            const double ka = ea / area, kb = eb / area, kc = 1 - (ea + eb) / area;
            // Interpolated in 1 / w, as perspective asks.
            const double z = 1 / (ka / wa + kb / wb + kc / wc);
            const float value = (static_cast<float>(kb / wb * z) * b[2] + static_cast<float>(ka / wa * z) * a[2]) +
                                static_cast<float>(kc / wc * z) * c[2];
            if (row[x] > value) {
                row[x] = value;
            }
        }
    }
}

} // namespace

cv::Mat RenderCPU(const Camera& camera, const Geometry::Mesh& mesh) {
    const std::vector<cv::Vec3f> projected = ProjectVertices(camera, mesh);
    cv::Mat depth(camera.resolution.height, camera.resolution.width, CV_32FC1, cv::Scalar(noSurface));
    for (const Eigen::Vector3i& triangle : mesh.triangles_) {
        DrawTriangle(depth, projected[triangle[0]], projected[triangle[1]], projected[triangle[2]]);
    }
    depth.setTo(0, depth == noSurface);
    return depth;
}

} // namespace Kor::Measure::DepthMapInternal
