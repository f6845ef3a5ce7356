/*
 * Evens out a mesh's vertices by averaging neighbours over a number of rounds while holding them
 * to an input surface reached through a BVH. Boundary vertices stay put, crease vertices are drawn
 * to the input's sharp edges or corners, and the others slide along their tangent plane before
 * going back to the closest input point. Neighbour lists, fixed flags and the sharp edges are
 * built once, since only positions change between rounds. A separate entry point does the
 * projection alone, for the tail of a point list.
 */
#include "SurfaceSmoothing.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "Refine.h"
#include "Triangles.h"

namespace InstantMeshes {
namespace {

// Input edges whose faces meet at more than about 25 degrees are the sharp edges a crease vertex
// is put onto.
constexpr float kSharpCosine = 0.9f;
// Input vertices searched around a crease vertex for sharp edges.
constexpr int kSharpCandidates = 16;

// A vertex's neighbours as offsets into one list.
struct Adjacency {
    std::vector<std::uint32_t> offsets, list;

    // Sorts and deduplicates the caller's pairs in place, then counts them into offsets. With 3
    // vertices, (0,2), (0,1), (2,0), (0,2) become (0,1), (0,2), (2,0), giving offsets 0, 2, 2, 3
    // and list 1, 2, 0. Both ends must be below the vertex count.
    template <typename Pairs>
    void build(std::size_t vertices, Pairs& pairs) {
        std::sort(pairs.begin(), pairs.end());
        pairs.erase(std::unique(pairs.begin(), pairs.end()), pairs.end());
        offsets.assign(vertices + 1, 0);
        for (const auto& [a, b] : pairs) {
            ++offsets[a + 1];
        }
        for (std::size_t v = 0; v < vertices; ++v) {
            offsets[v + 1] += offsets[v];
        }
        list.resize(pairs.size());
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            list[i] = pairs[i].second;
        }
    }
};

// The sharp edges of the input, listed at both of their ends.
class SharpEdges {
public:
    explicit SharpEdges(const BVH& bvh) : mBvh(bvh), mV(*bvh.V()) {
        const MatrixXu& F = *bvh.F();
        std::vector<Triangle> triangles(static_cast<std::size_t>(F.cols()));
        for (Eigen::Index f = 0; f < F.cols(); ++f) {
            triangles[static_cast<std::size_t>(f)] = {F(0, f), F(1, f), F(2, f)};
        }
        std::vector<Eigen::Vector3f> corners(static_cast<std::size_t>(mV.cols()));
        for (Eigen::Index v = 0; v < mV.cols(); ++v) {
            corners[static_cast<std::size_t>(v)] = mV.col(v).head<3>();
        }
        const EdgeFaces users(triangles);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
        for (std::size_t e = 0; e < users.size(); ++e) {
            const EdgeFaces::Faces faces = users.faces(e);
            if (faces.size() == 2 &&
                triangle_normal(corners, triangles[faces[0]]).dot(triangle_normal(corners, triangles[faces[1]])) <
                    kSharpCosine) {
                const auto a = static_cast<std::uint32_t>(users.key(e) >> 32),
                           b = static_cast<std::uint32_t>(users.key(e));
                pairs.emplace_back(a, b);
                pairs.emplace_back(b, a);
            }
        }
        mEdges.build(corners.size(), pairs);
    }

    // The nearest input vertex near p where 3 or more sharp edges meet; without one, as nearest.
    Eigen::Vector3f nearestCorner(const Eigen::Vector3f& p) const {
        for (const std::uint32_t a : mBvh.findKNearest(p, kSharpCandidates)) {
            // Each sharp edge is listed once at either end, so the length of a vertex's run is the
            // number of sharp edges meeting there.
            if (mEdges.offsets[a + 1] - mEdges.offsets[a] >= 3) {
                return mV.col(a).head<3>();
            }
        }
        return nearest(p);
    }

    // The nearest point of the sharp edges near p; without any, the closest point of the input.
    Eigen::Vector3f nearest(const Eigen::Vector3f& p) const {
        // The closest surface point is only a fallback: with best at infinity, the first sharp
        // edge found replaces it, even when it lies farther away.
        float best = std::numeric_limits<float>::infinity();
        Eigen::Vector3f result = mBvh.closestPoint(p);
        for (const std::uint32_t a : mBvh.findKNearest(p, kSharpCandidates)) {
            const Eigen::Vector3f s = mV.col(a).head<3>();
            for (std::uint32_t i = mEdges.offsets[a]; i < mEdges.offsets[a + 1]; ++i) {
                const Eigen::Vector3f e = mV.col(mEdges.list[i]).head<3>();
                const float length = (e - s).squaredNorm();
                // Clamping keeps q between the ends: for s = (0,0,0), e = (2,0,0), p = (3,1,0), 6
                // / 4 = 1.5 becomes 1 and q is e. An edge of zero length takes t = 0 instead of
                // dividing by zero.
                const float t = length > 0.0f ? std::clamp((p - s).dot(e - s) / length, 0.0f, 1.0f) : 0.0f;
                const Eigen::Vector3f q = s + t * (e - s);
                if ((q - p).squaredNorm() < best) {
                    best = (q - p).squaredNorm();
                    result = q;
                }
            }
        }
        return result;
    }

private:
    const BVH& mBvh;
    const MatrixXf& mV;
    Adjacency mEdges;
};

// Must hold before a SharpEdges is built, as its constructor dereferences F and V unchecked.
bool HasTriangles(const BVH& bvh) {
    return bvh.hasNodes() && bvh.F() != nullptr && bvh.F()->cols() > 0 && bvh.V() != nullptr;
}

} // namespace

// Points before `first` are left alone; without input triangles nothing moves.
void project_onto_input(std::vector<Eigen::Vector3f>& points, std::size_t first, const BVH& bvh) {
    if (HasTriangles(bvh)) {
        for (std::size_t v = first; v < points.size(); ++v) {
            points[v] = bvh.closestPoint(points[v]);
        }
    }
}

void smooth_on_surface(std::vector<Eigen::Vector3f>& points, const std::vector<Triangle>& faces,
                       const std::set<std::uint32_t>& creases, const BVH& bvh, int rounds) {
    if (rounds <= 0 || !HasTriangles(bvh)) {
        return;
    }
    const std::size_t n = points.size();
    std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs;
    std::vector<std::uint64_t> edges;
    for (const auto& face : faces) {
        for (std::size_t k = 0; k < face.size(); ++k) {
            const std::uint32_t a = face[k], b = face[(k + 1) % face.size()];
            pairs.emplace_back(a, b);
            pairs.emplace_back(b, a);
            // Kept with repeats, unlike the neighbour pairs, because the number of equal keys
            // tells how many faces use the edge.
            edges.push_back(edge_key(a, b));
        }
    }
    Adjacency neighbours;
    neighbours.build(n, pairs);
    // An edge of one face is on the boundary, and its ends stay.
    std::sort(edges.begin(), edges.end());
    std::vector<bool> fixed(n, false), crease(n, false);
    for (std::size_t i = 0; i < edges.size();) {
        std::size_t j = i;
        while (j < edges.size() && edges[j] == edges[i]) {
            ++j;
        }
        if (j - i == 1) {
            fixed[edges[i] >> 32] = fixed[static_cast<std::uint32_t>(edges[i])] = true;
        }
        i = j;
    }
    for (const std::uint32_t c : creases) {
        if (c < n) {
            crease[c] = true;
        }
    }
    const SharpEdges sharp(bvh);
    std::vector<Eigen::Vector3f> normals(n), next(n);
    for (int round = 0; round < rounds; ++round) {
        std::fill(normals.begin(), normals.end(), Eigen::Vector3f::Zero());
        for (const auto& face : faces) {
            // Left unnormalised, so its length is twice the face's area and larger faces weigh
            // more in the vertex normal.
            const Eigen::Vector3f normal = (points[face[1]] - points[face[0]]).cross(points[face[2]] - points[face[0]]);
            for (const std::uint32_t v : face) {
                normals[v] += normal;
            }
        }
        for (std::size_t v = 0; v < n; ++v) {
            // Results go to `next` while `points` is only read, so the order of vertices does not
            // matter. Copying first lets every skipped vertex keep its place after the swap.
            next[v] = points[v];
            const std::uint32_t first = neighbours.offsets[v], last = neighbours.offsets[v + 1];
            if (fixed[v] || first == last) {
                continue;
            }
            Eigen::Vector3f sum = Eigen::Vector3f::Zero();
            int count = 0;
            for (std::uint32_t i = first; i < last; ++i) {
                const std::uint32_t w = neighbours.list[i];
                // A crease vertex averages crease neighbours only, or the surface beside it would
                // pull it off the line. Any other vertex takes them all, so its count is above
                // zero when divided by below.
                if (!crease[v] || crease[w]) {
                    sum += points[w];
                    ++count;
                }
            }
            if (crease[v]) {
                // Two crease neighbours mean a point along a line, which moves to their midpoint
                // and then onto a sharp edge. More mean a junction, which seeks an input corner;
                // with fewer there is no midpoint, so the vertex is only put onto the nearest
                // sharp edge.
                next[v] = count == 2  ? sharp.nearest(sum / 2.0f)
                          : count > 2 ? sharp.nearestCorner(points[v])
                                      : sharp.nearest(points[v]);
            } else if (normals[v].squaredNorm() > 0.0f) {
                const Eigen::Vector3f normal = normals[v].normalized();
                const Eigen::Vector3f step = sum / static_cast<float>(count) - points[v];
                // Removing the part along the normal keeps smoothing from flattening the shape:
                // with normal (0,0,1), a step of (1,0,2) becomes (1,0,0).
                next[v] = bvh.closestPoint(points[v] + step - normal * normal.dot(step));
            }
        }
        points.swap(next);
    }
}

} // namespace InstantMeshes
