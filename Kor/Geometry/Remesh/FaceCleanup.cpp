#include "Kor/Geometry/Remesh/FaceCleanup.h"

#include <algorithm>
#include <initializer_list>
#include <map>
#include <utility>

#include <Eigen/Geometry>

namespace Kor::Geometry::FieldAligned {
namespace {

// Below this squared cross-product length a face has no usable normal (|n| < 2e-6).
constexpr double kDegenerateSquaredNormal = 4e-12;
// Neighbours whose normals are more than 175 degrees apart are folded onto each other.
constexpr double kFoldCosine = -0.9961946980917455;

using EdgeKey = std::pair<std::uint32_t, std::uint32_t>;

class FaceCheck {
public:
    FaceCheck(const PositionMatrix& positions, const FaceMatrix& faces)
        : _positions(positions), _faces(faces), _valid(faces.cols(), false), _normals(faces.cols()) {}

    void CheckTriangles() {
        for (Eigen::Index f = 0; f < _faces.cols(); ++f) {
            const std::uint32_t c0 = _faces(0, f), c1 = _faces(1, f), c2 = _faces(2, f);
            if (c0 == c1 || c1 == c2 || c0 == c2) {
                continue;
            }
            const Eigen::Vector3d n = Cross(c0, c1, c2);
            if (n.squaredNorm() < kDegenerateSquaredNormal) {
                continue;
            }
            Accept(f, n.normalized(), {c0, c1, c2});
        }
    }

    void CheckQuads() {
        for (Eigen::Index f = 0; f < _faces.cols(); ++f) {
            const std::uint32_t c0 = _faces(0, f), c1 = _faces(1, f), c2 = _faces(2, f), c3 = _faces(3, f);
            if (c0 == c1 || c0 == c2 || c0 == c3 || c1 == c2 || c1 == c3) {
                continue;
            }
            const Eigen::Vector3d u = Cross(c0, c1, c2);
            const Eigen::Vector3d w = Cross(c0, c2, c3);
            if (u.squaredNorm() < kDegenerateSquaredNormal && w.squaredNorm() < kDegenerateSquaredNormal) {
                continue;
            }
            const Eigen::Vector3d n = w.squaredNorm() > u.squaredNorm() ? w.normalized() : u.normalized();
            if (c2 == c3) {
                Accept(f, n, {c0, c1, c2});
            } else {
                Accept(f, n, {c0, c1, c2, c3});
            }
        }
    }

    // A face may be listed on several folded edges; its stored normal still counts on each.
    void RemoveFolds() {
        for (const auto& [edge, users] : _edgeUsers) {
            for (std::size_t k = 1; k < users.size(); ++k) {
                if (_normals[users.front()].dot(_normals[users[k]]) < kFoldCosine) {
                    for (const Eigen::Index face : users) {
                        _valid[face] = false;
                    }
                    break;
                }
            }
        }
    }

    bool IsValid(Eigen::Index face) const { return _valid[face]; }

private:
    Eigen::Vector3d Position(std::uint32_t vertex) const { return _positions.col(vertex).cast<double>(); }

    Eigen::Vector3d Cross(std::uint32_t a, std::uint32_t b, std::uint32_t c) const {
        const Eigen::Vector3d p = Position(a);
        return (Position(b) - p).cross(Position(c) - p);
    }

    void Accept(Eigen::Index face, const Eigen::Vector3d& normal, std::initializer_list<std::uint32_t> loop) {
        _valid[face] = true;
        _normals[face] = normal;
        const std::vector<std::uint32_t> corners(loop);
        for (std::size_t k = 0; k < corners.size(); ++k) {
            const std::uint32_t a = corners[k], b = corners[(k + 1) % corners.size()];
            _edgeUsers[{std::min(a, b), std::max(a, b)}].push_back(face);
        }
    }

    const PositionMatrix& _positions;
    const FaceMatrix& _faces;
    std::vector<bool> _valid;
    std::vector<Eigen::Vector3d> _normals;
    std::map<EdgeKey, std::vector<Eigen::Index>> _edgeUsers;
};

// Triangles of one apex: first corner -> second corner, so the fan can be walked around the apex.
using TriangleGroups = std::map<std::uint32_t, std::map<std::uint32_t, std::uint32_t>>;

// Only a closed fan (a -> b -> d -> a) is replaced: an open fan of 3 covers more than the triangle
// of its ends, and replacing it would cut a hole into the surface.
void EmitGroup(std::uint32_t apex, const std::map<std::uint32_t, std::uint32_t>& fan,
               std::vector<AnyMesh::Triangle>& triangles) {
    if (fan.size() == 3) {
        const std::uint32_t a = fan.begin()->first;
        const auto b = fan.find(fan.at(a));
        const auto d = b == fan.end() ? fan.end() : fan.find(b->second);
        if (d != fan.end() && d->second == a) {
            triangles.push_back({a, b->first, d->first});
            return;
        }
    }
    for (const auto& [first, second] : fan) {
        triangles.push_back({apex, first, second});
    }
}

} // namespace

void CopyFaces(std::vector<AnyMesh::Triangle>& triangles, std::vector<AnyMesh::Quad>& quads,
               const PositionMatrix& positions, const FaceMatrix& faces) {
    triangles.clear();
    quads.clear();
    if (faces.rows() != 3 && faces.rows() != 4) {
        return;
    }
    FaceCheck check(positions, faces);
    if (faces.rows() == 3) {
        check.CheckTriangles();
    } else {
        check.CheckQuads();
    }
    check.RemoveFolds();

    if (faces.rows() == 3) {
        for (Eigen::Index f = 0; f < faces.cols(); ++f) {
            if (check.IsValid(f)) {
                triangles.push_back({faces(0, f), faces(1, f), faces(2, f)});
            }
        }
        return;
    }
    TriangleGroups groups;
    for (Eigen::Index f = 0; f < faces.cols(); ++f) {
        if (!check.IsValid(f)) {
            continue;
        }
        if (faces(2, f) == faces(3, f)) {
            groups[faces(2, f)][faces(0, f)] = faces(1, f);
        } else {
            quads.push_back({faces(0, f), faces(1, f), faces(2, f), faces(3, f)});
        }
    }
    for (const auto& [apex, fan] : groups) {
        EmitGroup(apex, fan, triangles);
    }
}

} // namespace Kor::Geometry::FieldAligned
