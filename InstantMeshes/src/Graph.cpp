#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <numeric>
#include <stdexcept>

#include <open3d/geometry/PointCloud.h>
#include <open3d/geometry/TriangleMesh.h>

#include "Buckets.h"
#include "Buffer.h"
#include "Field.h"
#include "InstantMeshes/Extraction.h"
#include "Parallel.h"
#include "Progress.h"

namespace InstantMeshes {
namespace {

using Triangle = std::array<std::uint32_t, 3>;

// Ball pivoting over the oriented points, with radii from their spacing; the points stay the
// vertices, in their order.
MatrixXu SurfaceOfCloud(const MatrixXf& V, const MatrixXf& N, const AdjacencyMatrix& adjacency) {
    double sum = 0.0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < adjacency.size(); ++i) {
        for (const Link& link : adjacency[i]) {
            sum += (V.col(link.id) - V.col(static_cast<Eigen::Index>(i))).norm();
            ++count;
        }
    }
    if (count == 0) {
        return MatrixXu(3, 0);
    }
    const double spacing = sum / static_cast<double>(count);
    open3d::geometry::PointCloud cloud;
    cloud.points_.resize(static_cast<std::size_t>(V.cols()));
    cloud.normals_.resize(static_cast<std::size_t>(V.cols()));
    for (Eigen::Index v = 0; v < V.cols(); ++v) {
        cloud.points_[static_cast<std::size_t>(v)] = V.col(v).head<3>().cast<double>();
        cloud.normals_[static_cast<std::size_t>(v)] = N.col(v).head<3>().cast<double>();
    }
    const auto mesh = open3d::geometry::TriangleMesh::CreateFromPointCloudBallPivoting(
        cloud, {0.75 * spacing, 1.5 * spacing, 3.0 * spacing});
    if (mesh->vertices_.size() != cloud.points_.size()) {
        throw std::runtime_error("Ball pivoting changed the points of the cloud.");
    }
    MatrixXu F(3, static_cast<Eigen::Index>(mesh->triangles_.size()));
    for (std::size_t f = 0; f < mesh->triangles_.size(); ++f) {
        F.col(static_cast<Eigen::Index>(f)) = mesh->triangles_[f].cast<std::uint32_t>();
    }
    return F;
}

// Classes of vertices, each led by its smallest vertex: a join hangs the larger root under the
// smaller one, so roots only ever go down and the classes and their roots come out the same
// whatever order the joins come in. Joins may run on several threads at once.
class UnionFind {
public:
    explicit UnionFind(std::size_t size) : mParent(size) {
        ParallelFor(size, [&](std::size_t v) { mParent[v] = static_cast<std::uint32_t>(v); });
    }

    std::uint32_t root(std::uint32_t v) const {
        std::uint32_t parent = Load(v);
        while (parent != v) {
            v = parent;
            parent = Load(v);
        }
        return v;
    }

    void join(std::uint32_t a, std::uint32_t b) {
        while (true) {
            a = root(a);
            b = root(b);
            if (a == b) {
                return;
            }
            if (a < b) {
                std::swap(a, b);
            }
            // a is still a root unless another join hung it meanwhile: then look again.
            std::uint32_t expected = a;
            if (__atomic_compare_exchange_n(&mParent[a], &expected, b, false, __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
                return;
            }
        }
    }

private:
    std::uint32_t Load(std::uint32_t v) const { return __atomic_load_n(&mParent[v], __ATOMIC_RELAXED); }

    Buffer<std::uint32_t> mParent;
};

// Vertices closer than this share of the edge length after the collapse stand for one lattice
// point the field did not quite agree on.
constexpr float kSnapShare = 0.3f;

// Whether the position field puts the ends of an edge on the same lattice point: j's lattice point,
// moved onto i's lattice where the two lattices meet, lies within half a step of i's.
bool SameLatticePoint(const MultiResolutionHierarchy& h, std::uint32_t i, std::uint32_t j, float scale, int posy) {
    const Lattice li(h.O().col(i), h.Q().col(i), h.N().col(i), scale, posy);
    const Lattice lj(h.O().col(j), h.Q().col(j), h.N().col(j), scale, posy);
    const LatticeMatch match = MatchPositions(li, h.V().col(i), lj, h.V().col(j));
    const Eigen::Vector2f c = li.coordinates(h.O().col(j) + (match.a - match.b));
    return std::abs(c.x()) < 0.5f && std::abs(c.y()) < 0.5f;
}

struct Collapse {
    // Per input vertex its output vertex.
    Buffer<std::uint32_t> vertexOf;
    MatrixXf O, N;
};

// The output vertices: classes of input vertices, at their lattice points averaged by area, in the
// order of their smallest input vertex. Each class sums its members in their order, so the sums do
// not depend on the threads.
Collapse Gather(const MultiResolutionHierarchy& h, const UnionFind& classes) {
    const auto n = static_cast<std::uint32_t>(h.V().cols());
    Collapse c;
    c.vertexOf.resize(n);
    Buffer<std::uint32_t> roots(n);
    ParallelFor(n, [&](std::uint32_t v) { roots[v] = classes.root(v); });
    std::size_t count = 0;
    parallel_select(
        n, [&](std::size_t v) { return roots[v] == v; },
        [&](std::size_t v, std::size_t rank) { c.vertexOf[v] = static_cast<std::uint32_t>(rank); },
        [&](std::size_t total) { count = total; });
    ParallelFor(n, [&](std::uint32_t v) { c.vertexOf[v] = c.vertexOf[roots[v]]; });
    Buffer<std::uint32_t> starts, members;
    parallel_buckets(
        n, count, [&](std::size_t v) { return std::size_t{c.vertexOf[v]}; },
        [](std::size_t v) { return static_cast<std::uint32_t>(v); }, starts, members);
    resize_fresh(c.O, 3, static_cast<Eigen::Index>(count));
    resize_fresh(c.N, 3, static_cast<Eigen::Index>(count));
    const VectorXf& A = h.A();
    ParallelFor(count, [&](std::size_t o) {
        std::sort(members.begin() + starts[o], members.begin() + starts[o + 1]);
        Eigen::Vector3f position = Eigen::Vector3f::Zero(), normal = Eigen::Vector3f::Zero();
        float weights = 0.0f;
        for (std::uint32_t i = starts[o]; i < starts[o + 1]; ++i) {
            const std::uint32_t v = members[i];
            const float w = A.size() == static_cast<Eigen::Index>(n) && A[v] > 0.0f ? A[v] : 1.0f;
            position += w * h.O().col(v);
            normal += w * h.N().col(v);
            weights += w;
        }
        const auto column = static_cast<Eigen::Index>(o);
        c.O.col(column) = position / weights;
        const float norm = normal.norm();
        c.N.col(column) = norm > 0.0f ? Eigen::Vector3f(normal / norm) : normal;
    });
    return c;
}

} // namespace

void extract_graph(const MultiResolutionHierarchy& hierarchy, bool, int, int posy,
                   std::vector<std::vector<TaggedLink>>& graph, MatrixXf& O, MatrixXf& N,
                   const std::set<std::uint32_t>& creaseIn, std::set<std::uint32_t>& creaseOut, bool, bool, bool, bool,
                   const ProgressCallback& progress) {
    report(progress, "Extracting graph", 0.0f);
    const MultiResolutionHierarchy& h = hierarchy;
    const bool meshFaces = h.F().rows() == 3 && h.F().cols() > 0;
    const MatrixXu cloudFaces = meshFaces ? MatrixXu(3, 0) : SurfaceOfCloud(h.V(), h.N(), h.adj());
    const MatrixXu& F = meshFaces ? h.F() : cloudFaces;
    check_indices(F, h.V().cols());
    const float scale = h.scale() > 0.0f ? h.scale() : 1.0f;
    const auto n = static_cast<std::uint32_t>(h.V().cols());
    // Every input edge whose ends the position field puts on one lattice point collapses; the
    // comparisons are independent, the joins run in edge order.
    const auto edges = static_cast<std::int64_t>(3 * F.cols());
    std::vector<std::uint8_t> same(static_cast<std::size_t>(edges), 0);
    const bool fields = h.O().cols() == h.V().cols() && h.Q().cols() == h.V().cols();
    if (fields) {
        ParallelFor(
            edges,
            [&](std::int64_t e) {
                const std::uint32_t i = F(e % 3, e / 3), j = F((e + 1) % 3, e / 3);
                same[e] = i < j && SameLatticePoint(h, i, j, scale, posy);
            },
            std::int64_t{1024});
    }
    UnionFind classes(n);
    ParallelFor(
        edges,
        [&](std::int64_t e) {
            if (same[e]) {
                classes.join(F(e % 3, e / 3), F((e + 1) % 3, e / 3));
            }
        },
        std::int64_t{4096});
    Collapse collapse = Gather(h, classes);
    // Neighbouring output vertices that ended up almost on one point are one lattice point; the
    // distances are independent, the joins again run in edge order.
    ParallelFor(
        edges,
        [&](std::int64_t e) {
            const std::uint32_t a = collapse.vertexOf[F(e % 3, e / 3)];
            const std::uint32_t b = collapse.vertexOf[F((e + 1) % 3, e / 3)];
            same[e] = a != b && (collapse.O.col(a) - collapse.O.col(b)).norm() < kSnapShare * scale;
        },
        std::int64_t{1024});
    std::atomic<bool> snapped{false};
    ParallelFor(
        edges,
        [&](std::int64_t e) {
            if (same[e]) {
                classes.join(F(e % 3, e / 3), F((e + 1) % 3, e / 3));
                snapped.store(true, std::memory_order_relaxed);
            }
        },
        std::int64_t{4096});
    if (snapped) {
        collapse = Gather(h, classes);
    }
    O = std::move(collapse.O);
    N = std::move(collapse.N);
    const auto vertices = static_cast<std::size_t>(O.cols());
    // The input faces over the output vertices: those left with three corners are the new
    // surface, each listed at its smallest corner in the input's order, rotated so that the
    // winding stays. Each vertex fills its own list, in parallel.
    const auto corners = [&](std::size_t f) {
        const auto column = static_cast<Eigen::Index>(f);
        return Triangle{collapse.vertexOf[F(0, column)], collapse.vertexOf[F(1, column)],
                        collapse.vertexOf[F(2, column)]};
    };
    Buffer<std::uint32_t> starts, listed;
    parallel_buckets(
        static_cast<std::size_t>(F.cols()), vertices,
        [&](std::size_t f) {
            const Triangle t = corners(f);
            return t[0] == t[1] || t[1] == t[2] || t[2] == t[0] ? vertices : std::size_t{std::min({t[0], t[1], t[2]})};
        },
        [](std::size_t f) { return static_cast<std::uint32_t>(f); }, starts, listed);
    const bool directions = h.Q().cols() == h.V().cols();
    // The triangles as listed, vertex by vertex: the order a walk over the graph meets them in.
    Buffer<Triangle> walk(listed.size());
    graph.assign(vertices, {});
    ParallelFor(
        vertices,
        [&](std::size_t v) {
            std::sort(listed.begin() + starts[v], listed.begin() + starts[v + 1]);
            graph[v].reserve(starts[v + 1] - starts[v] + (directions ? 1 : 0));
            for (std::uint32_t i = starts[v]; i < starts[v + 1]; ++i) {
                const Triangle t = corners(listed[i]);
                const int first = static_cast<int>(std::min_element(t.begin(), t.end()) - t.begin());
                walk[i] = {t[first], t[(first + 1) % 3], t[(first + 2) % 3]};
                graph[v].push_back({walk[i][1], walk[i][2]});
            }
        },
        std::size_t{1024});
    // Each output vertex points along the orientation of its first input vertex, towards the
    // neighbour closest to that direction.
    if (directions) {
        std::vector<std::uint32_t> firstInput(vertices, INVALID);
        for (std::uint32_t v = n; v-- > 0;) {
            firstInput[collapse.vertexOf[v]] = v;
        }
        // Every vertex weighs its neighbours in the order a walk over the triangles meets them,
        // both ways along each side, and keeps the first best.
        Buffer<std::uint32_t> cornerStarts, cornersAt;
        parallel_buckets(
            3 * walk.size(), vertices, [&](std::size_t c) { return std::size_t{walk[c / 3][c % 3]}; },
            [](std::size_t c) { return static_cast<std::uint32_t>(c); }, cornerStarts, cornersAt);
        ParallelFor(
            vertices,
            [&](std::size_t v) {
                std::sort(cornersAt.begin() + cornerStarts[v], cornersAt.begin() + cornerStarts[v + 1]);
                float best = -1.0f;
                std::uint32_t target = INVALID;
                const auto consider = [&](std::uint32_t w) {
                    const Eigen::Vector3f d = O.col(w) - O.col(static_cast<Eigen::Index>(v));
                    const float norm = d.norm();
                    const float alignment = norm > 0.0f ? std::abs(d.dot(h.Q().col(firstInput[v]))) / norm : -1.0f;
                    if (alignment > best) {
                        best = alignment;
                        target = w;
                    }
                };
                for (std::uint32_t i = cornerStarts[v]; i < cornerStarts[v + 1]; ++i) {
                    // Side k of a triangle is weighed from its start, then from its end: corner 0
                    // meets its neighbours 1 then 2, corner 1 meets 0 then 2, corner 2 meets 1 then 0.
                    const Triangle& t = walk[cornersAt[i] / 3];
                    switch (cornersAt[i] % 3) {
                    case 0:
                        consider(t[1]);
                        consider(t[2]);
                        break;
                    case 1:
                        consider(t[0]);
                        consider(t[2]);
                        break;
                    default:
                        consider(t[1]);
                        consider(t[0]);
                        break;
                    }
                }
                if (target != INVALID) {
                    graph[v].push_back({target, TaggedLink::DIRECTION_LINK});
                }
            },
            std::size_t{1024});
    }
    creaseOut.clear();
    for (const std::uint32_t c : creaseIn) {
        if (c < n) {
            creaseOut.insert(collapse.vertexOf[c]);
        }
    }
    report(progress, "Extracting graph", 1.0f);
}

} // namespace InstantMeshes
