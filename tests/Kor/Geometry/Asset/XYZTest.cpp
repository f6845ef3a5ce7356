/*
 * Checks the XYZ writer, reader and exporter against each other and against fixed text. The
 * written format is first pinned down character by character on a string stream; later tests write
 * files and read them back, so they rely on both directions. Reader cases feed text straight from
 * memory to show which lines count as points and when normals are given up. Normals come back
 * either for all the points or not at all.
 */
#include <sstream>

#include <gtest/gtest.h>

#include "Kor/Geometry/Asset/XYZ.h"
#include "Kor/Geometry/Mesh.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

using namespace Kor::Geometry::Asset;
using Points = std::vector<std::array<float, 3>>;

const std::string header = "# XYZ file produced by Quellfordstrand (https://quellfordstrand.example)\n";

// Each number has a place for its sign, blank when positive, and eight decimals. These nine
// significant digits are enough to tell any two floats apart, which is why 0.1f shows as
// 1.00000001e-01.
TEST(XYZ, WritesFixedWidthScientificLines) {
    std::ostringstream out;
    const float positions[6] = {1, -2, 3, 0.1f, 1e-20f, -12345.678f};
    const float normals[6] = {0, 0, 1, 0.6f, 0.8f, 0};
    WriteXYZ(out, 2, positions, normals);
    EXPECT_EQ(out.str(), header +
                             " 1.00000000e+00 -2.00000000e+00  3.00000000e+00  0.00000000e+00  0.00000000e+00  "
                             "1.00000000e+00\n"
                             " 1.00000001e-01  9.99999968e-21 -1.23456777e+04  6.00000024e-01  8.00000012e-01  "
                             "0.00000000e+00\n");
    std::ostringstream positionsOnly;
    // Null normals leave out the last three columns instead of filling them with zeros, and a
    // count of 1 takes only the first three floats.
    WriteXYZ(positionsOnly, 1, positions, nullptr);
    EXPECT_EQ(positionsOnly.str(), header + " 1.00000000e+00 -2.00000000e+00  3.00000000e+00\n");
}

TEST(XYZ, ReadsBackExactlyWhatWasWritten) {
    Kor::Testing::TemporaryDirectory folder;
    const std::vector<Eigen::Vector3d> positions{{0.1, -2.5e-7, 3e12}, {1.0 / 3, 2, 3}};
    const std::vector<Eigen::Vector3d> normals{{0, 0, 1}, {0.6, 0.8, 0}};
    WriteXYZ(folder / "points.xyz", positions, normals);
    Points readPositions, readNormals;
    ReadXYZ(folder / "points.xyz", readPositions, readNormals);
    ASSERT_EQ(readPositions.size(), 2u);
    ASSERT_EQ(readNormals.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        for (int axis = 0; axis < 3; ++axis) {
            // The inputs are doubles and the file keeps float precision, so 1.0 / 3 comes back as
            // the float nearest to it. The comparison is exact, without a tolerance.
            EXPECT_EQ(readPositions[i][axis], static_cast<float>(positions[i][axis]));
            EXPECT_EQ(readNormals[i][axis], static_cast<float>(normals[i][axis]));
        }
    }
    // Normals that do not match the positions in number are left out.
    WriteXYZ(folder / "points.xyz", positions, {normals[0]});
    // readNormals still holds two entries from the first read, so finding it empty also shows that
    // the reader clears it.
    ReadXYZ(folder / "points.xyz", readPositions, readNormals);
    EXPECT_EQ(readPositions.size(), 2u);
    EXPECT_TRUE(readNormals.empty());
}

TEST(XYZ, ReaderSkipsWhatIsNotAPoint) {
    std::string thousandComments, nineHundredNinetyNine;
    for (int i = 0; i < 1000; ++i) {
        thousandComments += "# comment\n";
    }
    // One comment line is 10 characters long with its line feed, so dropping the first 10 leaves
    // 999 lines.
    nineHundredNinetyNine = thousandComments.substr(10);
    struct Case {
        const char* name;
        std::string text;
        Points positions;
        std::size_t normals;
    };
    // One point without a full normal drops the normals of the whole file: in the first case three
    // of four lines have one, yet none is kept. A line such as "1 2 3 red" still counts as a
    // point. After 1000 lines in a row without a point at the start the reader gives up, while
    // after 999 it still finds the point.
    const Case cases[] = {
        {"normals dropped at line 3", "1 2 3 0 0 1\n4 5 6 0 1 0\n7 8 9\n10 11 12 1 0 0\n",
         {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}}, 0},
        {"commas are no separators", "1,2,3\n4 5 6\n", {{4, 5, 6}}, 0},
        {"a word after three numbers", "1 2 3 red\n4 5 6 0 0 1\n", {{1, 2, 3}, {4, 5, 6}}, 0},
        {"carriage returns", "1 2 3 0 0 1\r\n4 5 6 0 1 0\r\n", {{1, 2, 3}, {4, 5, 6}}, 2},
        {"1000 comment lines", thousandComments + "1 2 3\n", {}, 0},
        {"999 comment lines", nineHundredNinetyNine + "1 2 3\n", {{1, 2, 3}}, 0},
        {"no line feed at the end", "1 2 3", {{1, 2, 3}}, 0},
        {"garbage lines between points", "1 2 3\n\x01\x02garbage\n\n4 5 6\n", {{1, 2, 3}, {4, 5, 6}}, 0},
    };
    for (const Case& c : cases) {
        std::istringstream in(c.text);
        // The stray point must be gone even in the case where the reader finds no point at all.
        Points positions{{9, 9, 9}}, normals;
        ReadXYZ(in, positions, normals);
        EXPECT_EQ(positions, c.positions) << c.name;
        EXPECT_EQ(normals.size(), c.normals) << c.name;
    }
    // The words for NaN and infinity are read as numbers, so this line is a point and is not
    // skipped as garbage.
    std::istringstream special("nan inf -inf\n");
    Points positions, normals;
    ReadXYZ(special, positions, normals);
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_TRUE(std::isnan(positions[0][0]));
    EXPECT_TRUE(std::isinf(positions[0][2]));
}

TEST(XYZ, WriteErrorsAreReported) {
    Kor::Testing::TemporaryDirectory folder;
    // The folder "missing" is not created, so opening the file fails for writers and reader alike.
    const std::string path = folder / "missing/points.xyz";
    const float point[3] = {1, 2, 3};
    // The overload that takes pointers puts a space before the colon and the one that takes
    // vectors does not. The texts are compared exactly, so the two must stay distinct.
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { WriteXYZ(path, 1, point, nullptr); }),
              "Cannot write to " + path + " : No such file or directory.");
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { WriteXYZ(path, {{1, 2, 3}}, {}); }),
              "Cannot write to " + path + ": No such file or directory.");
    Points positions, normals;
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { ReadXYZ(path, positions, normals); }),
              "Cannot read from " + path + ": No such file or directory.");
}

TEST(XYZ, ExporterWritesNormalsOnlyWhenEveryMeshHasThem) {
    Kor::Testing::TemporaryDirectory folder;
    Kor::Geometry::Mesh bare;
    bare.vertices_ = {{1, 2, 3}};
    Kor::Geometry::Mesh withNormals = bare;
    withNormals.vertex_normals_ = {{0, 0, 1}};
    // Exports the meshes with a new exporter, reads the file back and returns the numbers of
    // points and normals in it. A new exporter per call keeps meshes of earlier calls out of the
    // counts.
    const auto written = [&](bool normals, std::vector<const Kor::Geometry::Mesh*> meshes) {
        XYZExporter exporter(normals);
        for (const auto* mesh : meshes) {
            exporter.AddMesh(*mesh);
        }
        exporter.Write(folder / "out.xyz");
        Points positions, readNormals;
        ReadXYZ(folder / "out.xyz", positions, readNormals);
        return std::make_pair(positions.size(), readNormals.size());
    };
    EXPECT_EQ(written(true, {&withNormals, &withNormals}), std::make_pair(std::size_t(2), std::size_t(2)));
    // One mesh without normals takes them from the whole file, but its point is still written.
    EXPECT_EQ(written(true, {&bare, &withNormals}), std::make_pair(std::size_t(2), std::size_t(0)));
    EXPECT_EQ(written(false, {&withNormals}), std::make_pair(std::size_t(1), std::size_t(0)));
}

} // namespace
