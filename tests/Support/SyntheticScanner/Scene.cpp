/*
 * Finds the nearest hit of a ray on planes, spheres, steps and scenes made of them. A miss is
 * infinity, so it loses every comparison and the nearest hit is a plain minimum. Plane and Step
 * share PlaneDistance, while Scene asks each of its shapes in turn.
 */
#include "Support/SyntheticScanner/Scene.h"

#include <algorithm>
#include <cmath>

namespace Kor::Testing {

namespace {

// Serves as both the smallest usable slope towards a plane and the smallest distance that counts
// as a hit.
constexpr double epsilon = 1e-9;

double PlaneDistance(const cv::Vec3d& point, const cv::Vec3d& normal, const cv::Vec3d& origin,
                     const cv::Vec3d& direction) {
    const double denominator = normal.dot(direction);
    if (std::abs(denominator) < epsilon) {
        return noHit;
    }
    // Both signs of the denominator are accepted, so a plane is hit from either side. For a plane
    // at z = 600 with normal (0, 0, -1), a ray from the origin along +z gives -600 / -1 = 600.
    const double distance = normal.dot(point - origin) / denominator;
    return distance > epsilon ? distance : noHit;
}

} // namespace

Plane::Plane(const cv::Vec3d& point, const cv::Vec3d& normal) : _point(point), _normal(cv::normalize(normal)) {}

double Plane::Intersect(const cv::Vec3d& origin, const cv::Vec3d& direction) const {
    return PlaneDistance(_point, _normal, origin, direction);
}

Sphere::Sphere(const cv::Vec3d& centre, double radius) : _centre(centre), _radius(radius) {}

double Sphere::Intersect(const cv::Vec3d& origin, const cv::Vec3d& direction) const {
    const cv::Vec3d offset = origin - _centre;
    // For a unit direction the distances solve t * t + 2 * b * t + c = 0; another length would
    // give wrong results. A ray from the origin along +z at the sphere of Ball has b = -650 and c
    // = 400000, so root is 150 and the hits lie at 500 and 800.
    const double b = offset.dot(direction);
    const double c = offset.dot(offset) - _radius * _radius;
    const double discriminant = b * b - c;
    if (discriminant < 0) {
        return noHit;
    }
    const double root = std::sqrt(discriminant);
    // The nearer hit comes first; the farther one is used when the origin is inside the sphere.
    for (const double distance : {-b - root, -b + root}) {
        if (distance > epsilon) {
            return distance;
        }
    }
    return noHit;
}

Step::Step(double edge, double nearDepth, double farDepth) : _edge(edge), _nearDepth(nearDepth), _farDepth(farDepth) {}

double Step::Intersect(const cv::Vec3d& origin, const cv::Vec3d& direction) const {
    double nearest = noHit;
    const auto keep = [&](double distance, bool inside) {
        if (inside && distance < nearest) {
            nearest = distance;
        }
    };
    const double nearDistance = PlaneDistance({0, 0, _nearDepth}, {0, 0, -1}, origin, direction);
    // The test for noHit must come first, since infinity times a zero component of direction is
    // NaN.
    keep(nearDistance, nearDistance != noHit && (origin + nearDistance * direction)[0] < _edge);
    const double farDistance = PlaneDistance({0, 0, _farDepth}, {0, 0, -1}, origin, direction);
    keep(farDistance, farDistance != noHit && (origin + farDistance * direction)[0] >= _edge);
    const double riserDistance = PlaneDistance({_edge, 0, 0}, {1, 0, 0}, origin, direction);
    if (riserDistance != noHit) {
        const double z = (origin + riserDistance * direction)[2];
        // The minimum and maximum let either of the two depths be the smaller one.
        keep(riserDistance, z >= std::min(_nearDepth, _farDepth) && z <= std::max(_nearDepth, _farDepth));
    }
    return nearest;
}

Scene& Scene::Add(std::shared_ptr<const Shape> shape) {
    _shapes.push_back(std::move(shape));
    return *this;
}

double Scene::Intersect(const cv::Vec3d& origin, const cv::Vec3d& direction) const {
    double nearest = noHit;
    for (const auto& shape : _shapes) {
        nearest = std::min(nearest, shape->Intersect(origin, direction));
    }
    return nearest;
}

Scene Scene::TiltedPlane() {
    return Scene().Add(std::make_shared<Plane>(cv::Vec3d(0, 0, 600), cv::Vec3d(0.25, -0.15, -1)));
}

Scene Scene::Ball() {
    return Scene().Add(std::make_shared<Sphere>(cv::Vec3d(0, 0, 650), 150));
}

Scene Scene::Stair() {
    return Scene().Add(std::make_shared<Step>(0, 570, 630));
}

} // namespace Kor::Testing
