#include <algorithm>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "Kor/Core/Exception.h"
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

// The corners of every vertex of a mesh whose faces share vertices, numbered as the vertices of
// the mesh with a vertex of its own for every corner: triangles first, then quads, corner by
// corner. The corners of vertex v, ascending, are corners[start[v]] up to corners[start[v + 1]].
struct CornerLists {
    std::vector<std::uint32_t> start;
    std::vector<std::uint32_t> corners;
};

// One corner that joins a cluster: the distance of its vertex from the founder, the corner and
// its vertex.
struct Member {
    float squaredDistance;
    std::uint32_t corner;
    std::uint32_t vertex;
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
// the representative table (old index to welded index) and the welded vertex count. With
// corner lists, vertex j stands for a vertex of its own at each of its corners, and the sums take
// those corners in the order in which a weld of that mesh meets them.
std::pair<std::vector<std::uint32_t>, std::uint32_t> Cluster(AnyMesh& mesh, const WeldRules& rules,
                                                             const CornerLists* lists = nullptr) {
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
    std::vector<Member> members;
    std::uint32_t next = 0;

    for (std::uint32_t t = 0; t < n; ++t) {
        if (table[t] != notAssigned) {
            continue;
        }
        tree.RadiusSearch(mesh.positions[t].data(), result);
        Sum3 position, normal, color;
        std::array<double, 2> uv{0, 0};
        std::size_t count = 0;
        const auto add = [&](std::uint32_t j) {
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
        };
        const auto joins = [&](std::uint32_t j) {
            return j > t && table[j] == notAssigned &&
                   (!rules.compareAttributes ||
                    ((!hasNormals || Agrees(mesh.normals[j], mesh.normals[t], squaredTolerance)) &&
                     (!hasColors || Agrees(mesh.colors[j], mesh.colors[t], squaredTolerance))));
        };
        add(t);
        if (!lists) {
            for (const auto& [j, squaredDistance] : result.neighbours) {
                if (joins(j)) {
                    table[j] = next;
                    add(j);
                }
            }
        } else {
            // The founder's first corner comes first; the others of its own and those of the
            // vertices that join it follow by distance, then by corner, as the results of a
            // search among the corners would.
            const std::uint32_t founderCorner = lists->corners[lists->start[t]];
            members.clear();
            for (const auto& [j, squaredDistance] : result.neighbours) {
                if (j != t && !joins(j)) {
                    continue;
                }
                table[j] = next;
                for (std::uint32_t at = lists->start[j]; at < lists->start[j + 1]; ++at) {
                    if (lists->corners[at] != founderCorner) {
                        members.push_back({squaredDistance, lists->corners[at], j});
                    }
                }
            }
            std::sort(members.begin(), members.end(), [](const Member& a, const Member& b) {
                return std::tie(a.squaredDistance, a.corner) < std::tie(b.squaredDistance, b.corner);
            });
            for (const Member& member : members) {
                add(member.vertex);
            }
        }
        // The slot written (next) is never above t, so nothing still to be read is overwritten.
        mesh.positions[next] = position.Mean(count);
        if (hasNormals) {
            // The plain mean, not made unit again: its length tells how well the members agreed,
            // and opposite normals cancel to zero.
            mesh.normals[next] = normal.Mean(count);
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

// Calls use(i) on every corner's vertex index, triangles first, then quads.
template <typename Use>
void ForEachCorner(AnyMesh& mesh, Use use) {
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
}

bool IsFinite(const AnyMesh::Vector3& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// Gives each corner of a vertex that no weld joins even to itself a vertex of its own: one with a
// coordinate, normal or colour that is not a finite number, or every vertex when the radius
// squares to nothing in single precision. Each such corner is a weld of its own, as it would be
// with a vertex of its own for every corner.
void SplitLoners(AnyMesh& mesh, double tolerance) {
    const KDTree::RadiusResult reach(tolerance);
    const bool everyone = !(reach.squaredRadius > 0);
    const bool hasNormals = mesh.HasNormals();
    const bool hasColors = mesh.HasColors();
    const bool hasUVs = mesh.HasUVs();
    const auto n = mesh.positions.size();
    std::vector<bool> used(n, false);
    ForEachCorner(mesh, [&](std::uint32_t& i) {
        const bool loner = everyone || !IsFinite(mesh.positions[i]) || (hasNormals && !IsFinite(mesh.normals[i])) ||
                           (hasColors && !IsFinite(mesh.colors[i]));
        if (!loner || !used[i]) {
            used[i] = true;
            return;
        }
        if (mesh.positions.size() == notAssigned) {
            KOR_THROW("Cannot weld the corners of the mesh: they take more vertices than a mesh holds.");
        }
        mesh.positions.push_back(mesh.positions[i]);
        if (hasNormals) {
            mesh.normals.push_back(mesh.normals[i]);
        }
        if (hasColors) {
            mesh.colors.push_back(mesh.colors[i]);
        }
        if (hasUVs) {
            mesh.uvs.push_back(mesh.uvs[i]);
        }
        i = static_cast<std::uint32_t>(mesh.positions.size() - 1);
    });
}

// Numbers the vertices in the order the faces' corners first use them (triangles, then quads)
// and drops the vertices no face uses; returns the corners of each vertex.
CornerLists OrderByFirstUse(AnyMesh& mesh) {
    const std::uint64_t cornerCount = 3 * std::uint64_t{mesh.TriangleCount()} + 4 * std::uint64_t{mesh.QuadCount()};
    if (cornerCount >= notAssigned) {
        KOR_THROW("Cannot weld the corners of the mesh: they take more vertices than a mesh holds.");
    }
    std::vector<std::uint32_t> newIndex(mesh.positions.size(), notAssigned);
    std::vector<std::uint32_t> order;
    CornerLists lists;
    // Counts of the corners of each vertex first, then where its corners start.
    auto& start = lists.start;
    ForEachCorner(mesh, [&](std::uint32_t& i) {
        if (newIndex[i] == notAssigned) {
            newIndex[i] = static_cast<std::uint32_t>(order.size());
            order.push_back(i);
            start.push_back(0);
        }
        i = newIndex[i];
        ++start[i];
    });
    newIndex = {};
    Reorder(mesh.positions, order);
    Reorder(mesh.normals, order);
    Reorder(mesh.colors, order);
    Reorder(mesh.uvs, order);
    order = {};
    std::uint32_t total = 0;
    for (auto& entry : start) {
        total += std::exchange(entry, total);
    }
    start.push_back(total);
    lists.corners.resize(total);
    std::uint32_t corner = 0;
    ForEachCorner(mesh, [&](std::uint32_t& i) { lists.corners[start[i]++] = corner++; });
    // Each start moved on to the next vertex's.
    std::copy_backward(start.begin(), start.end() - 1, start.end());
    start[0] = 0;
    return lists;
}

// Welds with the sharing rules; with corner lists, as if each corner had a vertex of its own, of
// `vertices` in all. Returns the number of vertices removed from those.
std::size_t Share(AnyMesh& mesh, double tolerance, const CornerLists* lists, std::size_t vertices) {
    TimedLog log;
    const bool hadUVs = mesh.HasUVs();
    const bool hadFaceNormals = mesh.HasFaceNormals();
    const auto [table, next] = Cluster(mesh, {tolerance, true, false}, lists);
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
    SplitLoners(mesh, tolerance);
    const CornerLists lists = OrderByFirstUse(mesh);
    if (!(tolerance > 0)) {
        return 0;
    }
    return Share(mesh, tolerance, &lists, lists.corners.size());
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
