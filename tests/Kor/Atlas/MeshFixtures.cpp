/*
 * Builds small meshes and cameras from simple formulas, so that a test can predict their geometry.
 * Box joins six Rectangle grids, and the order it adds them in matters to callers: the CreateUVs
 * tests work out a triangle's face from its index. LookAtCamera turns a viewing direction into a
 * rotation vector, and BoxCorners lists the extremes of a mesh.
 */
#include "MeshFixtures.h"

#include <opencv2/calib3d.hpp>

namespace Kor::Testing {

// n must be at least 1 because the steps divide by it, and parallel u and v would leave no normal.
Kor::Geometry::AnyMesh Rectangle(const cv::Vec3f& origin, const cv::Vec3f& u, const cv::Vec3f& v, int n) {
    Kor::Geometry::AnyMesh mesh;
    const cv::Vec3f normal = cv::normalize(u.cross(v));
    for (int j = 0; j <= n; ++j) {
        for (int i = 0; i <= n; ++i) {
            const cv::Vec3f p = origin + u * (static_cast<float>(i) / n) + v * (static_cast<float>(j) / n);
            mesh.positions.push_back({p[0], p[1], p[2]});
            mesh.normals.push_back({normal[0], normal[1], normal[2]});
        }
    }
    // Vertices lie row by row, n + 1 to a row: for n = 2, index(1, 2) is 2 * 3 + 1 = 7.
    const auto index = [n](int i, int j) { return static_cast<std::uint32_t>(j * (n + 1) + i); };
    for (int j = 0; j < n; ++j) {
        for (int i = 0; i < n; ++i) {
            // Both halves turn from u towards v, so their winding agrees with the normal.
            mesh.triangles.push_back({index(i, j), index(i + 1, j), index(i + 1, j + 1)});
            mesh.triangles.push_back({index(i, j), index(i + 1, j + 1), index(i, j + 1)});
        }
    }
    return mesh;
}

Kor::Geometry::AnyMesh Box(const cv::Vec3f& low, const cv::Vec3f& high, int n) {
    const cv::Vec3f d = high - low;
    const cv::Vec3f x(d[0], 0, 0), y(0, d[1], 0), z(0, 0, d[2]);
    Kor::Geometry::AnyMesh box;
    // The edge order decides the facing: y cross x points to -z, x cross y to +z.
    box += Rectangle(low, y, x, n);          // z = low, facing -z
    box += Rectangle(low + z, x, y, n);      // z = high, facing +z
    box += Rectangle(low, x, z, n);          // y = low, facing -y
    box += Rectangle(low + y, z, x, n);      // y = high, facing +y
    box += Rectangle(low, z, y, n);          // x = low, facing -x
    box += Rectangle(low + x, y, z, n);      // x = high, facing +x
    return box;
}

Kor::Camera LookAtCamera(const cv::Vec3d& eye, const cv::Vec3d& target, const cv::Vec3d& up, int width,
                         int height, double f) {
    const cv::Vec3d zAxis = cv::normalize(target - eye);
    // An up parallel to the viewing direction gives a zero cross product and no usable axes.
    const cv::Vec3d xAxis = cv::normalize(zAxis.cross(up));
    const cv::Vec3d yAxis = zAxis.cross(xAxis);
    // Columns are the camera axes in world coordinates: camera to world.
    const cv::Matx33d rotation(xAxis[0], yAxis[0], zAxis[0], xAxis[1], yAxis[1], zAxis[1], xAxis[2], yAxis[2],
                               zAxis[2]);
    Kor::Camera camera;
    cv::Vec3d rodrigues;
    cv::Rodrigues(rotation, rodrigues);
    camera.rotation = rodrigues;
    camera.translation = eye;
    camera.resolution = cv::Size(width, height);
    camera.focalLength = cv::Vec2d(f, f);
    camera.principalPoint = cv::Vec2d(width / 2.0, height / 2.0);
    return camera;
}

std::vector<std::array<float, 3>> BoxCorners(const Kor::Geometry::AnyMesh& mesh) {
    const auto [low, high] = mesh.AxisAlignedBoundingBox();
    std::vector<std::array<float, 3>> corners;
    for (int corner = 0; corner < 8; ++corner) {
        // Corner 5 (binary 101) takes high x, low y and high z.
        corners.push_back({(corner & 4) ? high[0] : low[0], (corner & 2) ? high[1] : low[1],
                           (corner & 1) ? high[2] : low[2]});
    }
    return corners;
}

} // namespace Kor::Testing
