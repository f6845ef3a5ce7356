/*
 * Builds merge input on disk for tests. One sphere mesh is written once per scan, and the scans
 * differ in filename and in a pose that grows with their index. The photos are then attached to
 * the first scan alone, with cameras set to match the size of the images.
 */
#include "Support/SphereScans.h"

#include <open3d/geometry/TriangleMesh.h>
#include <opencv2/imgcodecs.hpp>

#include "Kor/Geometry/Mesh.h"

namespace Kor::Testing {

namespace {

// A camera at the point on the z axis looking at the origin.
Camera LookingAtOrigin(double z) {
    Camera camera;
    camera.resolution = {64, 48};
    camera.focalLength = {60, 60};
    camera.principalPoint = {32, 24};
    camera.translation = {0, 0, z};
    // An unturned camera looks along +z, which from z = -60 is towards the origin. From z = 60 it
    // takes half a turn about y to look back.
    camera.rotation = z < 0 ? cv::Vec3d(0, 0, 0) : cv::Vec3d(0, CV_PI, 0);
    return camera;
}

} // namespace

std::vector<Sorn::Merge::Scan> SphereScans(const std::string& folder) {
    Geometry::Mesh sphere(*open3d::geometry::TriangleMesh::CreateSphere(10, 12));
    sphere.ComputeVertexNormals();
    std::vector<Sorn::Merge::Scan> scans;
    for (int i = 0; i < 3; ++i) {
        Sorn::Merge::Scan scan;
        scan.filename = folder + "/Scan-" + std::to_string(i + 1) + ".ply";
        sphere.Write(scan.filename, true, true, true, true);
        scan.rotation = {0, 0, 0.2 * i};
        scan.translation = {0.1 * i, 0, 0};
        scans.push_back(scan);
    }
    for (const double z : {-60.0, 60.0}) {
        Sorn::Merge::Scan::Texture texture;
        texture.camera = LookingAtOrigin(z);
        texture.filename = folder + "/Photo" + std::to_string(scans[0].textures.size()) + ".png";
        // Mat takes rows before columns, so 48 by 64 matches the camera's resolution of 64 by 48.
        cv::imwrite(texture.filename, cv::Mat(48, 64, CV_8UC3, cv::Scalar(40, z < 0 ? 90 : 160, 200)));
        scans[0].textures.push_back(texture);
    }
    return scans;
}

} // namespace Kor::Testing
