#include "Kor/Measure/SampleTree.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <utility>

#include "Kor/Core/ParallelBands.h"

namespace Kor::Measure {

namespace {

// Leaves of up to 16: smaller ones make deeper trees that cost more to build and to descend
// than the scans they save; larger ones cost more to scan.
constexpr std::size_t leafSize = 16;

std::size_t Middle(std::size_t begin, std::size_t end) {
    return begin + (end - begin) / 2;
}

} // namespace

struct SampleTree::Best {
    float squared = FLT_MAX;
    std::uint32_t index = 0;
    bool found = false;

    void Consider(const Point& query, const Point& p, std::uint32_t pointIndex) {
        const float dx = query[0] - p[0];
        const float dy = query[1] - p[1];
        const float dz = query[2] - p[2];
        const float distance = dx * dx + dy * dy + dz * dz;
        if (distance < squared || (found && distance == squared && pointIndex < index)) {
            squared = distance;
            index = pointIndex;
            found = true;
        }
    }
};

SampleTree::SampleTree(const std::vector<Point>& points, unsigned bands) {
    bands = std::max(bands, 1u);
    m_entries.reserve(points.size());
    for (std::size_t i = 0; i < points.size(); ++i) {
        const Point& p = points[i];
        // A sample with a non-finite coordinate is never nearer than the largest float: it
        // could only disorder the splits.
        if (std::isfinite(p[0]) && std::isfinite(p[1]) && std::isfinite(p[2])) {
            m_entries.push_back({p, static_cast<std::uint32_t>(i)});
        }
    }
    const std::size_t count = m_entries.size();
    while (((count + (std::size_t{1} << m_depth) - 1) >> m_depth) > leafSize) {
        ++m_depth;
    }
    m_splits.resize((std::size_t{1} << m_depth) - 1);

    if (count == 0) {
        return;
    }
    Box box{m_entries[0].position, m_entries[0].position};
    for (const Entry& entry : m_entries) {
        for (int axis = 0; axis < 3; ++axis) {
            box.low[axis] = std::min(box.low[axis], entry.position[axis]);
            box.high[axis] = std::max(box.high[axis], entry.position[axis]);
        }
    }

    // Levels with fewer nodes than bands: one node per band at a time.
    std::vector<Part> level{{0, count, box}};
    unsigned depth = 0;
    for (; depth < m_depth && level.size() < bands; ++depth) {
        const std::size_t first = level.size() - 1;
        std::vector<Part> next(2 * level.size());
        ParallelBands(
            level.size(),
            [&](std::uint64_t begin, std::uint64_t end) {
                for (std::uint64_t i = begin; i < end; ++i) {
                    BuildNode(first + i, level[i], next[2 * i], next[2 * i + 1]);
                }
            },
            static_cast<unsigned>(level.size()));
        level = std::move(next);
    }
    const std::size_t first = level.size() - 1;
    ParallelBands(
        level.size(),
        [&](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t i = begin; i < end; ++i) {
                BuildSubtree(first + i, level[i], depth);
            }
        },
        bands);
}

// Splits the node's entries at their median along the axis on which its box is widest; each
// half gets the box cut at the split.
void SampleTree::BuildNode(std::size_t node, const Part& part, Part& first, Part& second) {
    std::uint32_t axis = 0;
    for (std::uint32_t a = 1; a < 3; ++a) {
        if (part.box.high[a] - part.box.low[a] > part.box.high[axis] - part.box.low[axis]) {
            axis = a;
        }
    }
    const auto entries = m_entries.begin();
    const std::size_t middle = Middle(part.begin, part.end);
    std::nth_element(entries + static_cast<std::ptrdiff_t>(part.begin), entries + static_cast<std::ptrdiff_t>(middle),
                     entries + static_cast<std::ptrdiff_t>(part.end),
                     [axis](const Entry& a, const Entry& b) { return a.position[axis] < b.position[axis]; });
    const float value = m_entries[middle].position[axis];
    m_splits[node] = {value, axis};
    first = {part.begin, middle, part.box};
    first.box.high[axis] = value;
    second = {middle, part.end, part.box};
    second.box.low[axis] = value;
}

void SampleTree::BuildSubtree(std::size_t node, const Part& part, unsigned depth) {
    if (depth == m_depth) {
        return;
    }
    Part first, second;
    BuildNode(node, part, first, second);
    BuildSubtree(2 * node + 1, first, depth + 1);
    BuildSubtree(2 * node + 2, second, depth + 1);
}

bool SampleTree::Nearest(const Point& query, std::uint32_t& index, float& squared) const {
    Best best;
    Point offsets{0, 0, 0};
    Search(0, 0, m_entries.size(), 0, query, offsets, best);
    if (!best.found) {
        return false;
    }
    index = best.index;
    squared = best.squared;
    return true;
}

// The first child holds entries at or below the split value, the second at or above it. The
// offsets are, per axis, the query's distance to the last split crossed on the way down: no
// entry of the node is nearer along that axis. Squared and summed in the order of the distance
// itself, their bound is never above a distance computed for an entry of the node, as rounding
// keeps order, so no entry nearer than the best, or as near, is ever passed over.
void SampleTree::Search(std::size_t node, std::size_t begin, std::size_t end, unsigned depth, const Point& query,
                        Point& offsets, Best& best) const {
    if (depth == m_depth) {
        for (std::size_t i = begin; i < end; ++i) {
            best.Consider(query, m_entries[i].position, m_entries[i].index);
        }
        return;
    }
    const Split split = m_splits[node];
    const std::size_t middle = Middle(begin, end);
    const float difference = query[split.axis] - split.value;
    const bool firstIsNear = difference < 0;
    if (firstIsNear) {
        Search(2 * node + 1, begin, middle, depth + 1, query, offsets, best);
    } else {
        Search(2 * node + 2, middle, end, depth + 1, query, offsets, best);
    }
    const float kept = offsets[split.axis];
    offsets[split.axis] = difference;
    const float bound = offsets[0] * offsets[0] + offsets[1] * offsets[1] + offsets[2] * offsets[2];
    // A point at the best distance may still have a lower index.
    if (bound <= best.squared) {
        if (firstIsNear) {
            Search(2 * node + 2, middle, end, depth + 1, query, offsets, best);
        } else {
            Search(2 * node + 1, begin, middle, depth + 1, query, offsets, best);
        }
    }
    offsets[split.axis] = kept;
}

} // namespace Kor::Measure
