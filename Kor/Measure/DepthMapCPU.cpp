#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include <opencv2/core.hpp>

#include "Kor/Core/Camera.h"
#include "Kor/Core/ParallelBands.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Measure/DepthMapInternal.h"

namespace Kor::Measure::DepthMapInternal {

namespace {

// The z-buffer's value for "nothing drawn yet".
constexpr float noSurface = std::numeric_limits<float>::max();

// Triangles per band at least: below that a band's own z-buffer costs more than it saves.
constexpr std::uint64_t bandTriangles = 16384;

// A vertex as the camera sees it: its image position and its camera-frame z (w).
struct Corner {
    double x = 0;
    double y = 0;
    float w = 0;
    // In front of the camera, with a finite image position. A vertex on the camera plane has
    // none, so it is refused along with those behind.
    bool usable = false;
};

std::vector<Corner> ProjectVertices(const Camera& camera, const Geometry::Mesh& mesh) {
    // A world point p gives (x, y, w) = P (p, 1) and the image position (x / w, y / w).
    const cv::Matx34d p = camera.CameraMatrix() * Matrix(camera.WorldToCamera()).get_minor<3, 4>(0, 0);
    std::vector<Corner> corners(mesh.vertices_.size());
    ParallelBands(corners.size(), [&](std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t i = begin; i < end; ++i) {
            const Eigen::Vector3d& v = mesh.vertices_[i];
            float projected[3];
            for (int row = 0; row < 3; ++row) {
                projected[row] =
                    static_cast<float>(p(row, 0) * v[0] + p(row, 1) * v[1] + p(row, 2) * v[2] + p(row, 3));
            }
            Corner& corner = corners[i];
            corner.w = projected[2];
            corner.x = projected[0] / static_cast<double>(projected[2]);
            corner.y = projected[1] / static_cast<double>(projected[2]);
            corner.usable = corner.w > 0 && std::isfinite(corner.x) && std::isfinite(corner.y);
        }
    });
    return corners;
}

// The pixels [begin, end) whose area meets the corners' span, clamped to the image in double
// first, so that far-off corners never overflow an int.
void PixelRange(double a, double b, double c, int size, int& begin, int& end) {
    begin = static_cast<int>(std::max(0.0, std::floor(std::min({a, b, c}))));
    end = static_cast<int>(std::min(static_cast<double>(size), std::ceil(std::max({a, b, c}))));
}

// One triangle, set up for scan conversion: edge functions scaled to about 1 and the doubled
// area T, so that a pixel centre lies in the triangle when 0 <= ea, eb and ea + eb <= T.
class Triangle {
public:
    // False when the triangle shows the camera its back, covers no pixel or is degenerate.
    bool SetUp(const Corner& a, const Corner& b, const Corner& c, int width) {
        // With image y pointing down, a positive area runs clockwise on screen: the triangle
        // shows the camera its back.
        if ((a.x - c.x) * (b.y - c.y) - (a.y - c.y) * (b.x - c.x) > 0) {
            return false;
        }
        PixelRange(a.x, b.x, c.x, width, _columnBegin, _columnEnd);
        if (_columnBegin >= _columnEnd) {
            return false;
        }
        const double scale = std::max({std::fabs(b.x - c.x), std::fabs(a.x - c.x), std::fabs(a.y - c.y),
                                       std::fabs(b.y - c.y)});
        if (scale < 1e-7) {
            return false;
        }
        _ax = (a.x - c.x) / scale, _ay = (a.y - c.y) / scale;
        _bx = (b.x - c.x) / scale, _by = (b.y - c.y) / scale;
        const double determinant = _ax * _by - _bx * _ay;
        if (determinant * determinant < 9.999999999999998e-15) {
            return false;
        }
        _area = scale * determinant;
        if (_area < 0) {
            _area = -_area;
            _ax = -_ax, _ay = -_ay, _bx = -_bx, _by = -_by;
        }
        _cx = c.x, _cy = c.y;
        _wa = a.w, _wb = b.w, _wc = c.w;
        return true;
    }

    // Every pixel of the rows whose centre lies in the triangle, boundaries included, keeps the
    // smaller of its depth and the stored one.
    void Draw(cv::Mat& depth, int rowBegin, int rowEnd) const {
        for (int y = rowBegin; y < rowEnd; ++y) {
            float* row = depth.ptr<float>(y);
            const double dy = y + 0.5 - _cy;
            for (int x = _columnBegin; x < _columnEnd; ++x) {
                const double dx = x + 0.5 - _cx;
                const double ea = dx * _by - _bx * dy;
                const double eb = _ax * dy - _ay * dx;
                if (ea < 0 || eb < 0 || ea > _area || eb > _area || ea + eb > _area) {
                    continue;
                }
                const double ka = ea / _area, kb = eb / _area, kc = 1 - (ea + eb) / _area;
                // Interpolated in 1 / w, as perspective asks.
                const double z = 1 / (ka / _wa + kb / _wb + kc / _wc);
                const float value = (static_cast<float>(kb / _wb * z) * static_cast<float>(_wb) +
                                     static_cast<float>(ka / _wa * z) * static_cast<float>(_wa)) +
                                    static_cast<float>(kc / _wc * z) * static_cast<float>(_wc);
                if (row[x] > value) {
                    row[x] = value;
                }
            }
        }
    }

private:
    int _columnBegin = 0, _columnEnd = 0;
    double _ax = 0, _ay = 0, _bx = 0, _by = 0, _area = 0;
    double _cx = 0, _cy = 0;
    double _wa = 0, _wb = 0, _wc = 0;
};

// Draws the triangles [begin, end) in mesh order into a z-buffer.
void DrawTriangles(cv::Mat& depth, const std::vector<Corner>& corners, const Geometry::Mesh& mesh,
                   std::uint64_t begin, std::uint64_t end) {
    Triangle triangle;
    for (std::uint64_t i = begin; i < end; ++i) {
        const Eigen::Vector3i& t = mesh.triangles_[i];
        const Corner& a = corners[t[0]];
        const Corner& b = corners[t[1]];
        const Corner& c = corners[t[2]];
        // No clipping: a triangle reaching behind the camera is dropped whole.
        if (!(a.usable && b.usable && c.usable)) {
            continue;
        }
        int rowBegin = 0, rowEnd = 0;
        PixelRange(a.y, b.y, c.y, depth.rows, rowBegin, rowEnd);
        if (rowBegin < rowEnd && triangle.SetUp(a, b, c, depth.cols)) {
            triangle.Draw(depth, rowBegin, rowEnd);
        }
    }
}

} // namespace

cv::Mat RenderCPU(const Camera& camera, const Geometry::Mesh& mesh) {
    const std::vector<Corner> corners = ProjectVertices(camera, mesh);
    const auto bands = static_cast<unsigned>(
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(BandCount(), mesh.triangles_.size() / bandTriangles)));
    // Each band of triangles draws into a z-buffer of its own; every pixel then keeps the
    // smallest depth of all, which is what drawing all triangles into one buffer gives.
    std::vector<cv::Mat> buffers(bands);
    for (cv::Mat& buffer : buffers) {
        buffer.create(camera.resolution.height, camera.resolution.width, CV_32FC1);
    }
    const std::uint64_t perBand = mesh.triangles_.size() / bands;
    ParallelBands(
        bands,
        [&](std::uint64_t band, std::uint64_t) {
            buffers[band].setTo(noSurface);
            const std::uint64_t end = band + 1 == bands ? mesh.triangles_.size() : (band + 1) * perBand;
            DrawTriangles(buffers[band], corners, mesh, band * perBand, end);
        },
        bands);
    cv::Mat& depth = buffers[0];
    ParallelBands(static_cast<std::uint64_t>(depth.rows), [&](std::uint64_t begin, std::uint64_t end) {
        const cv::Range rows(static_cast<int>(begin), static_cast<int>(end));
        cv::Mat merged = depth.rowRange(rows);
        for (unsigned band = 1; band < bands; ++band) {
            cv::min(merged, buffers[band].rowRange(rows), merged);
        }
        merged.setTo(0, merged == noSurface);
    });
    return depth;
}

} // namespace Kor::Measure::DepthMapInternal
