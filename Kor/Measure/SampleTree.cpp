#include "Kor/Measure/SampleTree.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <type_traits>
#include <utility>

#include "Kor/Core/ParallelBands.h"
#include "Kor/Measure/CoordinateSelection.h"

namespace Kor::Measure {

namespace {

// Leaves of up to 32: a leaf's distances are computed several at a time, so that smaller ones
// make deeper trees that cost more to build and to descend than the scans they save; larger
// ones cost more to scan.
constexpr std::size_t leafSize = 32;

std::size_t Middle(std::size_t begin, std::size_t end) {
    return begin + (end - begin) / 2;
}

// Zero for leafSize entries, then the largest float for as many more.
struct DistanceFloors {
    float values[2 * leafSize];
};

constexpr DistanceFloors MakeDistanceFloors() {
    DistanceFloors floors{};
    for (std::size_t k = 0; k < 2 * leafSize; ++k) {
        floors.values[k] = k < leafSize ? 0.0f : FLT_MAX;
    }
    return floors;
}

constexpr DistanceFloors distanceFloors = MakeDistanceFloors();

} // namespace

struct SampleTree::Best {
    float squared = FLT_MAX;
    std::uint32_t index = 0;
    std::size_t place = 0;
    bool found = false;

    void Consider(float distance, std::uint32_t pointIndex, std::size_t pointPlace) {
        if (distance < squared || (found && distance == squared && pointIndex < index)) {
            squared = distance;
            index = pointIndex;
            place = pointPlace;
            found = true;
        }
    }
};

SampleTree::SampleTree(const std::vector<Point>& points, unsigned bands) {
    bands = std::max(bands, 1u);
    // A sample with a non-finite coordinate is never nearer than the largest float: it could
    // only disorder the splits. Each band copies the finite samples of its share after those of
    // the bands before it, and finds their box.
    const auto finite = [](const Point& p) { return std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2]); };
    std::vector<std::size_t> starts(bands + 1, 0);
    IndexedBands(points.size(), bands, [&](unsigned index, std::uint64_t begin, std::uint64_t end) {
        starts[index + 1] = static_cast<std::size_t>(std::count_if(points.begin() + static_cast<std::ptrdiff_t>(begin),
                                                                   points.begin() + static_cast<std::ptrdiff_t>(end), finite));
    });
    for (unsigned band = 0; band < bands; ++band) {
        starts[band + 1] += starts[band];
    }
    m_count = starts[bands];
    const LargeArray<Entry> entries = MakeLargeArray<Entry>(m_count);
    std::vector<Box> boxes(bands, Box{{FLT_MAX, FLT_MAX, FLT_MAX}, {-FLT_MAX, -FLT_MAX, -FLT_MAX}});
    IndexedBands(points.size(), bands, [&](unsigned index, std::uint64_t begin, std::uint64_t end) {
        std::size_t next = starts[index];
        Box& box = boxes[index];
        for (std::uint64_t i = begin; i < end; ++i) {
            const Point& p = points[i];
            if (finite(p)) {
                entries[next++] = {p, static_cast<std::uint32_t>(i)};
                for (int axis = 0; axis < 3; ++axis) {
                    box.low[axis] = std::min(box.low[axis], p[axis]);
                    box.high[axis] = std::max(box.high[axis], p[axis]);
                }
            }
        }
    });
    Box box = boxes[0];
    for (const Box& band : boxes) {
        for (int axis = 0; axis < 3; ++axis) {
            box.low[axis] = std::min(box.low[axis], band.low[axis]);
            box.high[axis] = std::max(box.high[axis], band.high[axis]);
        }
    }
    while (((m_count + (std::size_t{1} << m_depth) - 1) >> m_depth) > leafSize) {
        ++m_depth;
    }
    m_splits.resize((std::size_t{1} << m_depth) - 1);
    for (auto& coordinate : m_coordinates) {
        coordinate = MakeLargeArray<float>(m_count + leafSize);
        std::fill(coordinate.get() + m_count, coordinate.get() + m_count + leafSize, FLT_MAX);
    }
    m_indices = MakeLargeArray<std::uint32_t>(m_count);
    if (m_count == 0) {
        return;
    }

    // Levels with fewer nodes than bands: every band works on each node in turn. The root's
    // selection alone, on one thread, would take a third of the build. Then a few nodes and
    // subtrees per band, each taken by the next band free, so that a band on a busy core holds
    // up no other.
    std::vector<Part> level{{0, m_count, box}};
    unsigned depth = 0;
    const LargeArray<Entry> scratch = MakeLargeArray<Entry>(bands > 1 && m_depth > 0 ? m_count : 0);
    for (; depth < m_depth && level.size() < 4 * std::size_t{bands}; ++depth) {
        const std::size_t first = level.size() - 1;
        std::vector<Part> next(2 * level.size());
        if (level.size() < bands) {
            for (std::size_t i = 0; i < level.size(); ++i) {
                BuildNode(entries.get(), first + i, level[i], next[2 * i], next[2 * i + 1], scratch.get(), bands);
            }
        } else {
            ParallelPieces(
                level.size(), 1,
                [&](std::uint64_t i, std::uint64_t) {
                    BuildNode(entries.get(), first + i, level[i], next[2 * i], next[2 * i + 1], nullptr, 1);
                },
                bands);
        }
        level = std::move(next);
    }
    const std::size_t first = level.size() - 1;
    ParallelPieces(
        level.size(), 1,
        [&](std::uint64_t i, std::uint64_t) {
            BuildSubtree(entries.get(), first + i, level[i], depth);
            for (std::size_t k = level[i].begin; k < level[i].end; ++k) {
                for (int axis = 0; axis < 3; ++axis) {
                    m_coordinates[axis][k] = entries[k].position[axis];
                }
                m_indices[k] = entries[k].index;
            }
        },
        bands);
}

// Splits the node's entries at their median along the axis on which its box is widest; each
// half gets the box cut at the split.
void SampleTree::BuildNode(Entry* entries, std::size_t node, const Part& part, Part& first, Part& second,
                           Entry* scratch, unsigned bands) {
    std::uint32_t axis = 0;
    for (std::uint32_t a = 1; a < 3; ++a) {
        if (part.box.high[a] - part.box.low[a] > part.box.high[axis] - part.box.low[axis]) {
            axis = a;
        }
    }
    const std::size_t middle = Middle(part.begin, part.end);
    // A selection on one fixed coordinate, which it inlines.
    const auto select = [&](auto fixedAxis) {
        constexpr std::size_t a = decltype(fixedAxis)::value;
        Entry* const begin = entries + part.begin;
        Entry* const end = entries + part.end;
        if (scratch != nullptr) {
            ParallelSelectByCoordinate<a>(begin, entries + middle, end, scratch + part.begin, bands);
        } else {
            SelectByCoordinate<a>(begin, entries + middle, end);
        }
    };
    if (axis == 0) {
        select(std::integral_constant<std::size_t, 0>());
    } else if (axis == 1) {
        select(std::integral_constant<std::size_t, 1>());
    } else {
        select(std::integral_constant<std::size_t, 2>());
    }
    const float value = entries[middle].position[axis];
    m_splits[node] = {value, axis};
    first = {part.begin, middle, part.box};
    first.box.high[axis] = value;
    second = {middle, part.end, part.box};
    second.box.low[axis] = value;
}

void SampleTree::BuildSubtree(Entry* entries, std::size_t node, const Part& part, unsigned depth) {
    if (depth == m_depth) {
        return;
    }
    Part first, second;
    BuildNode(entries, node, part, first, second, nullptr, 1);
    BuildSubtree(entries, 2 * node + 1, first, depth + 1);
    BuildSubtree(entries, 2 * node + 2, second, depth + 1);
}

// The distances of a whole leaf's worth of points at once, in the order of the distance itself;
// the points past the leaf's end count as none. Most leaves a search reaches hold nothing nearer
// than the best so far and are passed after that one look, which takes the least of the
// distances in eight lanes at a time rather than one after the other.
void SampleTree::ScanLeaf(std::size_t begin, std::size_t end, const Point& query, Best& best) const {
    const float* x = m_coordinates[0].get() + begin;
    const float* y = m_coordinates[1].get() + begin;
    const float* z = m_coordinates[2].get() + begin;
    const std::size_t count = end - begin;
    constexpr std::size_t lanes = 8;
    // Past the leaf's end a distance is raised to the largest float, by a table rather than a
    // branch, which would keep the loop from computing several distances at a time.
    const float* floors = distanceFloors.values + (leafSize - count);
    float distances[leafSize];
    for (std::size_t i = 0; i < leafSize; ++i) {
        const float dx = query[0] - x[i];
        const float dy = query[1] - y[i];
        const float dz = query[2] - z[i];
        const float distance = dx * dx + dy * dy + dz * dz;
        distances[i] = distance < floors[i] ? floors[i] : distance;
    }
    float least[lanes];
    for (std::size_t lane = 0; lane < lanes; ++lane) {
        least[lane] = distances[lane];
    }
    for (std::size_t i = lanes; i < leafSize; i += lanes) {
        for (std::size_t lane = 0; lane < lanes; ++lane) {
            least[lane] = distances[i + lane] < least[lane] ? distances[i + lane] : least[lane];
        }
    }
    float nearest = least[0];
    for (std::size_t lane = 1; lane < lanes; ++lane) {
        nearest = least[lane] < nearest ? least[lane] : nearest;
    }
    if (!(nearest < best.squared || (best.found && nearest == best.squared))) {
        return;
    }
    // Of the leaf's points at that distance, the one of the lowest index.
    std::size_t chosen = count;
    for (std::size_t i = 0; i < count; ++i) {
        if (distances[i] == nearest && (chosen == count || m_indices[begin + i] < m_indices[begin + chosen])) {
            chosen = i;
        }
    }
    best.Consider(nearest, m_indices[begin + chosen], begin + chosen);
}

bool SampleTree::Nearest(const Point& query, std::uint32_t& index, float& squared) const {
    std::size_t place = 0;
    if (!NearestPlace(query, place, squared)) {
        return false;
    }
    index = m_indices[place];
    return true;
}

bool SampleTree::NearestPlace(const Point& query, std::size_t& place, float& squared) const {
    Best best;
    Search(query, best);
    if (!best.found) {
        return false;
    }
    place = best.place;
    squared = best.squared;
    return true;
}

// The first child holds entries at or below the split value, the second at or above it. The
// offsets are, per axis, the query's distance to the last split crossed on the way down: no
// entry of the node is nearer along that axis. Squared and summed in the order of the distance
// itself, their bound is never above a distance computed for an entry of the node, as rounding
// keeps order, so no entry nearer than the best, or as near, is ever passed over.
//
// The search runs down to the leaf on the query's side of every split, leaving each far side
// with its offsets and bound on a stack, and then takes the far sides back nearest first; a loop
// rather than a call per level, as most searches end after a leaf or two.
void SampleTree::Search(const Point& query, Best& best) const {
    struct FarSide {
        std::size_t node;
        std::size_t begin;
        std::size_t end;
        unsigned depth;
        float bound;
        Point offsets;
    };
    // One far side per level at most.
    FarSide stack[64];
    std::size_t pending = 0;
    std::size_t node = 0;
    std::size_t begin = 0;
    std::size_t end = m_count;
    unsigned depth = 0;
    Point offsets{0, 0, 0};
    while (true) {
        for (; depth < m_depth; ++depth) {
            const Split split = m_splits[node];
            // The four grandchildren share a cache line or two: their load starts while this
            // node's comparison decides which of them the search takes.
            if (depth + 2 < m_depth) {
                __builtin_prefetch(&m_splits[4 * node + 3]);
            }
            const std::size_t middle = Middle(begin, end);
            const float difference = query[split.axis] - split.value;
            FarSide& far = stack[pending++];
            far.offsets = offsets;
            far.offsets[split.axis] = difference;
            far.bound = far.offsets[0] * far.offsets[0] + far.offsets[1] * far.offsets[1] +
                        far.offsets[2] * far.offsets[2];
            far.depth = depth + 1;
            if (difference < 0) {
                far.node = 2 * node + 2;
                far.begin = middle;
                far.end = end;
                node = 2 * node + 1;
                end = middle;
            } else {
                far.node = 2 * node + 1;
                far.begin = begin;
                far.end = middle;
                node = 2 * node + 2;
                begin = middle;
            }
        }
        ScanLeaf(begin, end, query, best);
        // A point at the best distance may still have a lower index.
        while (pending > 0 && !(stack[pending - 1].bound <= best.squared)) {
            --pending;
        }
        if (pending == 0) {
            return;
        }
        const FarSide& next = stack[--pending];
        node = next.node;
        begin = next.begin;
        end = next.end;
        depth = next.depth;
        offsets = next.offsets;
    }
}

} // namespace Kor::Measure
