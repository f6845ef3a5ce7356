#include "InstantMeshes/MultiResolutionHierarchy.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>
#include <tbb/task_arena.h>
#include <tbb/task_group.h>

#include "Buffer.h"
#include "EdgeGroups.h"
#include "Parallel.h"
#include "Progress.h"
#include "RadixSort.h"

namespace InstantMeshes {
namespace {

using Level = MultiResolutionHierarchy::Level;

// The hierarchy ends at one vertex, or earlier when a level merges (almost) nothing any more.
constexpr int kMaxLevels = 40;
constexpr std::size_t kGrain = 4096;

// A link while the lists are gathered: unlike Link, it is left unset until written.
struct Entry {
    std::uint32_t id;
    float weight;
};

// A pair of neighbours that may merge into one coarser vertex, with the key of its score.
struct Candidate {
    std::uint32_t key, a, b;
};

// Neighbour lists built vertex by vertex in parallel: write(v, out) puts at most bound[v] links of v
// (repeats allowed) at out and returns how many; repeated neighbours add their weights, in an order
// fixed by the weights themselves.
template <typename Write>
void GatherAdjacency(Level& level, Buffer<std::uint32_t> bound, const Write& write) {
    const std::size_t n = bound.size() - 1;
    const std::uint32_t total = exclusive_scan(bound);
    Buffer<Entry> links(total);
    // Every vertex's count is written below; the last entry takes the total.
    Buffer<std::uint32_t> kept(n + 1);
    kept[n] = 0;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kGrain), [&](const auto& range) {
        for (std::size_t v = range.begin(); v != range.end(); ++v) {
            Entry* const first = links.data() + bound[v];
            Entry* const last = first + write(static_cast<std::uint32_t>(v), first);
            std::sort(first, last,
                      [](const Entry& x, const Entry& y) { return x.id != y.id ? x.id < y.id : x.weight < y.weight; });
            Entry* out = first;
            for (const Entry* it = first; it != last; ++it) {
                if (out != first && (out - 1)->id == it->id) {
                    (out - 1)->weight += it->weight;
                } else {
                    *out++ = *it;
                }
            }
            kept[v] = static_cast<std::uint32_t>(out - first);
        }
    });
    const std::uint32_t stored = exclusive_scan(kept);
    resize_fresh(level.adjacencyOffsets, static_cast<Eigen::Index>(n + 1));
    std::copy(kept.begin(), kept.end(), level.adjacencyOffsets.data());
    resize_fresh(level.adjacencyIds, stored);
    resize_fresh(level.adjacencyWeights, stored);
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, n, kGrain), [&](const auto& range) {
        for (std::size_t v = range.begin(); v != range.end(); ++v) {
            for (std::uint32_t i = kept[v]; i < kept[v + 1]; ++i) {
                const Entry& link = links[bound[v] + (i - kept[v])];
                level.adjacencyIds[i] = link.id;
                level.adjacencyWeights[i] = link.weight;
            }
        }
    });
}

// Greedy colouring in vertex order: each vertex takes the smallest colour none of its earlier
// neighbours has. Vertices of one colour share no edge, so a sweep can update them all at once and
// get the same result on any number of threads.
void Colour(Level& level) {
    const Eigen::Index n = level.V.cols();
    std::vector<std::uint32_t> colour(static_cast<std::size_t>(n), INVALID);
    std::vector<std::uint32_t> seenBy;
    std::uint32_t colours = 0;
    for (Eigen::Index v = 0; v < n; ++v) {
        for (std::uint32_t e = level.adjacencyOffsets[v]; e < level.adjacencyOffsets[v + 1]; ++e) {
            const std::uint32_t c = colour[level.adjacencyIds[e]];
            if (c != INVALID) {
                if (c >= seenBy.size()) {
                    seenBy.resize(c + 1, INVALID);
                }
                seenBy[c] = static_cast<std::uint32_t>(v);
            }
        }
        std::uint32_t c = 0;
        while (c < seenBy.size() && seenBy[c] == static_cast<std::uint32_t>(v)) {
            ++c;
        }
        colour[static_cast<std::size_t>(v)] = c;
        colours = std::max(colours, c + 1);
    }
    level.phaseOffsets.setZero(colours + 1);
    for (const std::uint32_t c : colour) {
        ++level.phaseOffsets[c + 1];
    }
    for (std::uint32_t c = 0; c < colours; ++c) {
        level.phaseOffsets[c + 1] += level.phaseOffsets[c];
    }
    resize_fresh(level.phaseVertices, n);
    VectorXu next = level.phaseOffsets.head(colours);
    for (Eigen::Index v = 0; v < n; ++v) {
        level.phaseVertices[next[colour[static_cast<std::size_t>(v)]]++] = static_cast<std::uint32_t>(v);
    }
}

// A key whose ascending order is the descending order of the score; zeros of either sign are equal.
std::uint32_t DescendingKey(float score) {
    std::uint32_t bits = 0;
    const float value = score == 0.0f ? 0.0f : score;
    std::memcpy(&bits, &value, sizeof bits);
    const std::uint32_t ascending = (bits & 0x80000000u) != 0 ? ~bits : bits | 0x80000000u;
    return ~ascending;
}

// Merges pairs of neighbours of `fine` into `coarse`: the pairs with the most similar normals and
// the smallest joint area first, so that the coarse vertices stay even in size and flat.
bool Coarsen(Level& fine, Level& coarse) {
    const Eigen::Index n = fine.V.cols();
    // Every link once, from its smaller end: the neighbour lists are in ascending order, so the
    // links of a to larger vertices are the last ones of its list.
    const auto larger = [&](std::size_t a) {
        const std::uint32_t* first = fine.adjacencyIds.data() + fine.adjacencyOffsets[a];
        const std::uint32_t* last = fine.adjacencyIds.data() + fine.adjacencyOffsets[a + 1];
        return std::upper_bound(first, last, static_cast<std::uint32_t>(a));
    };
    Buffer<std::uint32_t> start(static_cast<std::size_t>(n) + 1);
    start[static_cast<std::size_t>(n)] = 0;
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, static_cast<std::size_t>(n), kGrain), [&](const auto& range) {
        for (std::size_t a = range.begin(); a != range.end(); ++a) {
            start[a] = static_cast<std::uint32_t>(fine.adjacencyIds.data() + fine.adjacencyOffsets[a + 1] - larger(a));
        }
    });
    Buffer<Candidate> candidates(exclusive_scan(start));
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, static_cast<std::size_t>(n), kGrain), [&](const auto& range) {
        for (std::size_t a = range.begin(); a != range.end(); ++a) {
            Candidate* out = candidates.data() + start[a];
            for (const std::uint32_t* b = larger(a); b != fine.adjacencyIds.data() + fine.adjacencyOffsets[a + 1];
                 ++b) {
                const float area = fine.A[a] + fine.A[*b];
                const float score = fine.N.col(a).dot(fine.N.col(*b)) / (area > 0 ? area : 1.0f);
                *out++ = {DescendingKey(score), static_cast<std::uint32_t>(a), *b};
            }
        }
    });
    // Best score first, equal scores in the order of (a, b), which is the order they were listed in.
    radix_sort(
        candidates, [](const Candidate& c) { return c.key; }, 32);
    // Greedy, best candidate first. The pass is serial (each choice hangs on all earlier ones), so it
    // reads a byte per vertex only: they stay in cache where the vertices' numbers would not.
    Buffer<std::uint8_t> taken(static_cast<std::size_t>(n), 0);
    Buffer<std::array<std::uint32_t, 2>> members(static_cast<std::size_t>(n));
    std::uint32_t count = 0;
    for (const Candidate& c : candidates) {
        if ((taken[c.a] | taken[c.b]) == 0) {
            taken[c.a] = taken[c.b] = 1;
            members[count++] = {c.a, c.b};
        }
    }
    const std::uint32_t merged = count;
    // A graph without edges gains nothing from further levels.
    if (merged == 0) {
        fine.toUpper.resize(0);
        return false;
    }
    for (Eigen::Index v = 0; v < n; ++v) {
        members[count] = {static_cast<std::uint32_t>(v), INVALID};
        count += taken[v] == 0 ? 1 : 0;
    }
    resize_fresh(fine.toUpper, n);
    ParallelFor(count, [&](std::uint32_t c) {
        for (const std::uint32_t member : members[c]) {
            if (member != INVALID) {
                fine.toUpper[member] = c;
            }
        }
    });
    resize_fresh(coarse.V, 3, count);
    resize_fresh(coarse.N, 3, count);
    resize_fresh(coarse.A, count);
    resize_fresh(coarse.toLower, 2, count);
    tbb::parallel_for(tbb::blocked_range<std::uint32_t>(0, count, kGrain), [&](const auto& range) {
        for (std::uint32_t c = range.begin(); c != range.end(); ++c) {
            const auto [a, b] = members[c];
            coarse.toLower(0, c) = a;
            coarse.toLower(1, c) = b;
            if (b == INVALID) {
                coarse.V.col(c) = fine.V.col(a);
                coarse.N.col(c) = fine.N.col(a);
                coarse.A[c] = fine.A[a];
                continue;
            }
            const float area = fine.A[a] + fine.A[b];
            const float wa = area > 0 ? fine.A[a] / area : 0.5f, wb = 1.0f - wa;
            coarse.V.col(c) = wa * fine.V.col(a) + wb * fine.V.col(b);
            const Eigen::Vector3f normal = wa * fine.N.col(a) + wb * fine.N.col(b);
            const float length = normal.norm();
            coarse.N.col(c) = length > 1e-6f ? Eigen::Vector3f(normal / length) : Eigen::Vector3f(fine.N.col(a));
            coarse.A[c] = area;
        }
    });
    Buffer<std::uint32_t> bound(count + 1);
    bound[count] = 0;
    const auto degree = [&](std::uint32_t v) { return fine.adjacencyOffsets[v + 1] - fine.adjacencyOffsets[v]; };
    ParallelFor(count, [&](std::uint32_t c) {
        bound[c] = degree(members[c][0]) + (members[c][1] == INVALID ? 0 : degree(members[c][1]));
    });
    GatherAdjacency(coarse, std::move(bound), [&](std::uint32_t c, Entry* out) {
        Entry* next = out;
        for (const std::uint32_t member : members[c]) {
            if (member == INVALID) {
                continue;
            }
            for (std::uint32_t e = fine.adjacencyOffsets[member]; e < fine.adjacencyOffsets[member + 1]; ++e) {
                const std::uint32_t to = fine.toUpper[fine.adjacencyIds[e]];
                if (to != c) {
                    *next++ = {to, fine.adjacencyWeights[e]};
                }
            }
        }
        return static_cast<std::size_t>(next - out);
    });
    return true;
}

void ResetFields(Level& level) {
    const Eigen::Index n = level.V.cols();
    resize_fresh(level.Q, 3, n);
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, n, kGrain), [&](const auto& range) {
        for (Eigen::Index v = range.begin(); v != range.end(); ++v) {
            level.Q.col(v) = any_tangent(level.N.col(v));
        }
    });
    resize_fresh(level.O, level.V.rows(), n);
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, n, kGrain), [&](const auto& range) {
        const Eigen::Index first = range.begin(), count = range.end() - range.begin();
        level.O.middleCols(first, count) = level.V.middleCols(first, count);
    });
}

// Zeroed in blocks on all threads: the arrays are as large as the level and mostly new, and the
// first write to each of their pages (a page fault) would otherwise all fall to one thread.
void ClearConstraints(Level& level) {
    const Eigen::Index n = level.V.cols();
    resize_fresh(level.CQ, 3, n);
    resize_fresh(level.CO, 3, n);
    resize_fresh(level.CQw, n);
    resize_fresh(level.COw, n);
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, n, kGrain), [&](const auto& range) {
        const Eigen::Index first = range.begin(), count = range.end() - range.begin();
        level.CQ.middleCols(first, count).setZero();
        level.CO.middleCols(first, count).setZero();
        level.CQw.segment(first, count).setZero();
        level.COw.segment(first, count).setZero();
    });
}

// The tangent of n closest to q (a fixed tangent when q is along n).
Eigen::Vector3f ToTangent(const Eigen::Vector3f& q, const Eigen::Vector3f& n) {
    const Eigen::Vector3f t = q - n * n.dot(q);
    const float norm = t.norm();
    return norm > 1e-8f ? Eigen::Vector3f(t / norm) : any_tangent(n);
}

} // namespace

Eigen::Vector3f any_tangent(const Eigen::Vector3f& n) {
    const Eigen::Vector3f axis = std::abs(n.x()) < 0.9f ? Eigen::Vector3f::UnitX() : Eigen::Vector3f::UnitY();
    const Eigen::Vector3f t = axis - n * n.dot(axis);
    const float norm = t.norm();
    return norm > 0.0f ? Eigen::Vector3f(t / norm) : Eigen::Vector3f::UnitX();
}

void MultiResolutionHierarchy::setV(MatrixXf&& V) {
    mLevels.resize(1);
    mLevels[0].V = std::move(V);
}

void MultiResolutionHierarchy::setN(MatrixXf&& N) {
    mLevels.resize(1);
    mLevels[0].N = std::move(N);
}

void MultiResolutionHierarchy::setA(const VectorXf& A) {
    mLevels.resize(1);
    mLevels[0].A = A;
}

void MultiResolutionHierarchy::build(bool, const ProgressCallback& progress) {
    report(progress, "Building multiresolution hierarchy", 0.0f);
    mLevels.resize(1);
    Level& finest = mLevels[0];
    finest.Q.resize(3, 0);
    finest.O.resize(3, 0);
    const Eigen::Index n = finest.V.cols();
    if (finest.V.rows() != 3 || finest.N.rows() != 3 || finest.N.cols() != n ||
        static_cast<Eigen::Index>(mAdjacency.size()) != n || finest.A.size() != n) {
        throw std::invalid_argument("The hierarchy's positions, normals, areas and adjacency differ in size.");
    }
    check_indices(mF, n);
    if (!finest.V.allFinite() || !finest.N.allFinite()) {
        throw std::invalid_argument("The hierarchy's positions or normals are not all finite numbers.");
    }
    const bool linksExist = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, mAdjacency.size(), kGrain), true,
        [&](const auto& range, bool valid) {
            for (std::size_t a = range.begin(); valid && a != range.end(); ++a) {
                for (const Link& link : mAdjacency[a]) {
                    valid = valid && link.id < n;
                }
            }
            return valid;
        },
        [](bool x, bool y) { return x && y; });
    if (!linksExist) {
        throw std::invalid_argument("The adjacency links to a vertex that does not exist.");
    }
    // The adjacency lists every link from both ends, so each vertex's own links are its neighbours.
    Buffer<std::uint32_t> bound(static_cast<std::size_t>(n) + 1);
    bound[static_cast<std::size_t>(n)] = 0;
    ParallelFor(mAdjacency.size(), [&](std::size_t a) { bound[a] = static_cast<std::uint32_t>(mAdjacency[a].size()); });
    GatherAdjacency(finest, std::move(bound), [&](std::uint32_t a, Entry* out) {
        Entry* next = out;
        for (const Link& link : mAdjacency[a]) {
            if (link.id != a) {
                *next++ = {link.id, link.weight};
            }
        }
        return static_cast<std::size_t>(next - out);
    });
    // A link without a weight of its own counts as 1.
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, finest.adjacencyWeights.size(), kGrain),
                      [&](const auto& range) {
                          for (Eigen::Index e = range.begin(); e != range.end(); ++e) {
                              if (finest.adjacencyWeights[e] <= 0.0f) {
                                  finest.adjacencyWeights[e] = 1.0f;
                              }
                          }
                      });
    // Room for every level up front: the colourings below hold on to their levels while more are added.
    mLevels.reserve(kMaxLevels);
    // A level's colouring is serial but needs that level's neighbours only, so it runs on another
    // thread beside the coarsening and the resets, which write other arrays. These run isolated: a
    // thread waiting inside them takes none of the colourings, which would hold up the steps after.
    tbb::task_group colourings;
    const auto colour = [&colourings](Level& level) { colourings.run([&level] { Colour(level); }); };
    try {
        colour(mLevels[0]);
        while (mLevels.size() < kMaxLevels && mLevels.back().V.cols() > 1) {
            Level coarse;
            if (!tbb::this_task_arena::isolate([&] { return Coarsen(mLevels.back(), coarse); })) {
                break;
            }
            mLevels.push_back(std::move(coarse));
            colour(mLevels.back());
        }
        // The fields get their start from resetSolution, which the caller runs next.
        tbb::this_task_arena::isolate([this] {
            for (Level& level : mLevels) {
                ClearConstraints(level);
            }
        });
    } catch (...) {
        colourings.wait();
        throw;
    }
    colourings.wait();
    report(progress, "Building multiresolution hierarchy", 1.0f);
}

void MultiResolutionHierarchy::resetSolution() {
    for (Level& level : mLevels) {
        ResetFields(level);
    }
}

bool MultiResolutionHierarchy::hasSolution() const {
    return std::all_of(mLevels.begin(), mLevels.end(), [](const Level& level) {
        return level.Q.cols() == level.V.cols() && level.O.cols() == level.V.cols();
    });
}

void MultiResolutionHierarchy::clearConstraints() {
    for (Level& level : mLevels) {
        ClearConstraints(level);
    }
}

void MultiResolutionHierarchy::propagateConstraints(int, int) {
    Level& finest = mLevels[0];
    for (Eigen::Index v = 0; v < finest.V.cols(); ++v) {
        if (finest.CQw[v] > 0.0f) {
            finest.CQ.col(v) = ToTangent(finest.CQ.col(v), finest.N.col(v));
        }
    }
    for (std::size_t l = 1; l < mLevels.size(); ++l) {
        const Level& fine = mLevels[l - 1];
        Level& coarse = mLevels[l];
        ClearConstraints(coarse);
        for (Eigen::Index c = 0; c < coarse.V.cols(); ++c) {
            for (int k = 0; k < 2; ++k) {
                const std::uint32_t child = coarse.toLower(k, c);
                if (child == INVALID) {
                    continue;
                }
                // The first constrained child gives the direction: symmetric copies of two
                // directions would cancel in a sum.
                if (fine.CQw[child] > 0.0f && coarse.CQw[c] == 0.0f) {
                    coarse.CQ.col(c) = ToTangent(fine.CQ.col(child), coarse.N.col(c));
                }
                coarse.CQw[c] += fine.CQw[child];
                if (fine.COw[child] > 0.0f) {
                    coarse.CO.col(c) = (coarse.CO.col(c) * coarse.COw[c] + fine.CO.col(child) * fine.COw[child]) /
                                       (coarse.COw[c] + fine.COw[child]);
                    coarse.COw[c] += fine.COw[child];
                }
            }
        }
    }
}

} // namespace InstantMeshes
