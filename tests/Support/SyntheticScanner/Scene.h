#pragma once

#include <limits>
#include <memory>
#include <vector>

#include <opencv2/core/matx.hpp>

namespace Kor::Testing {

constexpr double noHit = std::numeric_limits<double>::infinity();

// A surface that rays hit: Intersect gives the distance along a unit direction to the nearest
// hit in front of the origin, or noHit.
class Shape {
public:
    virtual ~Shape() = default;
    virtual double Intersect(const cv::Vec3d& origin, const cv::Vec3d& direction) const = 0;
};

class Plane : public Shape {
public:
    Plane(const cv::Vec3d& point, const cv::Vec3d& normal);
    double Intersect(const cv::Vec3d& origin, const cv::Vec3d& direction) const override;

private:
    cv::Vec3d _point;
    cv::Vec3d _normal;
};

class Sphere : public Shape {
public:
    Sphere(const cv::Vec3d& centre, double radius);
    double Intersect(const cv::Vec3d& origin, const cv::Vec3d& direction) const override;

private:
    cv::Vec3d _centre;
    double _radius;
};

// Two planes facing -z, at nearDepth where x < edge and at farDepth where x >= edge, joined by
// a riser in the plane x = edge.
class Step : public Shape {
public:
    Step(double edge, double nearDepth, double farDepth);
    double Intersect(const cv::Vec3d& origin, const cv::Vec3d& direction) const override;

private:
    double _edge;
    double _nearDepth;
    double _farDepth;
};

// The nearest hit over all shapes.
class Scene {
public:
    Scene& Add(std::shared_ptr<const Shape> shape);
    double Intersect(const cv::Vec3d& origin, const cv::Vec3d& direction) const;

    // Scenes in front of the default rig (see Rig.h), about 600 units away.
    static Scene TiltedPlane();
    static Scene Ball();
    static Scene Stair();

private:
    std::vector<std::shared_ptr<const Shape>> _shapes;
};

} // namespace Kor::Testing
