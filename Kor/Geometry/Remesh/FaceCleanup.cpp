#include "Kor/Geometry/Remesh/FaceCleanup.h"

#include <algorithm>
#include <map>
#include <utility>

#include <Eigen/Geometry>

#include "Kor/Core/ParallelBands.h"

namespace Kor::Geometry::FieldAligned {
namespace {

// Below this squared cross-product length a face has no usable normal (|n| < 2e-6).
constexpr double kDegenerateSquaredNormal = 4e-12;
// Neighbours whose normals are more than 175 degrees apart are folded onto each other.
constexpr double kFoldCosine = -0.9961946980917455;

// The face sides of a result, bucketed by their smaller vertex: side i joins vertex `from` of its bucket
// and the vertex in the upper half of entries[i], on the face in the lower half.
struct SideBuckets {
    std::vector<std::uint32_t> offsets;
    std::vector<std::uint64_t> entries;
};

// Checks every face on its own, then across the sides it shares. The faces are many (a result holds
// tens of thousands) and independent until their sides are compared, so both steps run in bands.
class FaceCheck {
public:
    FaceCheck(const PositionMatrix& positions, const FaceMatrix& faces)
        : _positions(positions), _faces(faces), _loops(static_cast<std::size_t>(faces.cols())),
          _normals(static_cast<std::size_t>(faces.cols())) {}

    void CheckTriangles() {
        ParallelBands(static_cast<std::uint64_t>(_faces.cols()), [&](std::uint64_t begin, std::uint64_t end) {
            for (auto f = static_cast<Eigen::Index>(begin); f < static_cast<Eigen::Index>(end); ++f) {
                _loops[static_cast<std::size_t>(f)] = CheckTriangle(f);
            }
        });
    }

    void CheckQuads() {
        ParallelBands(static_cast<std::uint64_t>(_faces.cols()), [&](std::uint64_t begin, std::uint64_t end) {
            for (auto f = static_cast<Eigen::Index>(begin); f < static_cast<Eigen::Index>(end); ++f) {
                _loops[static_cast<std::size_t>(f)] = CheckQuad(f);
            }
        });
    }

    // A face may be listed on several folded sides; its normal still counts on each.
    void RemoveFolds() {
        SideBuckets sides = BucketSides();
        const std::size_t vertexCount = sides.offsets.size() - 1;
        const unsigned bands = BandCount();
        std::vector<std::vector<std::uint32_t>> folded(bands);
        IndexedBands(vertexCount, bands, [&](unsigned band, std::uint64_t begin, std::uint64_t end) {
            for (std::size_t v = begin; v < end; ++v) {
                FindFolds(sides.entries.data() + sides.offsets[v], sides.entries.data() + sides.offsets[v + 1],
                          folded[band]);
            }
        });
        for (const auto& faces : folded) {
            for (const std::uint32_t face : faces) {
                _loops[face] = 0;
            }
        }
    }

    bool IsValid(Eigen::Index face) const { return _loops[static_cast<std::size_t>(face)] != 0; }

    // How many faces are kept with the given number of corners.
    std::size_t Count(std::uint8_t corners) const {
        return static_cast<std::size_t>(std::count(_loops.begin(), _loops.end(), corners));
    }

private:
    Eigen::Vector3d Position(std::uint32_t vertex) const { return _positions.col(vertex).cast<double>(); }

    Eigen::Vector3d Cross(std::uint32_t a, std::uint32_t b, std::uint32_t c) const {
        const Eigen::Vector3d p = Position(a);
        return (Position(b) - p).cross(Position(c) - p);
    }

    // The number of corners of the face's loop, 0 for a face that is dropped.
    std::uint8_t CheckTriangle(Eigen::Index f) {
        const std::uint32_t c0 = _faces(0, f), c1 = _faces(1, f), c2 = _faces(2, f);
        if (c0 == c1 || c1 == c2 || c0 == c2) {
            return 0;
        }
        const Eigen::Vector3d n = Cross(c0, c1, c2);
        if (n.squaredNorm() < kDegenerateSquaredNormal) {
            return 0;
        }
        _normals[static_cast<std::size_t>(f)] = n.normalized();
        return 3;
    }

    std::uint8_t CheckQuad(Eigen::Index f) {
        const std::uint32_t c0 = _faces(0, f), c1 = _faces(1, f), c2 = _faces(2, f), c3 = _faces(3, f);
        if (c0 == c1 || c0 == c2 || c0 == c3 || c1 == c2 || c1 == c3) {
            return 0;
        }
        const Eigen::Vector3d u = Cross(c0, c1, c2);
        const Eigen::Vector3d w = Cross(c0, c2, c3);
        if (u.squaredNorm() < kDegenerateSquaredNormal && w.squaredNorm() < kDegenerateSquaredNormal) {
            return 0;
        }
        _normals[static_cast<std::size_t>(f)] = w.squaredNorm() > u.squaredNorm() ? w.normalized() : u.normalized();
        return c2 == c3 ? 3 : 4;
    }

    // Counting sort of the sides of the faces kept so far, in face order within each bucket.
    SideBuckets BucketSides() const {
        SideBuckets sides;
        sides.offsets.assign(static_cast<std::size_t>(_positions.cols()) + 1, 0);
        ForEachSide([&](std::uint32_t a, std::uint32_t b, std::uint32_t) { ++sides.offsets[std::min(a, b)]; });
        std::uint32_t total = 0;
        for (std::uint32_t& offset : sides.offsets) {
            const std::uint32_t count = offset;
            offset = total;
            total += count;
        }
        sides.entries.resize(total);
        std::vector<std::uint32_t> next(sides.offsets.begin(), sides.offsets.end() - 1);
        ForEachSide([&](std::uint32_t a, std::uint32_t b, std::uint32_t face) {
            sides.entries[next[std::min(a, b)]++] = static_cast<std::uint64_t>(std::max(a, b)) << 32 | face;
        });
        return sides;
    }

    template <typename Visit>
    void ForEachSide(const Visit& visit) const {
        for (Eigen::Index f = 0; f < _faces.cols(); ++f) {
            const std::uint8_t corners = _loops[static_cast<std::size_t>(f)];
            for (std::uint8_t k = 0; k < corners; ++k) {
                visit(_faces(k, f), _faces((k + 1) % corners, f), static_cast<std::uint32_t>(f));
            }
        }
    }

    // One bucket's sides: those of one vertex pair are compared with the first face on them, and all
    // their faces go when one is folded back onto it.
    void FindFolds(std::uint64_t* begin, std::uint64_t* end, std::vector<std::uint32_t>& folded) const {
        std::sort(begin, end);
        for (std::uint64_t* group = begin; group != end;) {
            std::uint64_t* groupEnd = group + 1;
            while (groupEnd != end && *groupEnd >> 32 == *group >> 32) {
                ++groupEnd;
            }
            const Eigen::Vector3d& front = _normals[static_cast<std::uint32_t>(*group)];
            for (std::uint64_t* other = group + 1; other != groupEnd; ++other) {
                if (front.dot(_normals[static_cast<std::uint32_t>(*other)]) < kFoldCosine) {
                    for (std::uint64_t* side = group; side != groupEnd; ++side) {
                        folded.push_back(static_cast<std::uint32_t>(*side));
                    }
                    break;
                }
            }
            group = groupEnd;
        }
    }

    const PositionMatrix& _positions;
    const FaceMatrix& _faces;
    std::vector<std::uint8_t> _loops;
    // Left unset for faces that are dropped before their sides are compared.
    std::vector<Eigen::Vector3d> _normals;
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
    // Reserved at once: lists grown by doubling copy the faces over fresh memory again and again.
    triangles.reserve(check.Count(3));
    quads.reserve(check.Count(4));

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
