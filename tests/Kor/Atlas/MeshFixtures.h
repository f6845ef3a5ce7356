#pragma once

#include <array>

#include <opencv2/core/matx.hpp>

#include "Kor/Core/Camera.h"
#include "Kor/Geometry/AnyMesh.h"

namespace Kor::Testing {

// A flat rectangle origin + s * u + t * v (s, t in [0, 1]) split into n x n quads, facing
// u x v (counter-clockwise seen from that side), with vertex normals.
Kor::Geometry::AnyMesh Rectangle(const cv::Vec3f& origin, const cv::Vec3f& u, const cv::Vec3f& v, int n);
// The box from low to high with outward faces, each face n x n quads with vertex normals
// of its own (the corners are not shared between faces).
Kor::Geometry::AnyMesh Box(const cv::Vec3f& low, const cv::Vec3f& high, int n);

// A pinhole camera of width x height pixels with focal length f, its centre at eye, looking at
// target, with the picture's up (-y) towards up.
Kor::Camera LookAtCamera(const cv::Vec3d& eye, const cv::Vec3d& target, const cv::Vec3d& up, int width,
                         int height, double f);

// The 8 corners of the mesh's bounding box, z changing fastest.
std::vector<std::array<float, 3>> BoxCorners(const Kor::Geometry::AnyMesh& mesh);

} // namespace Kor::Testing
