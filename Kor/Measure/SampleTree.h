#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "Kor/Measure/LargeArray.h"

namespace Kor::Measure {

// A balanced KD-tree over a copy of the finite points, for the exact nearest point of many
// queries. It is built in bands: all bands share the selection of each of the top nodes, then
// the next free band takes the next node or subtree below them, so a million points take a
// fraction of what one thread needs.
class SampleTree {
public:
    using Point = std::array<float, 3>;

    SampleTree(const std::vector<Point>& points, unsigned bands);

    // The nearest point's index in the given points and its squared distance, computed as
    // dx * dx + dy * dy + dz * dz; false when no point lies at a squared distance below the
    // largest float, as for a query with a non-finite coordinate. Of points at the same
    // distance, the one of the lowest index, so that the answer depends on nothing but the
    // query and the points.
    bool Nearest(const Point& query, std::uint32_t& index, float& squared) const;

    // As Nearest, with the nearest point's place in the tree, below Size(): its position and
    // index are at hand there, where the search has just read them, and places near in number
    // are near in space.
    bool NearestPlace(const Point& query, std::size_t& place, float& squared) const;
    std::size_t Size() const { return m_count; }
    Point PointAt(std::size_t place) const {
        return {m_coordinates[0][place], m_coordinates[1][place], m_coordinates[2][place]};
    }
    std::uint32_t IndexAt(std::size_t place) const { return m_indices[place]; }

private:
    struct Entry {
        Point position;
        std::uint32_t index;
    };
    struct Split {
        float value;
        std::uint32_t axis;
    };
    // A box around the entries of a node, not always the tightest one.
    struct Box {
        Point low;
        Point high;
    };
    struct Part {
        std::size_t begin;
        std::size_t end;
        Box box;
    };
    struct Best;

    // With scratch, room for all entries, the node's selection is split into the bands.
    void BuildNode(Entry* entries, std::size_t node, const Part& part, Part& first, Part& second, Entry* scratch,
                   unsigned bands);
    void BuildSubtree(Entry* entries, std::size_t node, const Part& part, unsigned depth);
    void ScanLeaf(std::size_t begin, std::size_t end, const Point& query, Best& best) const;
    void Search(const Point& query, Best& best) const;

    std::size_t m_count = 0;
    // The points in the order of the leaves, each coordinate in an array of its own so that a
    // leaf's distances are computed several at a time; after the last point, a leaf's worth of
    // padding that no search takes.
    std::array<LargeArray<float>, 3> m_coordinates;
    LargeArray<std::uint32_t> m_indices;
    // The nodes above the leaves, in levels: node k has children 2k + 1 and 2k + 2. A node over
    // entries [begin, end) leaves [begin, middle) to its first child and [middle, end) to its
    // second, middle = begin + (end - begin) / 2; every leaf lies m_depth levels down.
    std::vector<Split> m_splits;
    unsigned m_depth = 0;
};

} // namespace Kor::Measure
