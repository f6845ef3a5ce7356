/*
 * Remeshes a triangle soup held as a point array plus corner indices, working in repeated rounds
 * towards one target edge length. Splitting appends points, collapsing and flipping rewrite
 * triangles in place, relaxing replaces the positions, and compacting finally renumbers what is
 * still used. Each pass derives its own adjacency from the current triangles and trusts it only
 * for elements it has not yet changed, which is what the touched flags track. Edges taken from the
 * hash map are sorted before they are acted on, so the result does not hang on hash order. New and
 * moved positions are projected onto the reference surface, except where a boundary or
 * non-manifold edge pins them.
 */
#include "Remesher.h"

#include <algorithm>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "Refine.h"

namespace InstantMeshes {

// The zero vector for a degenerate triangle is relied on by callers: its dot product with any
// normal is 0, so it fails their thresholds and the change is refused or undone.
Eigen::Vector3f triangle_normal(const std::vector<Eigen::Vector3f>& points, const Triangle& t) {
    const Eigen::Vector3f n = (points[t[1]] - points[t[0]]).cross(points[t[2]] - points[t[0]]);
    const float norm = n.norm();
    return norm > 0.0f ? Eigen::Vector3f(n / norm) : Eigen::Vector3f::Zero();
}

// Who uses what, rebuilt before every pass.
struct Remesher::Topology {
    // faces holds the first two faces seen, in ascending order, while count goes on rising. After
    // the constructor, 1 means boundary, 2 means two faces with matching winding, and 3 stands for
    // everything else.
    struct EdgeUse {
        std::uint32_t faces[2] = {INVALID, INVALID};
        int count = 0;
    };
    // Keyed by edge_key, the smaller vertex in the upper 32 bits, so both faces of an edge reach
    // the same entry whichever way they run through it.
    std::unordered_map<std::uint64_t, EdgeUse> edges;
    // The faces of vertex v are faceList[faceOffsets[v]] up to, but without,
    // faceList[faceOffsets[v + 1]].
    std::vector<std::uint32_t> faceOffsets, faceList;
    // Vertices on a boundary or non-manifold edge are fixed; boundaryEdges counts the boundary
    // edges of each vertex.
    std::vector<bool> fixed;
    std::vector<int> boundaryEdges;
    // Kept apart from fixed because a collapse along a boundary may remove a fixed vertex, but not
    // one on a non-manifold edge.
    std::vector<bool> nonManifold;

    Topology(std::size_t vertexCount, const std::vector<Triangle>& triangles) {
        edges.reserve(triangles.size() * 2);
        for (std::uint32_t f = 0; f < triangles.size(); ++f) {
            for (int k = 0; k < 3; ++k) {
                EdgeUse& use = edges[edge_key(triangles[f][k], triangles[f][(k + 1) % 3])];
                if (use.count < 2) {
                    use.faces[use.count] = f;
                }
                ++use.count;
            }
        }
        fixed.assign(vertexCount, false);
        nonManifold.assign(vertexCount, false);
        boundaryEdges.assign(vertexCount, 0);
        for (auto& [key, use] : edges) {
            const auto a = static_cast<std::uint32_t>(key >> 32), b = static_cast<std::uint32_t>(key);
            bool consistent = true;
            if (use.count == 2) {
                // The two faces must run through the edge in opposite directions.
                consistent = Direction(triangles[use.faces[0]], a, b) != Direction(triangles[use.faces[1]], a, b);
            }
            if (use.count == 1) {
                ++boundaryEdges[a];
                ++boundaryEdges[b];
                fixed[a] = fixed[b] = true;
            } else if (use.count > 2 || !consistent) {
                // A two-face edge with clashing winding gets the same count as a crowded one, so
                // that later tests for a count of 2 or at most 2 leave it alone.
                use.count = 3;
                nonManifold[a] = nonManifold[b] = true;
                fixed[a] = fixed[b] = true;
            }
        }
        // Counts go one slot too far right, so that the running sum turns them into start
        // positions. Triangles (0,1,2) and (2,1,3) use the vertices 1, 2, 2 and 1 times, which
        // gives offsets 0, 1, 3, 5, 6.
        faceOffsets.assign(vertexCount + 1, 0);
        for (const Triangle& t : triangles) {
            for (const std::uint32_t v : t) {
                ++faceOffsets[v + 1];
            }
        }
        for (std::size_t v = 1; v < faceOffsets.size(); ++v) {
            faceOffsets[v] += faceOffsets[v - 1];
        }
        faceList.resize(faceOffsets.back());
        // Holds the next free place of each vertex, leaving faceOffsets itself intact while the
        // list is filled.
        std::vector<std::uint32_t> fill(faceOffsets.begin(), faceOffsets.end() - 1);
        for (std::uint32_t f = 0; f < triangles.size(); ++f) {
            for (const std::uint32_t v : triangles[f]) {
                faceList[fill[v]++] = f;
            }
        }
    }

    // Tells whether t runs from a straight to b. For a triangle that contains both, false means it
    // runs from b to a.
    static bool Direction(const Triangle& t, std::uint32_t a, std::uint32_t b) {
        for (int k = 0; k < 3; ++k) {
            if (t[k] == a) {
                return t[(k + 1) % 3] == b;
            }
        }
        return false;
    }

    // Neighbours of v through its faces, ascending; the faces are read as they are now.
    std::vector<std::uint32_t> Neighbours(std::uint32_t v, const std::vector<Triangle>& triangles,
                                          const std::vector<bool>& deadFaces) const {
        std::vector<std::uint32_t> result;
        for (std::uint32_t i = faceOffsets[v]; i < faceOffsets[v + 1]; ++i) {
            const std::uint32_t f = faceList[i];
            if (deadFaces[f]) {
                continue;
            }
            for (const std::uint32_t w : triangles[f]) {
                if (w != v) {
                    result.push_back(w);
                }
            }
        }
        // A neighbour usually turns up in two faces of v, so duplicates must go before the size
        // can serve as a neighbour count. The ascending order is what set_intersection in
        // collapseShortEdges requires.
        std::sort(result.begin(), result.end());
        result.erase(std::unique(result.begin(), result.end()), result.end());
        return result;
    }
};

// The surface is held by reference and must outlive this object. Each corner must be an index into
// points, since the passes use it without a check.
Remesher::Remesher(std::vector<Eigen::Vector3f> points, std::vector<Triangle> triangles, const BVH& surface)
    : mPoints(std::move(points)), mTriangles(std::move(triangles)), mSurface(surface) {}

// The length must be positive: with 0, each edge of nonzero length would be split in all eight
// rounds, and every round would quadruple the faces. Compacting comes last because collapsed
// vertices stay in mPoints, unused, until then; this keeps vertex numbers stable through the
// passes before it.
void Remesher::run(float length, int iterations) {
    for (int i = 0; i < iterations; ++i) {
        splitLongEdges(length);
        // Each pass collapses only edges whose neighbourhoods no other collapse touched; repeat
        // while that still removes a noticeable share.
        for (int pass = 0; pass < 40 && collapseShortEdges(length); ++pass) {
        }
        flipEdges();
        relax();
        compact();
    }
}

void Remesher::splitLongEdges(float length) {
    const float limit = (4.0f / 3.0f) * length;
    // One round halves a marked edge once, and the cuts create new edges inside the faces, so the
    // adjacency is rebuilt each time. With length 3 the limit is 4, and a straight edge of 30 goes
    // to 15, 7.5 and 3.75, at which point it is left alone.
    for (int round = 0; round < 8; ++round) {
        std::unordered_map<std::uint64_t, std::uint32_t> midpoints;
        Topology topology(mPoints.size(), mTriangles);
        std::vector<std::uint64_t> keys;
        for (const auto& [key, use] : topology.edges) {
            const auto a = static_cast<std::uint32_t>(key >> 32), b = static_cast<std::uint32_t>(key);
            if ((mPoints[a] - mPoints[b]).norm() > limit) {
                keys.push_back(key);
            }
        }
        if (keys.empty()) {
            return;
        }
        // The order of the keys decides the numbers of the new vertices, so it must not come from
        // the hash map.
        std::sort(keys.begin(), keys.end());
        for (const std::uint64_t key : keys) {
            const auto a = static_cast<std::uint32_t>(key >> 32), b = static_cast<std::uint32_t>(key);
            const Eigen::Vector3f middle = 0.5f * (mPoints[a] + mPoints[b]);
            // A boundary or non-manifold edge keeps its straight line; others follow the surface.
            const bool onSurface = topology.edges.at(key).count == 2;
            // The size before the push is the index the midpoint is about to get. Both faces of an
            // edge look it up here and share one vertex, so no crack opens between them.
            midpoints.emplace(key, static_cast<std::uint32_t>(mPoints.size()));
            mPoints.push_back(onSurface ? project(middle) : middle);
        }
        std::vector<Triangle> next;
        next.reserve(mTriangles.size() * 2);
        for (const Triangle& t : mTriangles) {
            std::array<std::uint32_t, 3> mid{INVALID, INVALID, INVALID};
            int marked = 0;
            for (int k = 0; k < 3; ++k) {
                const auto found = midpoints.find(edge_key(t[k], t[(k + 1) % 3]));
                if (found != midpoints.end()) {
                    mid[k] = found->second;
                    ++marked;
                }
            }
            split_face(t, mid, marked, next);
        }
        mTriangles.swap(next);
    }
}

bool Remesher::collapseShortEdges(float length) {
    // The upper bound is the limit of splitLongEdges. For a length of 3, edges under 2.4 are
    // candidates and edges over 4 would be split again.
    const float low = 0.8f * length, high = (4.0f / 3.0f) * length;
    Topology topology(mPoints.size(), mTriangles);
    std::vector<std::pair<float, std::uint64_t>> candidates;
    for (const auto& [key, use] : topology.edges) {
        const auto a = static_cast<std::uint32_t>(key >> 32), b = static_cast<std::uint32_t>(key);
        const float l = (mPoints[a] - mPoints[b]).norm();
        if (l < low && use.count <= 2) {
            candidates.emplace_back(l, key);
        }
    }
    // Shortest first; equal lengths fall back to the key, which keeps the order fixed.
    std::sort(candidates.begin(), candidates.end());
    std::vector<bool> touched(mPoints.size(), false), deadFaces(mTriangles.size(), false);
    std::size_t collapsed = 0;
    for (const auto& [l, key] : candidates) {
        const auto u = static_cast<std::uint32_t>(key >> 32), v = static_cast<std::uint32_t>(key);
        // The topology dates from the start of the pass. A vertex that is still untouched was
        // neither moved nor next to a collapse, so its face list, edge counts and faces are still
        // correct.
        if (touched[u] || touched[v]) {
            continue;
        }
        const bool interior = topology.edges.at(key).count == 2;
        // a goes away into b.
        std::uint32_t a = u, b = v;
        Eigen::Vector3f target;
        if (interior) {
            // The vertex that vanishes must be free. If both ends are fixed the edge is skipped,
            // because merging them would pinch two borders together; if one is, the merged vertex
            // stays at its place.
            if (topology.fixed[a]) {
                std::swap(a, b);
            }
            if (topology.fixed[a]) {
                continue;
            }
            target = topology.fixed[b] ? mPoints[b] : project(0.5f * (mPoints[a] + mPoints[b]));
        } else {
            // Along a boundary: a must be an ordinary boundary vertex where the boundary runs
            // almost straight, so that the outline keeps its shape.
            const auto straight = [&](std::uint32_t x) {
                // Two boundary edges are needed for a direction to exist; a vertex where several
                // boundaries meet has more and must stay.
                if (topology.nonManifold[x] || topology.boundaryEdges[x] != 2) {
                    return false;
                }
                Eigen::Vector3f ends[2];
                int found = 0;
                for (std::uint32_t i = topology.faceOffsets[x]; i < topology.faceOffsets[x + 1] && found < 2; ++i) {
                    const Triangle& t = mTriangles[topology.faceList[i]];
                    for (const std::uint32_t w : t) {
                        if (w != x && found < 2 && topology.edges.at(edge_key(x, w)).count == 1) {
                            const Eigen::Vector3f d = mPoints[w] - mPoints[x];
                            if (found == 0 || (d.normalized() - ends[0]).squaredNorm() > 1e-12f) {
                                ends[found++] = d.normalized();
                            }
                        }
                    }
                }
                // The directions point away from x, so a straight run gives -1. The bound of -0.97
                // lets the boundary turn by about 14 degrees.
                return found == 2 && ends[0].dot(ends[1]) < -0.97f;
            };
            if (!straight(a)) {
                std::swap(a, b);
            }
            if (!straight(a)) {
                continue;
            }
            target = mPoints[b];
        }
        const std::vector<std::uint32_t> na = topology.Neighbours(a, mTriangles, deadFaces);
        const std::vector<std::uint32_t> nb = topology.Neighbours(b, mTriangles, deadFaces);
        std::vector<std::uint32_t> common;
        std::set_intersection(na.begin(), na.end(), nb.begin(), nb.end(), std::back_inserter(common));
        // An interior edge has exactly two vertices opposite it and a boundary edge one; a further
        // shared neighbour would make faces coincide or an edge gain extra faces. The sums keep
        // the merged vertex from getting too few neighbours: it is left with the sum minus 4
        // inside, so at least 4, and the sum minus 3 on a boundary, so at least 2. A tetrahedron,
        // with 3 + 3 = 6, is refused.
        if (common.size() != (interior ? 2u : 1u) || na.size() + nb.size() < (interior ? 8u : 5u)) {
            continue;
        }
        bool allowed = true;
        // Each shared neighbour loses one neighbour as a and b become one, so it needs four to be
        // left with three.
        for (const std::uint32_t c : common) {
            allowed = allowed && topology.Neighbours(c, mTriangles, deadFaces).size() > 3;
        }
        // Edges that pass from a to the merged vertex must not grow beyond the length at which the
        // next split would cut them again.
        for (const std::uint32_t x : na) {
            allowed = allowed && (x == b || (mPoints[x] - target).norm() <= high);
        }
        // No face may turn over or collapse when a and b move to the target.
        for (const std::uint32_t x : {a, b}) {
            for (std::uint32_t i = topology.faceOffsets[x]; allowed && i < topology.faceOffsets[x + 1]; ++i) {
                const std::uint32_t f = topology.faceList[i];
                Triangle t = mTriangles[f];
                // Faces with both ends vanish in the collapse, so their shape does not matter.
                if (deadFaces[f] || std::count(t.begin(), t.end(), a) + std::count(t.begin(), t.end(), b) == 2) {
                    continue;
                }
                const Eigen::Vector3f before = triangle_normal(mPoints, t);
                const std::uint32_t moved = static_cast<std::uint32_t>(mPoints.size());
                // triangle_normal takes indices, so the target is appended for a moment as an
                // extra point and removed again before anything else sees it.
                mPoints.push_back(target);
                for (std::uint32_t& corner : t) {
                    if (corner == x) {
                        corner = moved;
                    }
                }
                const Eigen::Vector3f after = triangle_normal(mPoints, t);
                mPoints.pop_back();
                // Allows a face to tilt by about 72 degrees. A face that is degenerate before or
                // after yields 0 and blocks the collapse.
                allowed = after.dot(before) > 0.3f;
            }
        }
        if (!allowed) {
            continue;
        }
        for (const std::uint32_t x : {a, b}) {
            for (std::uint32_t i = topology.faceOffsets[x]; i < topology.faceOffsets[x + 1]; ++i) {
                const std::uint32_t f = topology.faceList[i];
                Triangle& t = mTriangles[f];
                if (std::count(t.begin(), t.end(), a) + std::count(t.begin(), t.end(), b) == 2) {
                    deadFaces[f] = true;
                }
            }
        }
        for (std::uint32_t i = topology.faceOffsets[a]; i < topology.faceOffsets[a + 1]; ++i) {
            for (std::uint32_t& corner : mTriangles[topology.faceList[i]]) {
                if (corner == a) {
                    corner = b;
                }
            }
        }
        mPoints[b] = target;
        touched[a] = touched[b] = true;
        // Locking both rings keeps later candidates of this pass away from faces whose corners or
        // shape have just changed.
        for (const std::uint32_t x : na) {
            touched[x] = true;
        }
        for (const std::uint32_t x : nb) {
            touched[x] = true;
        }
        ++collapsed;
    }
    std::vector<Triangle> kept;
    kept.reserve(mTriangles.size());
    for (std::size_t f = 0; f < mTriangles.size(); ++f) {
        if (!deadFaces[f]) {
            kept.push_back(mTriangles[f]);
        }
    }
    mTriangles.swap(kept);
    // Asks for another pass only if more than one in 200 candidates collapsed: of 1000, 5 are too
    // few and 6 are enough.
    return collapsed > 0 && collapsed * 200 > candidates.size();
}

void Remesher::flipEdges() {
    Topology topology(mPoints.size(), mTriangles);
    // Counts edges per vertex and is updated after each flip, so later decisions see the current
    // values although the topology is not rebuilt.
    std::vector<int> valence(mPoints.size(), 0);
    for (const auto& [key, use] : topology.edges) {
        ++valence[key >> 32];
        ++valence[static_cast<std::uint32_t>(key)];
    }
    const auto ideal = [&](std::uint32_t v) { return topology.boundaryEdges[v] > 0 ? 4 : 6; };
    std::vector<std::uint64_t> keys;
    for (const auto& [key, use] : topology.edges) {
        if (use.count == 2) {
            keys.push_back(key);
        }
    }
    std::sort(keys.begin(), keys.end());
    std::unordered_set<std::uint64_t> created;
    std::vector<bool> touched(mTriangles.size(), false);
    for (const std::uint64_t key : keys) {
        const auto& use = topology.edges.at(key);
        const std::uint32_t f0 = use.faces[0], f1 = use.faces[1];
        // A face is rewritten at most once per call, since after a flip the stored faces of its
        // edges no longer hold.
        if (touched[f0] || touched[f1]) {
            continue;
        }
        // f0 runs a -> b -> c, f1 runs b -> a -> d.
        std::uint32_t a = static_cast<std::uint32_t>(key >> 32), b = static_cast<std::uint32_t>(key);
        if (!Topology::Direction(mTriangles[f0], a, b)) {
            std::swap(a, b);
        }
        const auto other = [&](const Triangle& t) {
            for (const std::uint32_t w : t) {
                if (w != a && w != b) {
                    return w;
                }
            }
            return INVALID;
        };
        const std::uint32_t c = other(mTriangles[f0]), d = other(mTriangles[f1]);
        // An edge c-d that already exists, from the start or from an earlier flip, would end up
        // with too many faces. The ends a and b each lose an edge and must keep at least three.
        if (c == INVALID || d == INVALID || c == d || topology.edges.count(edge_key(c, d)) > 0 ||
            created.count(edge_key(c, d)) > 0 || valence[a] <= 3 || valence[b] <= 3) {
            continue;
        }
        // Sums how far the four vertices are from their ideal valence. Interior valences 7, 7 for
        // a, b and 5, 5 for c, d go from 4 to 0, so the edge flips; four sixes would go from 0 to
        // 4. Demanding a strict gain keeps flips from going back and forth.
        const int before = std::abs(valence[a] - ideal(a)) + std::abs(valence[b] - ideal(b)) +
                           std::abs(valence[c] - ideal(c)) + std::abs(valence[d] - ideal(d));
        const int after = std::abs(valence[a] - 1 - ideal(a)) + std::abs(valence[b] - 1 - ideal(b)) +
                          std::abs(valence[c] + 1 - ideal(c)) + std::abs(valence[d] + 1 - ideal(d));
        if (after >= before) {
            continue;
        }
        // Both new faces run through the four outer edges in the same direction as the old ones,
        // so the winding agrees with the faces around them.
        const Triangle t0{c, a, d}, t1{d, b, c};
        const Eigen::Vector3f n0 = triangle_normal(mPoints, mTriangles[f0]), n1 = triangle_normal(mPoints, mTriangles[f1]);
        const Eigen::Vector3f m0 = triangle_normal(mPoints, t0), m1 = triangle_normal(mPoints, t1);
        const Eigen::Vector3f mean = n0 + n1;
        // The flip must not fold the pair nor cut across a ridge of the surface.
        if (m0.dot(mean) <= 0.0f || m1.dot(mean) <= 0.0f || m0.dot(m1) < 0.5f || m0.dot(m1) < n0.dot(n1) - 0.2f) {
            continue;
        }
        mTriangles[f0] = t0;
        mTriangles[f1] = t1;
        touched[f0] = touched[f1] = true;
        --valence[a];
        --valence[b];
        ++valence[c];
        ++valence[d];
        created.insert(edge_key(c, d));
    }
}

void Remesher::relax() {
    Topology topology(mPoints.size(), mTriangles);
    const std::vector<bool> noDeadFaces(mTriangles.size(), false);
    std::vector<Eigen::Vector3f> normals(mPoints.size(), Eigen::Vector3f::Zero());
    for (const Triangle& t : mTriangles) {
        // Left unnormalised, so that larger faces weigh more in the vertex normal.
        const Eigen::Vector3f n = (mPoints[t[1]] - mPoints[t[0]]).cross(mPoints[t[2]] - mPoints[t[0]]);
        for (const std::uint32_t v : t) {
            normals[v] += n;
        }
    }
    std::vector<Eigen::Vector3f> moved = mPoints;
    const auto work = [&](std::size_t begin, std::size_t end) {
        for (std::size_t v = begin; v < end; ++v) {
            // A vertex without faces has a zero normal too, so this test also keeps the division
            // by the neighbour count below from dividing by zero.
            if (topology.fixed[v] || normals[v].squaredNorm() == 0.0f) {
                continue;
            }
            const auto neighbours = topology.Neighbours(static_cast<std::uint32_t>(v), mTriangles, noDeadFaces);
            Eigen::Vector3f centre = Eigen::Vector3f::Zero();
            for (const std::uint32_t w : neighbours) {
                centre += mPoints[w];
            }
            centre /= static_cast<float>(neighbours.size());
            const Eigen::Vector3f n = normals[v].normalized();
            const Eigen::Vector3f step = centre - mPoints[v];
            // Taking out the part along the normal leaves a slide within the tangent plane: with
            // normal (0,0,1), a step of (1,2,3) becomes (1,2,0). This runs on several threads at
            // once, so closestPoint must tolerate concurrent calls.
            moved[v] = project(mPoints[v] + step - n * n.dot(step));
        }
    };
    // Every vertex reads only the old positions, so the split over threads does not change the result.
    const std::size_t threads = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
    // Rounded up so that no vertex is left over: 10 vertices on 4 threads give blocks of 3, 3, 3
    // and 1. The clamping below turns surplus blocks into empty ones.
    const std::size_t chunk = (mPoints.size() + threads - 1) / threads;
    std::vector<std::thread> workers;
    for (std::size_t t = 1; t < threads; ++t) {
        workers.emplace_back(work, std::min(t * chunk, mPoints.size()), std::min((t + 1) * chunk, mPoints.size()));
    }
    // The calling thread takes the first block itself. All workers must be joined before moved is
    // read.
    work(0, std::min(chunk, mPoints.size()));
    for (std::thread& worker : workers) {
        worker.join();
    }
    // Moving onto a strongly curved surface can turn a face over; its corners then stay where they
    // were. Reverting can turn a neighbour, so this repeats until no face is turned.
    for (bool reverted = true; reverted;) {
        reverted = false;
        for (const Triangle& t : mTriangles) {
            const Eigen::Vector3f before = triangle_normal(mPoints, t), after = triangle_normal(moved, t);
            // The comparison of positions makes the loop end: each revert puts at least one vertex
            // back for good, and a face already back in place is not counted again, even a
            // degenerate one whose dot product stays 0.
            if (after.dot(before) <= 0.2f && (moved[t[0]] != mPoints[t[0]] || moved[t[1]] != mPoints[t[1]] ||
                                              moved[t[2]] != mPoints[t[2]])) {
                for (const std::uint32_t v : t) {
                    moved[v] = mPoints[v];
                }
                reverted = true;
            }
        }
    }
    mPoints.swap(moved);
}

// Numbers vertices in the order the triangles first use them: (5,2,7) and (2,5,9) become (0,1,2)
// and (1,0,3). Indices into the old points taken before this call are no longer valid.
void Remesher::compact() {
    std::vector<std::uint32_t> remap(mPoints.size(), INVALID);
    std::vector<Eigen::Vector3f> kept;
    for (Triangle& t : mTriangles) {
        for (std::uint32_t& v : t) {
            if (remap[v] == INVALID) {
                remap[v] = static_cast<std::uint32_t>(kept.size());
                kept.push_back(mPoints[v]);
            }
            v = remap[v];
        }
    }
    mPoints.swap(kept);
}

} // namespace InstantMeshes
