/*
 * Tests removing vertices from a mesh, undoing and redoing the removal, and keeping the records in
 * a file. RemoveVertices with a mask drops the marked vertices and the triangles that use them,
 * renumbers the rest and returns a record of what was taken; InsertVertices puts such a record
 * back, and RemoveVertices with a record repeats the removal. A record's indexes count in the mesh
 * as it was just before that removal, so several records must be undone in reverse order. Records
 * that are damaged or do not fit must be refused with the mesh or list left as it was.
 */
#include <cstring>
#include <functional>
#include <random>

#include <gtest/gtest.h>

#include "SphereFixture.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Geometry::IndexRun;
using Kor::Geometry::Mesh;
using Kor::Geometry::RemovedElements;

using Kor::Testing::ThrownMessage;

// Every array that the removal and its undo must carry, compared byte for byte.
void ExpectSameArrays(const Mesh& actual, const Mesh& expected) {
    // These checks do not stop at the first difference, so a failure shows which of the arrays
    // went wrong.
    EXPECT_EQ(actual.vertices_, expected.vertices_);
    EXPECT_EQ(actual.vertex_normals_, expected.vertex_normals_);
    EXPECT_EQ(actual.vertex_colors_, expected.vertex_colors_);
    EXPECT_EQ(actual.uvs, expected.uvs);
    EXPECT_EQ(actual.triangles_, expected.triangles_);
    EXPECT_EQ(actual.triangle_normals_, expected.triangle_normals_);
    EXPECT_EQ(actual.triangle_uvs_, expected.triangle_uvs_);
}

// Small enough to work out by hand. Vertices 1 and 2 belong to no triangle and vertex 4 to the
// second one alone. There are colours and triangle normals but no vertex normals or uvs, so absent
// attributes are covered too.
Mesh SixVertices() {
    Mesh mesh;
    for (int i = 0; i < 6; ++i) {
        mesh.vertices_.emplace_back(i, i * i, 0);
        mesh.vertex_colors_.emplace_back(i / 10.0, 0, 0);
    }
    mesh.triangles_ = {{0, 3, 5}, {3, 4, 5}};
    mesh.triangle_normals_ = {{0, 0, 1}, {0, 1, 0}};
    return mesh;
}

// The sphere with every attribute filled with distinct values.
Mesh RealSizeMesh() {
    // 400 rings of 300 vertices and two poles make 120002 vertices and 240000 triangles. The
    // vertex normals come with the sphere.
    Mesh mesh = Kor::Testing::SphereMesh(400, 300);
    for (std::size_t i = 0; i < mesh.vertices_.size(); ++i) {
        mesh.vertex_colors_.emplace_back((i % 255) / 255.0, (i % 7) / 7.0, 0.5);
        // The pair is different for each vertex, so a value that ends up at the wrong vertex
        // shows: vertex 1234 gets (0.234, 0.001).
        mesh.uvs.emplace_back(static_cast<float>(i % 1000) / 1000, static_cast<float>(i / 1000) / 1000);
    }
    for (std::size_t j = 0; j < mesh.triangles_.size(); ++j) {
        // The sign alternates, so normals shifted by one triangle no longer match.
        mesh.triangle_normals_.emplace_back(0, 0, j % 2 ? 1 : -1);
        for (int k = 0; k < 3; ++k) {
            // Texture coordinates are kept per corner, three in a row for each triangle.
            mesh.triangle_uvs_.emplace_back(j * 1e-6, k);
        }
    }
    return mesh;
}

TEST(VertexRemoval, MaskRemovalRecordsRunsAndRenumbers) {
    Mesh mesh = SixVertices();
    const RemovedElements removed = mesh.RemoveVertices({false, true, true, false, true, false});
    // A run is a first index and a length: vertices 1 and 2 form one run, vertex 4 another.
    EXPECT_EQ(removed.vertices.indexes, (std::vector<IndexRun>{{1, 2}, {4, 1}}));
    EXPECT_EQ(removed.vertices.points, (std::vector<Eigen::Vector3d>{{1, 1, 0}, {2, 4, 0}, {4, 16, 0}}));
    EXPECT_EQ(removed.vertices.colors.size(), 3u);
    EXPECT_TRUE(removed.vertices.normals.empty());
    EXPECT_EQ(mesh.vertices_, (std::vector<Eigen::Vector3d>{{0, 0, 0}, {3, 9, 0}, {5, 25, 0}}));
    // With 1, 2 and 4 gone, vertices 0, 3 and 5 become 0, 1 and 2, so the first triangle {0, 3, 5}
    // turns into {0, 1, 2}.
    EXPECT_EQ(mesh.triangles_, (std::vector<Eigen::Vector3i>{{0, 1, 2}}));
    EXPECT_EQ(removed.triangles.indexes, (std::vector<IndexRun>{{1, 1}}));
    // The triangle goes because it uses vertex 4. It is recorded with its old vertex numbers,
    // which are right again once the vertices are back.
    EXPECT_EQ(removed.triangles.points, (std::vector<Eigen::Vector3i>{{3, 4, 5}}));
    EXPECT_EQ(removed.triangles.normals, (std::vector<Eigen::Vector3d>{{0, 1, 0}}));
    EXPECT_EQ(mesh.triangle_normals_, (std::vector<Eigen::Vector3d>{{0, 0, 1}}));

    Mesh unchanged = SixVertices();
    EXPECT_TRUE(unchanged.RemoveVertices(std::vector<bool>(6, false)).Empty());
    ExpectSameArrays(unchanged, SixVertices());
    // The size is checked before anything is changed, as the comparison after it confirms.
    EXPECT_EQ(ThrownMessage([&] { unchanged.RemoveVertices(std::vector<bool>(5, true)); }),
              "Cannot remove mesh vertices by mask.  The mask has a different size than the vertices: [5, 6].");
    ExpectSameArrays(unchanged, SixVertices());
}

TEST(VertexRemoval, RemovingEveryVertexCanBeUndone) {
    Mesh mesh = SixVertices();
    const RemovedElements removed = mesh.RemoveVertices(std::vector<bool>(6, true));
    EXPECT_TRUE(mesh.vertices_.empty());
    EXPECT_TRUE(mesh.triangles_.empty());
    EXPECT_TRUE(mesh.triangle_normals_.empty());  // recorded, not left behind stale
    // No vertices are left to insert between, so the whole mesh has to come out of the record.
    mesh.InsertVertices(removed);
    ExpectSameArrays(mesh, SixVertices());
}

// Shares one large mesh and one mask among its tests, as building them is the slow part. Tests
// work on copies and must not change the shared objects.
class RealSizeRemoval : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Runs once before the first test of the suite; the pointers are null until then and are
        // freed after the last one.
        original = new Mesh(RealSizeMesh());
        // A random tenth of the vertices plus a whole cap, so that runs of every length occur.
        std::mt19937 engine(5);
        // The seed is fixed, so each run of the tests gets the same mask. The vertices are stored
        // ring by ring from the north pole, so the cap with z above 0.8 is one long run from index
        // 0: the pole and 82 rings, 24601 vertices.
        std::bernoulli_distribution pick(0.1);
        mask = new std::vector<bool>(original->vertices_.size());
        for (std::size_t i = 0; i < mask->size(); ++i) {
            (*mask)[i] = pick(engine) || original->vertices_[i].z() > 0.8;
        }
    }
    static void TearDownTestSuite() {
        delete original;
        delete mask;
    }

    static Mesh* original;
    static std::vector<bool>* mask;
};

Mesh* RealSizeRemoval::original = nullptr;
std::vector<bool>* RealSizeRemoval::mask = nullptr;

TEST_F(RealSizeRemoval, UndoRestoresEveryArrayAndRedoRepeatsTheRemoval) {
    ASSERT_GT(original->vertices_.size(), 100000u);
    Mesh mesh = *original;
    const RemovedElements first = mesh.RemoveVertices(*mask);
    // Kept for comparison with the redo, since the undo comes in between and changes the mesh
    // back.
    const Mesh afterRemoval = mesh;
    // Outside the cap about one vertex in ten goes, mostly in short runs, which yields thousands
    // of them.
    EXPECT_GT(first.vertices.indexes.size(), 1000u);
    EXPECT_EQ(first.vertices.uvs.size(), first.vertices.points.size());
    EXPECT_EQ(first.triangles.uvs.size(), 3 * first.triangles.points.size());
    for (const auto& t : mesh.triangles_) {
        // No triangle may still point past the shortened vertex array.
        ASSERT_LT(static_cast<std::size_t>(t.maxCoeff()), mesh.vertices_.size());
    }

    mesh.InsertVertices(first);
    ExpectSameArrays(mesh, *original);

    // A redo needs just the index runs. The removal fills in the points and attributes again, so
    // the record ends up equal to the first one and can serve for another undo.
    RemovedElements redo;
    redo.vertices.indexes = first.vertices.indexes;
    redo.triangles.indexes = first.triangles.indexes;
    mesh.RemoveVertices(redo);
    ExpectSameArrays(mesh, afterRemoval);
    EXPECT_TRUE(redo == first);
}

TEST_F(RealSizeRemoval, RecordFilesRoundTrip) {
    Mesh mesh = *original;
    // An empty record sits between two real ones, to show that it keeps its place in the file.
    std::vector<RemovedElements> records = {mesh.RemoveVertices(*mask), RemovedElements()};
    // Sized after the first removal, since this mask applies to the mesh which that removal left.
    std::vector<bool> second(mesh.vertices_.size(), false);
    second[0] = second[7] = second[8] = true;
    records.push_back(mesh.RemoveVertices(second));

    Kor::Testing::TemporaryDirectory directory;
    const std::string path = directory / "removed.bin";
    Kor::Geometry::WriteRemovedElements(path, records);
    // The list starts longer than the file's three records, so leftover entries or mere appending
    // would show in the size.
    std::vector<RemovedElements> read(5);
    Kor::Geometry::ReadRemovedElements(path, read);
    ASSERT_EQ(read.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_TRUE(read[i] == records[i]) << i;
    }
    // Undo in reverse order from the file gives the original back.
    read[2].CheckConsistency();
    // The second removal counted in the mesh left by the first, so it has to be put back before
    // it. The empty record between them has nothing to undo.
    mesh.InsertVertices(read[2]);
    mesh.InsertVertices(read[0]);
    ExpectSameArrays(mesh, *original);
}

TEST(RemovedElementsFile, LayoutOfEmptyLists) {
    Kor::Testing::TemporaryDirectory directory;
    Kor::Geometry::WriteRemovedElements(directory / "none", {});
    // A file begins with the number of records in 4 bytes, which is all there is when the list is
    // empty.
    EXPECT_EQ(Kor::Testing::ReadFileBytes(directory / "none"), std::string(4, '\0'));
    Kor::Geometry::WriteRemovedElements(directory / "one", {RemovedElements()});
    // An empty record is nine array counts of 4 bytes each, 36 in all. The lengths are given
    // explicitly because a string built from a plain literal would end at its first zero byte.
    EXPECT_EQ(Kor::Testing::ReadFileBytes(directory / "one"), std::string("\1\0\0\0", 4) + std::string(36, '\0'));
    std::vector<RemovedElements> read(2);
    Kor::Geometry::ReadRemovedElements(directory / "none", read);
    // Reading a file without records empties the list instead of leaving its two entries.
    EXPECT_TRUE(read.empty());

    const std::string missing = directory / "no/such/folder/file";
    EXPECT_EQ(ThrownMessage([&] { Kor::Geometry::WriteRemovedElements(missing, {}); }),
              "Cannot write to " + missing + ": No such file or directory.");
    EXPECT_EQ(ThrownMessage([&] {
                  std::vector<RemovedElements> list;
                  Kor::Geometry::ReadRemovedElements(missing, list);
              }),
              "Cannot read from " + missing + ": No such file or directory.");
}

// Raw bytes of a file with one record whose nine arrays are given as (count, bytes) pairs.
std::string RecordFile(const std::vector<std::pair<std::uint32_t, std::string>>& arrays) {
    std::string bytes("\1\0\0\0", 4);
    for (const auto& [count, body] : arrays) {
        // The count is given apart from the bytes, so a case can also describe arrays that
        // contradict each other.
        bytes.append(reinterpret_cast<const char*>(&count), 4);
        bytes += body;
    }
    return bytes;
}

std::string Runs(std::vector<IndexRun> runs) {
    // Copies the runs as they lie in memory, which is how the file holds them.
    return std::string(reinterpret_cast<const char*>(runs.data()), runs.size() * sizeof(IndexRun));
}

TEST(RemovedElementsFile, DamagedFilesAreRefusedAndTheListKept) {
    Mesh mesh = SixVertices();
    const RemovedElements record = mesh.RemoveVertices({false, true, true, false, true, false});
    Kor::Testing::TemporaryDirectory directory;
    const std::string valid = directory / "valid";
    Kor::Geometry::WriteRemovedElements(valid, {record});
    const std::string bytes = Kor::Testing::ReadFileBytes(valid);
    // The 24 bytes of one vertex or normal, three doubles.
    const std::string point(24, '\0');

    struct Case {
        const char* name;
        std::string bytes;
    };
    // Apart from the files that are cut, extended or given huge counts, each case breaks a single
    // rule and keeps the other numbers in agreement. For the overlapping runs, {1, 3} covers
    // vertices 1 to 3 and {2, 1} lies inside it, yet four points are supplied for 3 + 1 vertices,
    // so the overlap alone can cause the refusal.
    const Case cases[] = {
        {"cut short", bytes.substr(0, bytes.size() - 1)},
        {"cut in a count", bytes.substr(0, 6)},
        {"trailing bytes", bytes + "x"},
        {"huge record count", std::string("\xff\xff\xff\xff", 4)},
        {"huge element count", std::string("\1\0\0\0", 4) + std::string("\0\0\0\x80", 4)},
        {"runs descending",
         RecordFile({{2, Runs({{4, 1}, {1, 1}})}, {2, point + point}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""},
                     {0, ""}, {0, ""}})},
        {"runs overlapping",
         RecordFile({{2, Runs({{1, 3}, {2, 1}})}, {4, point + point + point + point}, {0, ""}, {0, ""}, {0, ""},
                     {0, ""}, {0, ""}, {0, ""}, {0, ""}})},
        {"negative run", RecordFile({{1, Runs({{-1, 1}})}, {1, point}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""},
                                     {0, ""}, {0, ""}})},
        {"points do not match the runs",
         RecordFile({{1, Runs({{0, 2}})}, {1, point}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""}})},
        {"normals do not match",
         RecordFile({{1, Runs({{0, 1}})}, {1, point}, {2, point + point}, {0, ""}, {0, ""}, {0, ""}, {0, ""}, {0, ""},
                     {0, ""}})},
    };
    for (const auto& c : cases) {
        const std::string path = directory / "damaged";
        Kor::Testing::WriteFileBytes(path, c.bytes);
        // The list already holds a record, so the test can tell a refusal that leaves it alone
        // from one that clears or partly fills it.
        std::vector<RemovedElements> list = {record};
        const std::string message = ThrownMessage([&] { Kor::Geometry::ReadRemovedElements(path, list); });
        // Just the start of the message is fixed; the reason after it differs from case to case.
        EXPECT_EQ(message.rfind("Cannot read from " + path + ": ", 0), 0u) << c.name << ": " << message;
        ASSERT_EQ(list.size(), 1u) << c.name;
        EXPECT_TRUE(list[0] == record) << c.name;
    }
}

TEST(RemovedElementsFile, RecordsThatDoNotFitTheMeshLeaveItAlone) {
    Mesh removedFrom = SixVertices();
    const RemovedElements record = removedFrom.RemoveVertices({false, true, true, false, true, false});
    const Mesh before = removedFrom;
    // Each entry spoils one thing in a record that otherwise fits. The mesh has 3 vertices and 1
    // triangle left, and the undo brings it back to 6 and 2, so valid vertex numbers end at 5 and
    // triangle numbers at 1.
    const std::function<void(RemovedElements&)> damages[] = {
        [](RemovedElements& r) { r.vertices.indexes.back().first = 40; },  // beyond the restored vertices
        [](RemovedElements& r) { r.triangles.indexes[0].first = 7; },      // beyond the restored triangles
        [](RemovedElements& r) { r.triangles.points[0][1] = 6; },          // names no vertex
        [](RemovedElements& r) { r.vertices.colors.clear(); },             // the mesh has colours to fill
        [](RemovedElements& r) { r.triangles.normals.clear(); },
        [](RemovedElements& r) { r.vertices.normals = r.vertices.points; },  // the mesh has no normals
        [](RemovedElements& r) { r.vertices.points.pop_back(); },
    };
    for (const auto& damage : damages) {
        RemovedElements damaged = record;
        damage(damaged);
        Mesh mesh = removedFrom;
        EXPECT_NE(ThrownMessage([&] { mesh.InsertVertices(damaged); }), "no exception");
        // All checks must come before the first change, or a refused record would leave the mesh
        // half restored.
        ExpectSameArrays(mesh, before);
    }

    // A redo needs runs that lie within the mesh and name every triangle of a removed vertex.
    Mesh original = SixVertices();
    // The runs are checked against the full mesh of 6 vertices and 2 triangles: {5, 2} would also
    // take a vertex 6, {1, 2} a triangle 2, and the last entry has its runs in descending order.
    const std::function<void(RemovedElements&)> redoDamages[] = {
        [](RemovedElements& r) { r.vertices.indexes = {{5, 2}}; },
        [](RemovedElements& r) { r.triangles.indexes = {{1, 2}}; },
        [](RemovedElements& r) { r.triangles.indexes.clear(); },  // triangle 1 would keep vertex 4
        [](RemovedElements& r) { r.vertices.indexes = {{3, 1}, {1, 1}}; },
    };
    for (const auto& damage : redoDamages) {
        RemovedElements damaged = record;
        damage(damaged);
        // A fresh copy for each case, so that one failure does not spoil the next.
        Mesh mesh = original;
        EXPECT_NE(ThrownMessage([&] { mesh.RemoveVertices(damaged); }), "no exception");
        ExpectSameArrays(mesh, SixVertices());
    }
}

} // namespace
