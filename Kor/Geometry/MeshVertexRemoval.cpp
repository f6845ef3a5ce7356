#include <algorithm>

#include "Kor/Core/Exception.h"
#include "Kor/Geometry/Mesh.h"

namespace Kor::Geometry {

namespace {

// Runs of the set flags, in index order.
std::vector<IndexRun> RunsOf(const std::vector<bool>& flags) {
    std::vector<IndexRun> runs;
    for (std::size_t i = 0; i < flags.size(); ++i) {
        if (!flags[i]) {
            continue;
        }
        if (!runs.empty() && static_cast<std::size_t>(runs.back().first) + runs.back().count == i) {
            ++runs.back().count;
        } else {
            runs.push_back({static_cast<std::int32_t>(i), 1});
        }
    }
    return runs;
}

std::vector<bool> FlagsOf(const std::vector<IndexRun>& runs, std::size_t size) {
    std::vector<bool> flags(size, false);
    for (const auto& run : runs) {
        std::fill_n(flags.begin() + run.first, run.count, true);
    }
    return flags;
}

std::int64_t EndOf(const std::vector<IndexRun>& runs) {
    return runs.empty() ? 0 : static_cast<std::int64_t>(runs.back().first) + runs.back().count;
}

// Moves the groups of `width` elements that the runs name from the array into taken (in order)
// and closes the gaps, keeping the order of the rest.
template <typename T>
void SplitAlongRuns(std::vector<T>& array, const std::vector<IndexRun>& runs, std::size_t width, std::vector<T>& taken) {
    taken.clear();
    taken.reserve(static_cast<std::size_t>(IndexCount(runs)) * width);
    std::size_t write = 0;
    std::size_t read = 0;
    const auto keepUntil = [&](std::size_t end) {
        for (; read < end; ++read) {
            array[write++] = std::move(array[read]);
        }
    };
    for (const auto& run : runs) {
        keepUntil(static_cast<std::size_t>(run.first) * width);
        const std::size_t end = (static_cast<std::size_t>(run.first) + run.count) * width;
        taken.insert(taken.end(), std::make_move_iterator(array.begin() + read), std::make_move_iterator(array.begin() + end));
        read = end;
    }
    keepUntil(array.size());
    array.resize(write);
}

// The array with the removed groups put back at the positions that the runs name.
template <typename T>
std::vector<T> MergeAlongRuns(const std::vector<T>& current, const std::vector<T>& removed,
                              const std::vector<IndexRun>& runs, std::size_t width) {
    std::vector<T> result;
    result.reserve(current.size() + removed.size());
    std::size_t c = 0;  // current elements copied
    std::size_t r = 0;  // removed elements copied
    for (const auto& run : runs) {
        const std::size_t before = static_cast<std::size_t>(run.first) * width - r;
        result.insert(result.end(), current.begin() + c, current.begin() + before);
        c = before;
        const std::size_t count = static_cast<std::size_t>(run.count) * width;
        result.insert(result.end(), removed.begin() + r, removed.begin() + r + count);
        r += count;
    }
    result.insert(result.end(), current.begin() + c, current.end());
    return result;
}

// New index of every kept vertex after the named vertices are taken out (removed ones get 0).
std::vector<int> KeptIndices(const std::vector<bool>& removedFlags) {
    std::vector<int> newIndex(removedFlags.size(), 0);
    int next = 0;
    for (std::size_t i = 0; i < removedFlags.size(); ++i) {
        if (!removedFlags[i]) {
            newIndex[i] = next++;
        }
    }
    return newIndex;
}

// Optional attribute array: split when the mesh has it, else the record holds none.
template <typename T>
void SplitAttribute(bool present, std::vector<T>& array, const std::vector<IndexRun>& runs, std::size_t width,
                    std::vector<T>& taken) {
    if (present) {
        SplitAlongRuns(array, runs, width, taken);
    } else {
        taken.clear();
    }
}

// Whether the mesh holds an attribute array that a record lacking it could not fill.
template <typename T>
void RefuseMissingAttribute(bool meshHasIt, const std::vector<T>& recordArray, std::int64_t recordCount,
                            const char* what) {
    if (meshHasIt && recordCount > 0 && recordArray.empty()) {
        KOR_THROW(std::string("Cannot insert the removed vertices.  The record has no ") + what + " but the mesh has.");
    }
}

template <typename T>
void InsertAttribute(std::vector<T>& array, const std::vector<T>& recordArray, const std::vector<IndexRun>& runs,
                     std::size_t width) {
    if (!recordArray.empty()) {
        array = MergeAlongRuns(array, recordArray, runs, width);
    }
}

// Which optional arrays a mesh carries, judged on the mesh as it was before a removal.
struct Presence {
    explicit Presence(const Mesh& mesh)
        : normals(mesh.HasVertexNormals()), colors(mesh.HasVertexColors()),
          uvs(mesh.HasVertices() && mesh.HasVertexUVs()), triangleNormals(mesh.HasTriangleNormals()),
          triangleUVs(mesh.HasTriangleUvs()) {}

    bool normals, colors, uvs, triangleNormals, triangleUVs;
};

// Takes out the vertices and triangles that the record's runs name and refills the record's
// data from the mesh. The runs must fit the mesh and the kept triangles use only kept vertices.
void ApplyRemoval(Mesh& mesh, RemovedElements& removed) {
    // Triangle attributes are judged before the vertices shrink: a removal that takes every
    // vertex must still record (and shrink) them, or its undo could not restore them.
    const Presence presence(mesh);
    const std::vector<int> newIndex = KeptIndices(FlagsOf(removed.vertices.indexes, mesh.vertices_.size()));

    SplitAlongRuns(mesh.vertices_, removed.vertices.indexes, 1, removed.vertices.points);
    SplitAttribute(presence.normals, mesh.vertex_normals_, removed.vertices.indexes, 1, removed.vertices.normals);
    SplitAttribute(presence.colors, mesh.vertex_colors_, removed.vertices.indexes, 1, removed.vertices.colors);
    SplitAttribute(presence.uvs, mesh.uvs, removed.vertices.indexes, 1, removed.vertices.uvs);
    KOR_ASSERT(IndexCount(removed.vertices.indexes) == static_cast<int>(removed.vertices.points.size()));

    SplitAlongRuns(mesh.triangles_, removed.triangles.indexes, 1, removed.triangles.points);
    for (auto& triangle : mesh.triangles_) {
        triangle = Eigen::Vector3i(newIndex[triangle[0]], newIndex[triangle[1]], newIndex[triangle[2]]);
    }
    SplitAttribute(presence.triangleNormals, mesh.triangle_normals_, removed.triangles.indexes, 1,
                   removed.triangles.normals);
    SplitAttribute(presence.triangleUVs, mesh.triangle_uvs_, removed.triangles.indexes, 3, removed.triangles.uvs);
    KOR_ASSERT(IndexCount(removed.triangles.indexes) == static_cast<int>(removed.triangles.points.size()));

    // Open3D's neighbour lists would name vertices that moved or are gone.
    mesh.adjacency_list_.clear();
}

} // namespace

RemovedElements Mesh::RemoveVertices(const std::vector<bool>& mask) {
    if (mask.size() != vertices_.size()) {
        KOR_THROW("Cannot remove mesh vertices by mask.  The mask has a different size than the vertices: [" +
                  std::to_string(mask.size()) + ", " + std::to_string(vertices_.size()) + "].");
    }
    RemovedElements removed;
    removed.vertices.indexes = RunsOf(mask);
    std::vector<bool> triangleFlags(triangles_.size(), false);
    for (std::size_t j = 0; j < triangles_.size(); ++j) {
        const auto& t = triangles_[j];
        triangleFlags[j] = mask[t[0]] || mask[t[1]] || mask[t[2]];
    }
    removed.triangles.indexes = RunsOf(triangleFlags);
    ApplyRemoval(*this, removed);
    return removed;
}

void Mesh::RemoveVertices(RemovedElements& removed) {
    const auto refuse = [] {
        KOR_THROW("Cannot remove the recorded vertices again.  The record does not fit the mesh.");
    };
    // Only the runs matter here: the data arrays are refilled from the mesh.
    removed.CheckRuns();
    if (EndOf(removed.vertices.indexes) > static_cast<std::int64_t>(vertices_.size()) ||
        EndOf(removed.triangles.indexes) > static_cast<std::int64_t>(triangles_.size())) {
        refuse();
    }
    // Every triangle that stays must use only vertices that stay.
    const std::vector<bool> removedVertices = FlagsOf(removed.vertices.indexes, vertices_.size());
    const std::vector<bool> removedTriangles = FlagsOf(removed.triangles.indexes, triangles_.size());
    for (std::size_t j = 0; j < triangles_.size(); ++j) {
        if (removedTriangles[j]) {
            continue;
        }
        for (int k = 0; k < 3; ++k) {
            const int v = triangles_[j][k];
            if (v < 0 || static_cast<std::size_t>(v) >= vertices_.size() || removedVertices[v]) {
                refuse();
            }
        }
    }
    ApplyRemoval(*this, removed);
}

void Mesh::InsertVertices(const RemovedElements& removed) {
    removed.CheckConsistency();
    const std::int64_t n = static_cast<std::int64_t>(vertices_.size());
    const std::int64_t T = static_cast<std::int64_t>(triangles_.size());
    const std::int64_t k = IndexCount(removed.vertices.indexes);
    const std::int64_t t = IndexCount(removed.triangles.indexes);
    const std::int64_t restoredCount = n + k;
    if (EndOf(removed.vertices.indexes) > restoredCount || EndOf(removed.triangles.indexes) > T + t ||
        restoredCount > std::numeric_limits<std::int32_t>::max()) {
        KOR_THROW("Cannot insert the removed vertices.  The record does not fit the mesh.");
    }
    const auto outside = [restoredCount](const Eigen::Vector3i& triangle, std::int64_t limit) {
        return triangle.minCoeff() < 0 || triangle.maxCoeff() >= limit;
    };
    for (const auto& triangle : removed.triangles.points) {
        if (outside(triangle, restoredCount)) {
            KOR_THROW("Cannot insert the removed vertices.  A recorded triangle names a vertex that does not exist.");
        }
    }
    for (const auto& triangle : triangles_) {
        if (outside(triangle, n)) {
            KOR_THROW("Cannot insert the removed vertices.  A triangle of the mesh names a vertex that does not exist.");
        }
    }
    const Presence presence(*this);
    RefuseMissingAttribute(presence.normals, removed.vertices.normals, k, "vertex normals");
    RefuseMissingAttribute(presence.colors, removed.vertices.colors, k, "vertex colors");
    RefuseMissingAttribute(presence.uvs, removed.vertices.uvs, k, "vertex texture coordinates");
    RefuseMissingAttribute(presence.triangleNormals, removed.triangles.normals, t, "triangle normals");
    RefuseMissingAttribute(presence.triangleUVs, removed.triangles.uvs, t, "triangle texture coordinates");
    // A recorded attribute goes back only into an array that holds one entry per element.
    if ((!removed.vertices.normals.empty() && vertex_normals_.size() != vertices_.size()) ||
        (!removed.vertices.colors.empty() && vertex_colors_.size() != vertices_.size()) ||
        (!removed.vertices.uvs.empty() && uvs.size() != vertices_.size()) ||
        (!removed.triangles.normals.empty() && triangle_normals_.size() != triangles_.size()) ||
        (!removed.triangles.uvs.empty() && triangle_uvs_.size() != 3 * triangles_.size())) {
        KOR_THROW("Cannot insert the removed vertices.  The record's attributes do not fit the mesh.");
    }

    // Where every current vertex lands once the recorded ones are back.
    std::vector<int> restoredIndex(static_cast<std::size_t>(n));
    {
        std::int64_t current = 0, inserted = 0;
        for (const auto& run : removed.vertices.indexes) {
            for (; current < run.first - inserted; ++current) {
                restoredIndex[current] = static_cast<int>(current + inserted);
            }
            inserted += run.count;
        }
        for (; current < n; ++current) {
            restoredIndex[current] = static_cast<int>(current + inserted);
        }
    }
    std::vector<Eigen::Vector3i> renumbered = triangles_;
    for (auto& triangle : renumbered) {
        triangle = Eigen::Vector3i(restoredIndex[triangle[0]], restoredIndex[triangle[1]], restoredIndex[triangle[2]]);
    }

    // Nothing has changed so far; from here on nothing can fail but memory.
    vertices_ = MergeAlongRuns(vertices_, removed.vertices.points, removed.vertices.indexes, 1);
    InsertAttribute(vertex_normals_, removed.vertices.normals, removed.vertices.indexes, 1);
    InsertAttribute(vertex_colors_, removed.vertices.colors, removed.vertices.indexes, 1);
    InsertAttribute(uvs, removed.vertices.uvs, removed.vertices.indexes, 1);
    triangles_ = MergeAlongRuns(renumbered, removed.triangles.points, removed.triangles.indexes, 1);
    InsertAttribute(triangle_normals_, removed.triangles.normals, removed.triangles.indexes, 1);
    InsertAttribute(triangle_uvs_, removed.triangles.uvs, removed.triangles.indexes, 3);
    adjacency_list_.clear();
}

} // namespace Kor::Geometry
