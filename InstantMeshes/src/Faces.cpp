#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <numeric>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "EdgeGroups.h"
#include "HoleFilling.h"
#include "InstantMeshes/Extraction.h"
#include "Progress.h"
#include "Refine.h"
#include "ShortEdges.h"
#include "SurfaceSmoothing.h"

namespace InstantMeshes {
namespace {

using Quad = std::array<std::uint32_t, 4>;

// A fold that its closing makes again is taken out with a ring of faces around it from the third
// round on, two rings from the fifth.
constexpr int kFoldRounds = 6;
constexpr int kRelaxRounds = 2;
// Edges shorter than this share of the lattice's edge join two vertices that stand for one lattice
// point, as the graph's snapping would have joined them.
constexpr float kShortEdgeShare = 0.3f;

struct Surface {
    std::vector<Eigen::Vector3f> points;
    std::vector<Triangle> triangles;
    // Per vertex the unit direction its orientation field points along (zero when none).
    std::vector<Eigen::Vector3f> directions;
    // The edges of the surface's own boundary, as its faces run them.
    std::unordered_set<std::uint64_t> boundary;
};

std::array<std::uint32_t, 3> FaceKey(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
    std::array<std::uint32_t, 3> key{a, b, c};
    std::sort(key.begin(), key.end());
    return key;
}

Surface DecodeGraph(const std::vector<std::vector<TaggedLink>>& graph, const MatrixXf& O) {
    const std::size_t n = graph.size();
    if (static_cast<Eigen::Index>(n) != O.cols()) {
        throw std::invalid_argument("The graph and the positions differ in size.");
    }
    // Each step below works on one vertex's links or one triangle and writes only its own items:
    // in parallel, with the results in the graph's order.
    std::atomic<bool> dangling{false};
    Buffer<std::uint32_t> firstTriangle(n + 1);
    ParallelFor(n, [&](std::size_t v) {
        std::uint32_t count = 0;
        for (const TaggedLink& link : graph[v]) {
            if (link.id >= n || (link.flag != TaggedLink::DIRECTION_LINK && link.flag >= n)) {
                dangling.store(true, std::memory_order_relaxed);
            }
            count += link.flag != TaggedLink::DIRECTION_LINK;
        }
        firstTriangle[v] = count;
    });
    if (dangling.load()) {
        throw std::invalid_argument("The graph links to a vertex that does not exist.");
    }
    firstTriangle[n] = 0;
    Buffer<Triangle> all(exclusive_scan(firstTriangle));
    Surface surface;
    surface.points.resize(n);
    surface.directions.resize(n);
    ParallelFor(n, [&](std::size_t v) { surface.points[v] = O.col(static_cast<Eigen::Index>(v)).head<3>(); });
    ParallelFor(n, [&](std::size_t v) {
        Eigen::Vector3f direction = Eigen::Vector3f::Zero();
        std::uint32_t next = firstTriangle[v];
        for (const TaggedLink& link : graph[v]) {
            if (link.flag == TaggedLink::DIRECTION_LINK) {
                const Eigen::Vector3f d = surface.points[link.id] - surface.points[v];
                direction = d.norm() > 0.0f ? Eigen::Vector3f(d.normalized()) : Eigen::Vector3f::Zero();
            } else {
                all[next++] = Triangle{static_cast<std::uint32_t>(v), link.id, link.flag};
            }
        }
        surface.directions[v] = direction;
    });
    // A triangle without area (a repeated corner, or corners on one line) has no surface and no
    // direction; the gap it leaves is closed like any other. The others are grouped under their
    // corners in ascending order, by their smallest corner, each group in the graph's order.
    Buffer<std::uint8_t> hasArea(all.size());
    ParallelFor(all.size(),
                [&](std::size_t i) { hasArea[i] = triangle_normal(surface.points, all[i]).squaredNorm() > 0.0f; });
    struct Listed {
        std::array<std::uint32_t, 3> key;
        std::uint32_t index;

        bool operator<(const Listed& other) const { return key != other.key ? key < other.key : index < other.index; }
    };
    Buffer<std::uint32_t> starts;
    Buffer<Listed> listed;
    parallel_buckets(
        all.size(), n,
        [&](std::size_t i) {
            return hasArea[i] ? std::min({all[i][0], all[i][1], all[i][2]}) : n;
        },
        [&](std::size_t i) {
            return Listed{FaceKey(all[i][0], all[i][1], all[i][2]), static_cast<std::uint32_t>(i)};
        },
        starts, listed);
    // Collapsed faces cancel in pairs of opposite windings (a fold of no thickness); what is left
    // of a face counts once, first listed, in the winding that outnumbers the other. The graph
    // lists a triangle from its smallest corner, so the winding shows in whether the middle corner
    // comes next.
    enum Fate : std::uint8_t { Dropped, Kept, Turned };
    Buffer<std::uint8_t> fate(all.size(), Dropped);
    ParallelFor(
        n,
        [&](std::size_t v) {
            const auto first = listed.begin() + starts[v], last = listed.begin() + starts[v + 1];
            std::sort(first, last);
            for (auto i = first; i != last;) {
                auto j = i;
                int forward = 0, backward = 0;
                for (; j != last && j->key == i->key; ++j) {
                    ++(all[j->index][1] < all[j->index][2] ? forward : backward);
                }
                if (forward != backward) {
                    const Triangle& t = all[i->index];
                    fate[i->index] = (forward > backward) != (t[1] < t[2]) ? Turned : Kept;
                }
                i = j;
            }
        },
        std::size_t{2048});
    parallel_select(
        all.size(), [&](std::size_t i) { return fate[i] != Dropped; },
        [&](std::size_t i, std::size_t rank) {
            Triangle t = all[i];
            if (fate[i] == Turned) {
                std::swap(t[1], t[2]);
            }
            surface.triangles[rank] = t;
        },
        [&](std::size_t count) { surface.triangles.resize(count); });
    // The edges that the faces run more often one way than the other: the image of the input's
    // boundary, which the extraction keeps open.
    const DirectedEdgeFaces runs(all);
    Buffer<std::uint64_t> boundary;
    const auto sideEnd = [&](std::size_t i, std::size_t step) { return all[i / 3][(i % 3 + step) % 3]; };
    parallel_select(
        3 * all.size(),
        [&](std::size_t i) {
            const std::uint32_t a = sideEnd(i, 0), b = sideEnd(i, 1);
            return runs.count(a, b) > runs.count(b, a);
        },
        [&](std::size_t i, std::size_t rank) { boundary[rank] = directed_key(sideEnd(i, 0), sideEnd(i, 1)); },
        [&](std::size_t count) { boundary.resize(count); });
    surface.boundary.insert(boundary.begin(), boundary.end());
    return surface;
}

// Sheets (faces joined across edges with exactly 2 faces) that are open and hang off a larger
// sheet by an edge shared with more than 2 faces: fins and flaps as surface reconstructions leave
// them. Left in, the remeshing would keep both their open and their non-manifold edges; taken out,
// they leave the surface they stand on closed.
void RemoveFins(std::vector<Triangle>& triangles) {
    const EdgeFaces users(triangles);
    std::vector<std::uint32_t> sheet(triangles.size());
    std::iota(sheet.begin(), sheet.end(), 0u);
    const auto root = [&sheet](std::uint32_t f) {
        while (sheet[f] != f) {
            f = sheet[f] = sheet[sheet[f]];
        }
        return f;
    };
    for (std::size_t e = 0; e < users.size(); ++e) {
        const EdgeFaces::Faces faces = users.faces(e);
        if (faces.size() == 2) {
            sheet[root(faces[0])] = root(faces[1]);
        }
    }
    std::vector<std::uint32_t> size(triangles.size(), 0), largestNeighbour(triangles.size(), 0);
    std::vector<bool> open(triangles.size(), false);
    for (std::uint32_t f = 0; f < triangles.size(); ++f) {
        ++size[root(f)];
    }
    for (std::size_t e = 0; e < users.size(); ++e) {
        const EdgeFaces::Faces faces = users.faces(e);
        if (faces.size() == 1) {
            open[root(faces[0])] = true;
        } else if (faces.size() > 2) {
            std::uint32_t largest = 0;
            for (const std::uint32_t f : faces) {
                largest = std::max(largest, size[root(f)]);
            }
            for (const std::uint32_t f : faces) {
                largestNeighbour[root(f)] = std::max(largestNeighbour[root(f)], largest);
            }
        }
    }
    std::size_t kept = 0;
    for (std::uint32_t f = 0; f < triangles.size(); ++f) {
        const std::uint32_t r = root(f);
        if (!(open[r] && size[r] < largestNeighbour[r])) {
            triangles[kept++] = triangles[f];
        }
    }
    triangles.resize(kept);
}

// Greedy pairing of neighbouring triangles into quads, best pairs first: flat, close to a
// rectangle and with edges along the orientation field of the nearest input vertex.
class QuadPairing {
public:
    QuadPairing(const std::vector<Eigen::Vector3f>& points, const std::vector<Triangle>& triangles,
                const std::vector<Eigen::Vector3f>& directions)
        : mPoints(points), mTriangles(triangles), mDirections(directions) {}

    void pair(std::vector<Quad>& quads, std::vector<Triangle>& single) const {
        const EdgeFaces users(mTriangles);
        struct Candidate {
            float score;
            std::uint64_t key;
            std::uint32_t f0, f1;
            Quad quad;
        };
        // Every edge's pair is judged on its own, in parallel; the sort below orders them fully.
        Buffer<Candidate> judged(users.size());
        ParallelFor(users.size(), [&](std::size_t e) {
            const EdgeFaces::Faces faces = users.faces(e);
            Candidate& c = judged[e];
            c.key = users.key(e);
            c.f0 = INVALID;
            if (faces.size() == 2 && join(faces[0], faces[1], c.key, c.quad, c.score)) {
                c.f0 = faces[0];
                c.f1 = faces[1];
            }
        });
        Buffer<Candidate> candidates;
        parallel_select(
            judged.size(), [&](std::size_t e) { return judged[e].f0 != INVALID; },
            [&](std::size_t e, std::size_t rank) { candidates[rank] = judged[e]; },
            [&](std::size_t count) { candidates.resize(count); });
        std::sort(candidates.begin(), candidates.end(), [](const Candidate& x, const Candidate& y) {
            return x.score != y.score ? x.score < y.score : x.key < y.key;
        });
        std::vector<bool> used(mTriangles.size(), false);
        for (const Candidate& c : candidates) {
            if (!used[c.f0] && !used[c.f1]) {
                used[c.f0] = used[c.f1] = true;
                quads.push_back(c.quad);
            }
        }
        for (std::uint32_t f = 0; f < mTriangles.size(); ++f) {
            if (!used[f]) {
                single.push_back(mTriangles[f]);
            }
        }
    }

private:
    bool join(std::uint32_t f0, std::uint32_t f1, std::uint64_t key, Quad& quad, float& score) const {
        const auto u = static_cast<std::uint32_t>(key >> 32), v = static_cast<std::uint32_t>(key);
        const Triangle& t0 = mTriangles[f0];
        const Triangle& t1 = mTriangles[f1];
        // Rotate t0 to (a, b, c) with the shared edge a -> b; t1 must run b -> a -> d.
        int k = 0;
        while (k < 3 && !((t0[k] == u && t0[(k + 1) % 3] == v) || (t0[k] == v && t0[(k + 1) % 3] == u))) {
            ++k;
        }
        if (k == 3) {
            return false;
        }
        const std::uint32_t a = t0[k], b = t0[(k + 1) % 3], c = t0[(k + 2) % 3];
        std::uint32_t d = INVALID;
        for (int j = 0; j < 3; ++j) {
            if (t1[j] == b && t1[(j + 1) % 3] == a) {
                d = t1[(j + 2) % 3];
            }
        }
        if (d == INVALID || d == c) {
            return false;
        }
        const Eigen::Vector3f n0 = triangle_normal(mPoints, t0), n1 = triangle_normal(mPoints, t1);
        if (n0.dot(n1) < 0.866f) {
            return false;
        }
        quad = {a, d, b, c};
        const Eigen::Vector3f n = (n0 + n1).normalized();
        // The field's direction at the first corner that has one.
        Eigen::Vector3f q = Eigen::Vector3f::Zero();
        for (const std::uint32_t corner : quad) {
            if (corner < mDirections.size() && q.squaredNorm() == 0.0f) {
                q = mDirections[corner] - n * n.dot(mDirections[corner]);
            }
        }
        const bool field = q.squaredNorm() > 1e-8f;
        if (field) {
            q.normalize();
        }
        const Eigen::Vector3f p = n.cross(q);
        score = 0.0f;
        for (int i = 0; i < 4; ++i) {
            const Eigen::Vector3f in = (mPoints[quad[(i + 3) % 4]] - mPoints[quad[i]]).normalized();
            const Eigen::Vector3f out = (mPoints[quad[(i + 1) % 4]] - mPoints[quad[i]]).normalized();
            const float cosine = in.dot(out);
            // Corners beyond 160 degrees make a quad that is a triangle in disguise.
            if (cosine < -0.94f || in.cross(out).dot(n) > 0.0f) {
                return false;
            }
            score += std::abs(cosine);
            if (field) {
                score += 1.0f - std::max(std::abs(out.dot(q)), std::abs(out.dot(p)));
            }
        }
        return true;
    }

    const std::vector<Eigen::Vector3f>& mPoints;
    const std::vector<Triangle>& mTriangles;
    const std::vector<Eigen::Vector3f>& mDirections;
};

// Every quad into 4 and every triangle into 3 quads, through edge midpoints and face centres. The
// faces are small against the surface's curvature, so these stay close to it.
void SplitIntoQuads(std::vector<Eigen::Vector3f>& points, std::vector<Quad>& quads,
                    const std::vector<Triangle>& single) {
    std::unordered_map<std::uint64_t, std::uint32_t> midpoints;
    const auto midpoint = [&](std::uint32_t a, std::uint32_t b) {
        const auto [found, inserted] = midpoints.emplace(edge_key(a, b), static_cast<std::uint32_t>(points.size()));
        if (inserted) {
            points.push_back(0.5f * (points[a] + points[b]));
        }
        return found->second;
    };
    const auto centre = [&](auto corners) {
        Eigen::Vector3f sum = Eigen::Vector3f::Zero();
        for (const std::uint32_t v : corners) {
            sum += points[v];
        }
        points.push_back(sum / static_cast<float>(corners.size()));
        return static_cast<std::uint32_t>(points.size() - 1);
    };
    std::vector<Quad> result;
    result.reserve(quads.size() * 4 + single.size() * 3);
    const auto fan = [&](const auto& corners) {
        const std::size_t n = corners.size();
        std::vector<std::uint32_t> mids(n);
        for (std::size_t i = 0; i < n; ++i) {
            mids[i] = midpoint(corners[i], corners[(i + 1) % n]);
        }
        const std::uint32_t middle = centre(corners);
        for (std::size_t i = 0; i < n; ++i) {
            result.push_back({corners[i], mids[i], middle, mids[(i + n - 1) % n]});
        }
    };
    for (const Quad& quad : quads) {
        fan(quad);
    }
    for (const Triangle& t : single) {
        fan(t);
    }
    quads.swap(result);
}

// Jacobi rounds that move every vertex off the boundary and off the creases towards the mean of its
// neighbours, within its tangent plane: the lattice points of a triangle field are averages of
// slightly disagreeing fields, and this evens out their spacing without leaving the surface.
void RelaxTriangles(std::vector<Eigen::Vector3f>& points, const std::vector<Triangle>& triangles,
                    const std::set<std::uint32_t>& creases, int rounds) {
    const std::size_t n = points.size();
    const DirectedEdgeFaces runs(triangles);
    std::vector<bool> fixed(n, false);
    for (const std::uint32_t c : creases) {
        if (c < n) {
            fixed[c] = true;
        }
    }
    for (const Triangle& t : triangles) {
        for (int k = 0; k < 3; ++k) {
            if (!runs.runs(t[(k + 1) % 3], t[k])) {
                fixed[t[k]] = fixed[t[(k + 1) % 3]] = true;
            }
        }
    }
    // Every vertex gathers from its corners in the faces' order, so that its sums add up in the
    // order of one pass over the faces, and the vertices can go in parallel.
    const VertexCorners corners = vertex_corners(triangles.empty() ? nullptr : triangles[0].data(), triangles.size(), n);
    Buffer<Eigen::Vector3f> faceNormals(triangles.size()), next(n);
    for (int round = 0; round < rounds; ++round) {
        ParallelFor(triangles.size(), [&](std::size_t f) {
            const Triangle& t = triangles[f];
            faceNormals[f] = (points[t[1]] - points[t[0]]).cross(points[t[2]] - points[t[0]]);
        });
        ParallelFor(n, [&](std::size_t v) {
            next[v] = points[v];
            if (fixed[v]) {
                return;
            }
            Eigen::Vector3f normal = Eigen::Vector3f::Zero(), sum = Eigen::Vector3f::Zero();
            int count = 0;
            for (std::uint32_t i = corners.offsets[v]; i < corners.offsets[v + 1]; ++i) {
                const std::uint32_t corner = corners.corners[i];
                const Triangle& t = triangles[corner / 3];
                const std::uint32_t k = corner % 3;
                // Each edge is seen from both of its faces, so every neighbour counts twice.
                normal += faceNormals[corner / 3];
                sum += points[t[(k + 1) % 3]] + points[t[(k + 2) % 3]];
                count += 2;
            }
            if (count == 0 || !(normal.squaredNorm() > 0.0f)) {
                return;
            }
            const Eigen::Vector3f unit = normal.normalized();
            const Eigen::Vector3f step = sum / static_cast<float>(count) - points[v];
            next[v] = points[v] + step - unit * unit.dot(step);
        });
        ParallelFor(n, [&](std::size_t v) { points[v] = next[v]; });
    }
}

// Drops vertices no face uses and renumbers the faces.
template <typename Face>
void Compact(std::vector<Eigen::Vector3f>& points, std::vector<Face>& faces) {
    std::vector<std::uint32_t> remap(points.size(), INVALID);
    std::vector<Eigen::Vector3f> kept;
    for (Face& face : faces) {
        for (std::uint32_t& v : face) {
            if (remap[v] == INVALID) {
                remap[v] = static_cast<std::uint32_t>(kept.size());
                kept.push_back(points[v]);
            }
            v = remap[v];
        }
    }
    points.swap(kept);
}

void WriteResult(const std::vector<Eigen::Vector3f>& points, const std::vector<std::vector<std::uint32_t>>& faces,
                 int rows, MatrixXf& O, MatrixXf& N, MatrixXf& Nf, MatrixXu& F) {
    O.resize(3, static_cast<Eigen::Index>(points.size()));
    N.setZero(3, static_cast<Eigen::Index>(points.size()));
    F.resize(rows, static_cast<Eigen::Index>(faces.size()));
    Nf.setZero(3, static_cast<Eigen::Index>(faces.size()));
    for (std::size_t v = 0; v < points.size(); ++v) {
        O.col(static_cast<Eigen::Index>(v)) = points[v];
    }
    for (std::size_t f = 0; f < faces.size(); ++f) {
        const auto& face = faces[f];
        const auto column = static_cast<Eigen::Index>(f);
        Eigen::Vector3f n = Eigen::Vector3f::Zero();
        for (std::size_t k = 1; k + 1 < face.size(); ++k) {
            n += (points[face[k]] - points[face[0]]).cross(points[face[k + 1]] - points[face[0]]);
        }
        for (int r = 0; r < rows; ++r) {
            F(r, column) = face[std::min<std::size_t>(static_cast<std::size_t>(r), face.size() - 1)];
        }
        for (const std::uint32_t v : face) {
            N.col(v) += n;
        }
        if (n.norm() > 0.0f) {
            Nf.col(column) = n.normalized();
        }
    }
    for (Eigen::Index v = 0; v < N.cols(); ++v) {
        if (N.col(v).norm() > 0.0f) {
            N.col(v).normalize();
        }
    }
}

} // namespace

void extract_faces(const std::vector<std::vector<TaggedLink>>& graph, MatrixXf& O, MatrixXf& N, MatrixXf& Nf,
                   MatrixXu& F, int posy, float scale, const std::set<std::uint32_t>& creases, bool fillHoles,
                   bool pureQuad, const BVH& bvh, int smoothIterations, const ProgressCallback& progress) {
    report(progress, "Extracting faces", 0.0f);
    if (!(scale > 0.0f) || !std::isfinite(scale)) {
        throw std::invalid_argument("Face extraction needs a positive, finite edge length.");
    }
    if (posy != 3 && posy != 4) {
        throw std::invalid_argument("Face extraction supports position symmetry 3 and 4 only.");
    }
    Surface surface = DecodeGraph(graph, O);
    RemoveFins(surface.triangles);
    // Where the collapse left more than two faces on an edge the faces are taken out, and every gap
    // that is not the input's own boundary is closed.
    remove_non_manifold_faces(surface.triangles);
    if (fillHoles) {
        fill_holes(surface.points, surface.triangles, surface.boundary);
        // A fold is taken out and its gap closed afresh; closing can fold again, though rarely twice.
        for (int round = 0; round < kFoldRounds && remove_folds(surface.points, surface.triangles, round / 2);
             ++round) {
            fill_holes(surface.points, surface.triangles, surface.boundary);
        }
    }
    flip_slivers(surface.points, surface.triangles);
    // Needles and tiny faces where a lattice point came out twice or a gap was closed: the cleanup
    // would drop them as degenerate and open the surface there.
    collapse_short_edges(surface.points, surface.triangles, creases, kShortEdgeShare * scale);
    surface.directions.resize(surface.points.size(), Eigen::Vector3f::Zero());
    report(progress, "Extracting faces", 0.5f);
    std::vector<Eigen::Vector3f> points = std::move(surface.points);
    std::vector<std::vector<std::uint32_t>> faces;
    faces.reserve(surface.triangles.size());
    if (posy == 3) {
        RelaxTriangles(points, surface.triangles, creases, kRelaxRounds);
    }
    // Smoothed before the pairing, which then sees the creases sharp and does not join across them.
    smooth_on_surface(points, surface.triangles, creases, bvh, smoothIterations);
    if (posy == 3) {
        for (const Triangle& t : surface.triangles) {
            faces.push_back({t[0], t[1], t[2]});
        }
    } else {
        // The lattice's squares come as two triangles each; joined across their diagonal they are
        // the quads.
        std::vector<Quad> quadFaces;
        std::vector<Triangle> single;
        QuadPairing(points, surface.triangles, surface.directions).pair(quadFaces, single);
        if (pureQuad) {
            const std::size_t corners = points.size();
            SplitIntoQuads(points, quadFaces, single);
            // Once smoothed onto the input, the new corners go there too.
            if (smoothIterations > 0) {
                project_onto_input(points, corners, bvh);
            }
            single.clear();
        }
        for (const Quad& q : quadFaces) {
            faces.push_back({q[0], q[1], q[2], q[3]});
        }
        // An unpaired triangle is written as a quad whose last corner repeats.
        for (const Triangle& t : single) {
            faces.push_back({t[0], t[1], t[2]});
        }
    }
    Compact(points, faces);
    WriteResult(points, faces, posy == 4 ? 4 : 3, O, N, Nf, F);
    report(progress, "Extracting faces", 1.0f);
}

} // namespace InstantMeshes
