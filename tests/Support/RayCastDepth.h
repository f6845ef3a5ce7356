#pragma once

// Depth images by ray casting with Embree, the engine behind Open3D's RaycastingScene, set up as
// that scene sets it up (robust traversal, watertight at shared edges). Embree is called directly
// because Debian's Embree is built with ray masks, which Open3D 0.16's CastRays leaves at 0:
// there every ray misses. Link embree and OpenMP to use this header.

#include <limits>
#include <stdexcept>

#include <embree3/rtcore.h>
#include <opencv2/core.hpp>

#include "Kor/Core/Camera.h"
#include "Kor/Geometry/Mesh.h"

namespace Kor::Testing {

// A committed Embree scene of one triangle mesh.
class RayCastScene {
public:
    explicit RayCastScene(const Kor::Geometry::Mesh& mesh) : _device(rtcNewDevice(nullptr)) {
        if (_device == nullptr) {
            throw std::runtime_error("Cannot create an Embree device.");
        }
        _scene = rtcNewScene(_device);
        rtcSetSceneFlags(_scene, RTC_SCENE_FLAG_ROBUST);
        RTCGeometry geometry = rtcNewGeometry(_device, RTC_GEOMETRY_TYPE_TRIANGLE);
        auto* vertices = static_cast<float*>(rtcSetNewGeometryBuffer(
            geometry, RTC_BUFFER_TYPE_VERTEX, 0, RTC_FORMAT_FLOAT3, 3 * sizeof(float), mesh.vertices_.size()));
        for (std::size_t i = 0; i < mesh.vertices_.size(); ++i) {
            for (int k = 0; k < 3; ++k) {
                vertices[3 * i + k] = static_cast<float>(mesh.vertices_[i][k]);
            }
        }
        auto* triangles = static_cast<unsigned*>(rtcSetNewGeometryBuffer(
            geometry, RTC_BUFFER_TYPE_INDEX, 0, RTC_FORMAT_UINT3, 3 * sizeof(unsigned), mesh.triangles_.size()));
        for (std::size_t i = 0; i < mesh.triangles_.size(); ++i) {
            for (int k = 0; k < 3; ++k) {
                triangles[3 * i + k] = static_cast<unsigned>(mesh.triangles_[i][k]);
            }
        }
        rtcCommitGeometry(geometry);
        rtcAttachGeometry(_scene, geometry);
        rtcReleaseGeometry(geometry);
        rtcCommitScene(_scene);
    }
    ~RayCastScene() {
        rtcReleaseScene(_scene);
        rtcReleaseDevice(_device);
    }
    RayCastScene(const RayCastScene&) = delete;
    RayCastScene& operator=(const RayCastScene&) = delete;

    // The camera-frame z of the first hit of each pixel centre's ray, 0 where it hits nothing;
    // both sides of every triangle are hit.
    cv::Mat Depth(const Kor::Camera& camera) const {
        const cv::Matx33d toWorld = camera.CameraToWorld().rotation;
        const cv::Vec3d& eye = camera.translation;
        cv::Mat depth(camera.resolution, CV_32FC1);
#pragma omp parallel for schedule(dynamic)
        for (int y = 0; y < depth.rows; ++y) {
            RTCIntersectContext context;
            rtcInitIntersectContext(&context);
            for (int x = 0; x < depth.cols; ++x) {
                // Scaled to a camera-frame z of 1, so that the hit parameter is the depth.
                const cv::Vec3d direction =
                    toWorld * cv::Vec3d((x + 0.5 - camera.principalPoint[0]) / camera.focalLength[0],
                                        (y + 0.5 - camera.principalPoint[1]) / camera.focalLength[1], 1.0);
                RTCRayHit hit{};
                hit.ray.org_x = static_cast<float>(eye[0]);
                hit.ray.org_y = static_cast<float>(eye[1]);
                hit.ray.org_z = static_cast<float>(eye[2]);
                hit.ray.dir_x = static_cast<float>(direction[0]);
                hit.ray.dir_y = static_cast<float>(direction[1]);
                hit.ray.dir_z = static_cast<float>(direction[2]);
                hit.ray.tnear = 0;
                hit.ray.tfar = std::numeric_limits<float>::infinity();
                hit.ray.mask = ~0u;
                hit.hit.geomID = RTC_INVALID_GEOMETRY_ID;
                rtcIntersect1(_scene, &context, &hit);
                depth.at<float>(y, x) = hit.hit.geomID == RTC_INVALID_GEOMETRY_ID ? 0.0f : hit.ray.tfar;
            }
        }
        return depth;
    }

private:
    RTCDevice _device = nullptr;
    RTCScene _scene = nullptr;
};

} // namespace Kor::Testing
