#include <limits>
#include <utility>
#include <vector>

#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/CornerWelding.h"
#include "Kor/Geometry/KDTree.h"
#include "Kor/Geometry/TimedLog.h"
#include "Kor/Geometry/VectorMath.h"

namespace Kor::Geometry {

namespace {

using VectorMath::Double3;

constexpr std::uint32_t notAssigned = std::numeric_limits<std::uint32_t>::max();

struct WeldRules {
    double radius;
    bool compareAttributes;  // normals and colours must agree within the radius
    bool averageUVs;
};

struct Sum3 {
    Double3 value{0, 0, 0};
    void Add(const AnyMesh::Vector3& v) {
        for (int k = 0; k < 3; ++k) {
            value[k] += v[k];
        }
    }
    AnyMesh::Vector3 Mean(std::size_t count) const {
        return VectorMath::ToFloat({value[0] / count, value[1] / count, value[2] / count});
    }
};

bool Agrees(const AnyMesh::Vector3& a, const AnyMesh::Vector3& b, double squaredTolerance) {
    return VectorMath::SquaredNorm(VectorMath::Subtract(a, b)) <= squaredTolerance;
}

// Replaces every cluster of close vertices by their mean, greedily in index order, and returns
// the representative table (old index to welded index) and the welded vertex count. With uses,
// vertex j stands for uses[j] equal vertices: it joins its cluster's sums that many times, one
// after the other, as that many copies found at the same distance would.
std::pair<std::vector<std::uint32_t>, std::uint32_t> Cluster(AnyMesh& mesh, const WeldRules& rules,
                                                             const std::vector<std::uint32_t>* uses = nullptr) {
    const auto n = static_cast<std::uint32_t>(mesh.positions.size());
    const bool hasNormals = mesh.HasNormals();
    const bool hasColors = mesh.HasColors();
    const bool averageUVs = rules.averageUVs && mesh.HasUVs();
    const double squaredTolerance = rules.radius * rules.radius;

    std::vector<std::uint32_t> table(n, notAssigned);
    // The welded positions overwrite the front of the array the tree searches: a slot is written
    // only once every vertex up to it has found its cluster, and the searches of later vertices
    // skip those, so no overwritten point decides anything. A second array would hold a copy of
    // the whole mesh's positions, the largest buffer of a large import.
    // Large leaves: a weld's searches find a handful of points, and the nodes of a tree with
    // small leaves would take half as much memory as the positions.
    const KDTree tree(KDTree::Points(mesh.positions), 64);
    KDTree::RadiusResult result(rules.radius);
    std::uint32_t next = 0;

    for (std::uint32_t t = 0; t < n; ++t) {
        if (table[t] != notAssigned) {
            continue;
        }
        tree.RadiusSearch(mesh.positions[t].data(), result);
        Sum3 position, normal, color;
        std::array<double, 2> uv{0, 0};
        std::size_t count = 0;
        const auto join = [&](std::uint32_t j) {
            const std::uint32_t times = uses ? (*uses)[j] : 1;
            for (std::uint32_t copy = 0; copy < times; ++copy) {
                position.Add(mesh.positions[j]);
                if (hasNormals) {
                    normal.Add(mesh.normals[j]);
                }
                if (hasColors) {
                    color.Add(mesh.colors[j]);
                }
                if (averageUVs) {
                    uv[0] += mesh.uvs[j][0];
                    uv[1] += mesh.uvs[j][1];
                }
                ++count;
            }
        };
        join(t);
        for (const auto& [j, squaredDistance] : result.neighbours) {
            if (j <= t || table[j] != notAssigned) {
                continue;
            }
            if (rules.compareAttributes &&
                ((hasNormals && !Agrees(mesh.normals[j], mesh.normals[t], squaredTolerance)) ||
                 (hasColors && !Agrees(mesh.colors[j], mesh.colors[t], squaredTolerance)))) {
                continue;
            }
            table[j] = next;
            join(j);
        }
        // The slot written (next) is never above t, so nothing still to be read is overwritten.
        mesh.positions[next] = position.Mean(count);
        if (hasNormals) {
            // Opposite normals may cancel; the founder's normal is kept rather than a zero one.
            const auto mean = VectorMath::NormalizedOrZero(normal.value);
            if (mean != AnyMesh::Vector3{0, 0, 0}) {
                mesh.normals[next] = mean;
            } else {
                mesh.normals[next] = mesh.normals[t];
            }
        }
        if (hasColors) {
            mesh.colors[next] = color.Mean(count);
        }
        if (averageUVs) {
            mesh.uvs[next] = {static_cast<float>(uv[0] / count), static_cast<float>(uv[1] / count)};
        }
        table[t] = next++;
    }

    mesh.positions.resize(next);
    mesh.positions.shrink_to_fit();
    if (hasNormals) {
        mesh.normals.resize(next);
    }
    if (hasColors) {
        mesh.colors.resize(next);
    }
    if (averageUVs) {
        mesh.uvs.resize(next);
    }
    return {std::move(table), next};
}

void RepointFaces(AnyMesh& mesh, const std::vector<std::uint32_t>& table) {
    for (auto& t : mesh.triangles) {
        for (auto& i : t) {
            i = table[i];
        }
    }
    for (auto& q : mesh.quads) {
        for (auto& i : q) {
            i = table[i];
        }
    }
}

// Per-vertex UVs of the unwelded vertices become per-corner UVs, so that welding two vertices
// with different texture coordinates loses no texturing.
void MoveUVsToCorners(AnyMesh& mesh) {
    const std::size_t T = mesh.TriangleCount();
    mesh.faceUVs.resize(3 * T + 4 * mesh.QuadCount());
    for (std::size_t t = 0; t < T; ++t) {
        for (std::size_t k = 0; k < 3; ++k) {
            mesh.faceUVs[3 * t + k] = mesh.uvs[mesh.triangles[t][k]];
        }
    }
    for (std::size_t q = 0; q < mesh.QuadCount(); ++q) {
        for (std::size_t k = 0; k < 4; ++k) {
            mesh.faceUVs[3 * T + 4 * q + k] = mesh.uvs[mesh.quads[q][k]];
        }
    }
    mesh.uvs.clear();
}

template <typename Value>
void Reorder(std::vector<Value>& values, const std::vector<std::uint32_t>& order) {
    if (values.empty()) {
        return;
    }
    std::vector<Value> reordered;
    reordered.reserve(order.size());
    for (const std::uint32_t old : order) {
        reordered.push_back(values[old]);
    }
    values = std::move(reordered);
}

// Numbers the vertices in the order the faces' corners first use them (triangles, then quads)
// and drops the vertices no face uses; returns how many corners use each vertex.
std::vector<std::uint32_t> OrderByFirstUse(AnyMesh& mesh) {
    std::vector<std::uint32_t> newIndex(mesh.positions.size(), notAssigned);
    std::vector<std::uint32_t> order;
    std::vector<std::uint32_t> uses;
    const auto use = [&](std::uint32_t& i) {
        if (newIndex[i] == notAssigned) {
            newIndex[i] = static_cast<std::uint32_t>(order.size());
            order.push_back(i);
            uses.push_back(0);
        }
        i = newIndex[i];
        ++uses[i];
    };
    for (auto& t : mesh.triangles) {
        for (auto& i : t) {
            use(i);
        }
    }
    for (auto& q : mesh.quads) {
        for (auto& i : q) {
            use(i);
        }
    }
    newIndex = {};
    Reorder(mesh.positions, order);
    Reorder(mesh.normals, order);
    Reorder(mesh.colors, order);
    Reorder(mesh.uvs, order);
    return uses;
}

// Welds with the sharing rules; with uses, as if vertex j were uses[j] equal vertices, of
// `vertices` in all. Returns the number of vertices removed from those.
std::size_t Share(AnyMesh& mesh, double tolerance, const std::vector<std::uint32_t>* uses, std::size_t vertices) {
    TimedLog log;
    const bool hadUVs = mesh.HasUVs();
    const bool hadFaceNormals = mesh.HasFaceNormals();
    const auto [table, next] = Cluster(mesh, {tolerance, true, false}, uses);
    if (next < vertices) {
        if (hadUVs) {
            MoveUVsToCorners(mesh);
        }
        if (mesh.FaceCount() > 0) {
            RepointFaces(mesh, table);
            if (hadFaceNormals) {
                mesh.ComputeFaceNormals();
            }
        }
    }
    log << "Shared " << (vertices - next) << " / " << vertices << " vertices with tolerance " << tolerance << " ";
    log.Write();
    return vertices - next;
}

} // namespace

std::size_t AnyMesh::ShareSimilarVertices(double tolerance) {
    if (!(tolerance > 0)) {
        return 0;
    }
    return Share(*this, tolerance, nullptr, positions.size());
}

std::size_t ShareSimilarCorners(AnyMesh& mesh, double tolerance) {
    if (!(tolerance > 0)) {
        return 0;
    }
    const std::vector<std::uint32_t> uses = OrderByFirstUse(mesh);
    return Share(mesh, tolerance, &uses, 3 * mesh.TriangleCount() + 4 * mesh.QuadCount());
}

std::size_t AnyMesh::MergeCloseVertices(double radius) {
    if (!(radius > 0)) {
        return 0;
    }
    TimedLog log;
    const std::size_t n = positions.size();
    const auto [table, next] = Cluster(*this, {radius, false, true});
    if (next < n) {
        RepointFaces(*this, table);
    }
    if (HasFaceNormals()) {
        ComputeFaceNormals();
    }
    log << "Merged " << (n - next) << " / " << n << " vertices with radius " << radius << " ";
    log.Write();
    return n - next;
}

} // namespace Kor::Geometry
