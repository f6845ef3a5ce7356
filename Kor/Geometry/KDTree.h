#pragma once

#include <algorithm>
#include <array>
#include <cfloat>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>
#include <vector>

#include <nanoflann.hpp>

namespace Kor::Geometry {

// A KD-tree over a caller-owned array of points, which must stay alive and unchanged while the
// tree is used. The tree is built once, on the calling thread; searches only read it, so several
// threads may search one tree at once, each with its own result collector.
template <typename T, int D>
class KDTree_ {
public:
    using Index = std::uint32_t;
    using Neighbour = std::pair<Index, T>;  // index and squared distance

    // A non-owning view of D values per point, back to back.
    struct Points {
        const T* data = nullptr;
        std::size_t count = 0;

        Points() = default;
        Points(const T* data, std::size_t count) : data(data), count(count) {}
        // Any contiguous array of fixed-size points, e.g. std::vector<std::array<float, 3>>.
        template <typename Point>
        explicit Points(const std::vector<Point>& points)
            : data(reinterpret_cast<const T*>(points.data())), count(points.size()) {
            static_assert(sizeof(Point) == D * sizeof(T), "Points must hold exactly D values each.");
        }

        std::size_t kdtree_get_point_count() const { return count; }
        T kdtree_get_pt(Index i, std::size_t d) const { return data[static_cast<std::size_t>(i) * D + d]; }
        // No precomputed box: the tree measures the points while it is built.
        template <typename Box>
        bool kdtree_get_bbox(Box&) const {
            return false;
        }
    };

    // Every point strictly closer than the radius, sorted by ascending squared distance and equal
    // distances by index: what is found, and in which order, follows from the points alone and
    // never from the shape of the tree.
    struct RadiusResult {
        explicit RadiusResult(double radius) {
            const float r = static_cast<float>(radius);
            squaredRadius = r < 0 ? T(0) : static_cast<T>(r * r);
            // The tree skips a cell by its distance summed up in rounded steps, which can come
            // out a few roundings above the distance of a point inside; skipping only beyond a
            // margin loses no point that the strict test below takes.
            searchBound = squaredRadius + squaredRadius / 1024 + 1024 * std::numeric_limits<T>::denorm_min();
        }

        T squaredRadius;
        T searchBound;
        std::vector<Neighbour> neighbours;

        // nanoflann's result-set interface.
        void init() {}
        std::size_t size() const { return neighbours.size(); }
        bool full() const { return true; }
        T worstDist() const { return searchBound; }
        bool addPoint(T distance, Index index) {
            if (distance < squaredRadius) {
                neighbours.emplace_back(index, distance);
            }
            return true;
        }
        void Sort() {
            std::sort(neighbours.begin(), neighbours.end(), [](const Neighbour& a, const Neighbour& b) {
                return a.second < b.second || (a.second == b.second && a.first < b.first);
            });
        }
    };

    // The N nearest points in ascending order of distance; count tells how many were found.
    template <std::size_t N>
    struct KNNResult_ {
        std::array<Index, N> indices{};
        std::array<T, N> distances{};
        std::size_t count = 0;

        KNNResult_() { distances.fill(static_cast<T>(FLT_MAX)); }

        // nanoflann's result-set interface.
        std::size_t size() const { return count; }
        bool full() const { return count == N; }
        T worstDist() const { return distances[N - 1]; }
        bool addPoint(T distance, Index index) {
            if (!(distance < distances[N - 1])) {
                return true;
            }
            std::size_t slot = count < N ? count : N - 1;
            for (; slot > 0 && distances[slot - 1] > distance; --slot) {
                distances[slot] = distances[slot - 1];
                indices[slot] = indices[slot - 1];
            }
            distances[slot] = distance;
            indices[slot] = index;
            if (count < N) {
                ++count;
            }
            return true;
        }
    };
    using KNNResult = KNNResult_<1>;

    // Leaves of up to leafSize points: larger leaves make fewer nodes and slower searches.
    explicit KDTree_(const Points& points, std::size_t leafSize = 15)
        : m_points(points), m_index(D, m_points, nanoflann::KDTreeSingleIndexAdaptorParams(leafSize)) {}

    KDTree_(const KDTree_&) = delete;
    KDTree_& operator=(const KDTree_&) = delete;

    std::size_t Size() const { return m_points.count; }

    void RadiusSearch(const T* query, RadiusResult& result) const {
        result.neighbours.clear();
        m_index.findNeighbors(result, query, nanoflann::SearchParams());
        result.Sort();
    }

    template <std::size_t N>
    void NearestSearch(const T* query, KNNResult_<N>& result) const {
        m_index.findNeighbors(result, query, nanoflann::SearchParams());
    }

private:
    using Index_ = nanoflann::KDTreeSingleIndexAdaptor<nanoflann::L2_Simple_Adaptor<T, Points, T, Index>, Points, D, Index>;

    Points m_points;
    Index_ m_index;
};

using KDTree = KDTree_<float, 3>;

} // namespace Kor::Geometry
