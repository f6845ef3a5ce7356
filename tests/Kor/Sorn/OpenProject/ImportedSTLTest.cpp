#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "ImportFixtures.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/Assimp.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Sorn/Operations/Import.h"
#include "Support/BinarySTL.h"
#include "Support/LogCapture.h"
#include "Support/TemporaryDirectory.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {
namespace {

using Geometry::AnyMesh;
using Point = std::array<float, 3>;
using Testing::BinarySTL;
using Testing::Facet;

Facet Triangle(const Point& a, const Point& b, const Point& c) {
    return {a[0], a[1], a[2], b[0], b[1], b[2], c[0], c[1], c[2]};
}

// Two corners far from everything else, so that the triangle of a corner under test has an
// area and no neighbour of its own.
Facet Spike(const Point& corner, int k) {
    const float far = 10.0f + static_cast<float>(k);
    return Triangle(corner, {far, 0, 0}, {0, far, 1});
}

std::vector<Facet> Box(const Point& low, float side) {
    std::vector<Facet> facets;
    const auto corner = [&](int i) {
        return Point{low[0] + ((i & 1) ? side : 0), low[1] + ((i & 2) ? side : 0), low[2] + ((i & 4) ? side : 0)};
    };
    for (const auto& face :
         {std::array<int, 4>{0, 2, 3, 1}, {4, 5, 7, 6}, {0, 1, 5, 4}, {2, 6, 7, 3}, {0, 4, 6, 2}, {1, 3, 7, 5}}) {
        facets.push_back(Triangle(corner(face[0]), corner(face[1]), corner(face[2])));
        facets.push_back(Triangle(corner(face[0]), corner(face[2]), corner(face[3])));
    }
    return facets;
}

float Up(float value, int steps) {
    for (int step = 0; step < steps; ++step) {
        value = std::nextafter(value, 2.0f);
    }
    return value;
}

// A rippled grid of 40 x 40 cells, its triangles shuffled, whose corners are copies of the grid
// points moved by a unit in the last place or, now and then, by exactly the welding tolerance.
std::vector<Facet> JitteredGrid() {
    constexpr int n = 41;
    std::mt19937 engine(60);
    std::uniform_int_distribution<int> pick(0, 11);
    const auto point = [](int x, int y) {
        return Point{0.25f + 0.005f * x, 0.25f + 0.005f * y,
                     0.25f + 0.01f * static_cast<float>(std::sin(0.3 * x + 0.2 * y))};
    };
    const auto copy = [&](Point p) {
        const int choice = pick(engine);
        if (choice < 6) {
            p[choice % 3] = Up(p[choice % 3], 1);
        } else if (choice == 11) {
            // Four units from a point in [0.25, 0.5), exactly the tolerance.
            p[0] = Up(p[0], 4);
        }
        return p;
    };
    std::vector<Facet> facets;
    for (int y = 0; y + 1 < n; ++y) {
        for (int x = 0; x + 1 < n; ++x) {
            facets.push_back(Triangle(copy(point(x, y)), copy(point(x + 1, y)), copy(point(x + 1, y + 1))));
            facets.push_back(Triangle(copy(point(x, y)), copy(point(x + 1, y + 1)), copy(point(x, y + 1))));
        }
    }
    std::shuffle(facets.begin(), facets.end(), engine);
    return facets;
}

struct Row {
    std::string name;
    std::string bytes;
    double scale = 1;
};

std::vector<Row> Rows() {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float u = std::ldexp(1.0f, -25); // a unit in the last place of a number in [0.25, 0.5)
    const Point b{0.25f, 0.25f, 0.25f};
    const Point centre{0.5f, 0.5f, 0.5f};
    const float step = std::ldexp(1.0f, -24); // half the tolerance
    // Neighbours at one distance from the centre in all six directions.
    const std::vector<Point> around = {centre,
                                       {0.5f + step, 0.5f, 0.5f},
                                       {0.5f, 0.5f - step, 0.5f},
                                       {0.5f, 0.5f, 0.5f + step},
                                       {0.5f - step, 0.5f, 0.5f},
                                       {0.5f, 0.5f + step, 0.5f},
                                       {0.5f, 0.5f, 0.5f - step}};
    std::vector<Facet> tied;
    for (int k = 0; k < 30; ++k) {
        tied.push_back(Spike(around[(5 * k) % around.size()], k));
    }
    // The founder's x and that of a later vertex cancel: a vertex of tiny x meets the sum
    // before or after the cancellation, at the same distance, depending on its corners' order.
    const Point founder{std::ldexp(1.0f, -25), 0, 0};
    const Point tiny{std::ldexp(1.0f, -78), std::ldexp(1.0f, -24), 0};
    const Point cancelling{-std::ldexp(1.0f, -25), std::ldexp(1.0f, -25), 0};
    auto boxes = Box({0, 0, 0}, 1);
    const auto second = Box({0.5f, 0.5f, 0.5f}, 2);
    boxes.insert(boxes.end(), second.begin(), second.end());
    const std::string solid =
        "solid part\n"
        "facet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n"
        "facet normal 0 0 1\nouter loop\nvertex 1 0 0\nvertex 1 1 0\nvertex 0 1 0\nendloop\nendfacet\n"
        "endsolid part\n";
    return {
        {"two triangles on an edge",
         BinarySTL({Triangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0}), Triangle({1, 0, 0}, {1, 1, 0}, {0, 1, 0})})},
        {"two closed boxes, one through the other", BinarySTL(boxes)},
        {"repeated corners, a line and a point among triangles",
         BinarySTL({Triangle({0, 0, 0}, {0, 0, 0}, {1, 0, 0}), Triangle({0, 0, 0}, {1, 0, 0}, {0, 1, 0}),
                    Triangle({0, 0, 0}, {1, 1, 1}, {2, 2, 2}), Triangle({3, 3, 3}, {3, 3, 3}, {3, 3, 3}),
                    Triangle({1, 0, 0}, {1, 1, 0}, {0, 1, 0})})},
        {"no face with an area",
         BinarySTL({Triangle({0, 0, 0}, {1, 1, 1}, {2, 2, 2}), Triangle({5, 5, 5}, {5, 5, 5}, {6, 6, 6})})},
        {"corners inside, at and beyond the tolerance",
         BinarySTL({Spike(b, 0), Spike({b[0] + 4 * u, b[1], b[2]}, 1), Spike({b[0] + 3 * u, b[1], b[2]}, 2),
                    Spike({b[0] + 6 * u, b[1], b[2]}, 3), Spike({b[0], b[1] + 2 * u, b[2]}, 4), Spike(b, 5)})},
        {"equal distances around a vertex", BinarySTL(tied)},
        {"equal distances over cancelling coordinates",
         BinarySTL({Spike(founder, 0), Spike(tiny, 1), Spike(cancelling, 2), Spike(tiny, 3)})},
        {"signed zeros", BinarySTL({Spike({0, 0, 0}, 0), Spike({-0.0f, 0, 0}, 1), Spike({0, -0.0f, -0.0f}, 2),
                                    Spike({-0.0f, 0, 0}, 3)})},
        {"corners that are no finite numbers",
         BinarySTL({Triangle({nan, 0, 0}, {1, 0, 0}, {0, 1, 0}), Triangle({inf, 0, 0}, {0, -1, 1}, {0, 1, -1}),
                    Triangle({5, 5, 5}, {6, 5, 5}, {5, 6, 5}), Triangle({inf, 0, 0}, {0, -2, 2}, {0, 2, -2}),
                    Triangle({nan, 0, 0}, {5, 5, 5}, {6, 5, 5})})},
        {"a header that begins with solid", BinarySTL(Box({1, 2, 3}, 10), "solid box")},
        {"a header that begins with ply", BinarySTL(Box({1, 2, 3}, 10), "ply\nformat binary_little_endian 1.0\n")},
        {"a colour in the header and coloured facets",
         BinarySTL(Box({1, 2, 3}, 10), "COLOR=\x10\x20\x30\xff", 0x8000 | 0x1234)},
        {"a jittered and shuffled grid", BinarySTL(JitteredGrid())},
        {"a jittered and shuffled grid in inches", BinarySTL(JitteredGrid()), 25.4},
        {"two solids of text", solid + solid},
    };
}

constexpr double weldingTolerance = 1.1920928955078125e-7;
using Error = Descriptors::Import::Error;

// What one import of a file gives: the bytes of the mesh file of each scan, why the file was
// ignored if it was, and the texts logged on the way.
struct Outcome {
    std::vector<std::string> meshFiles;
    std::optional<Error> ignored;
    std::vector<std::string> log;
};

// The import as written out step by step: every mesh that assimp reads, which gives each corner
// of an STL file a vertex of its own, scaled, cleaned, welded by vertex, given normals and
// written.
Outcome AssimpRoute(const std::string& file, double scale, const fs::path& folder) {
    Outcome outcome;
    const Testing::LogCapture log;
    std::vector<AnyMesh> meshes;
    try {
        Geometry::Asset::ReadAssimp(file, meshes);
    } catch (const std::exception&) {
        outcome.ignored = Error::CannotReadFile;
    }
    for (std::size_t i = 0; i < meshes.size(); ++i) {
        auto& mesh = meshes[i];
        mesh.texture.clear();
        mesh.uvs.clear();
        mesh.faceUVs.clear();
        mesh.Scale(scale);
        mesh.colors.clear();
        mesh.normals.clear();
        mesh.faceNormals.clear();
        mesh.RemoveSmallFaces(0);
        mesh.RemoveUnusedVertices();
        mesh.ShareSimilarVertices(weldingTolerance);
        if (mesh.positions.empty() || mesh.FaceCount() == 0) {
            outcome.ignored = Error::MeshIsEmpty;
            break;
        }
        mesh.ComputeVertexNormals();
        const auto path = folder / (std::to_string(i) + ".ply");
        Geometry::Asset::WritePLY(path.string(), mesh);
        outcome.meshFiles.push_back(Testing::ReadFileBytes(path));
    }
    outcome.log = log.Texts();
    return outcome;
}

Outcome Imported(const std::string& upload, double scale, const fs::path& folder) {
    Outcome outcome;
    const auto scans = folder / "Scans";
    fs::create_directories(scans);
    ImportResult result;
    {
        const Testing::LogCapture log;
        result = Import(upload, (folder / "Work").string(), scans.string(), 1, "part", scale, false,
                        [](const std::string&, std::int32_t, std::int32_t) {});
        outcome.log = log.Texts();
    }
    for (int scan = 1;; ++scan) {
        const auto name = "Scan-" + std::to_string(scan);
        const auto path = scans / name / (name + ".ply");
        if (!fs::exists(path)) {
            break;
        }
        outcome.meshFiles.push_back(Testing::ReadFileBytes(path));
    }
    if (!result.ignored.empty()) {
        outcome.ignored = result.ignored.front().error;
    }
    return outcome;
}

// Where two files first differ, for a readable failure.
std::string FirstDifference(const std::string& a, const std::string& b) {
    const auto [at, other] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
    return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size()) + ", first difference at byte " +
           std::to_string(at - a.begin());
}

// A binary STL entry of an archive is read without assimp and welded where identical corners
// share a vertex; the scans must be those of the import written out, to the byte, with the same
// log lines. An upload, which has no extension, goes through assimp and must give them too.
TEST(ImportedSTL, EqualsTheScansOfAssimpsMeshesWeldedVertexByVertex) {
    for (const auto& row : Rows()) {
        SCOPED_TRACE(row.name);
        const Testing::TemporaryDirectory folder;
        const auto file = folder.Path() / "part.stl";
        Testing::WriteFileBytes(file, row.bytes);
        fs::create_directories(folder.Path() / "Route");
        const Outcome expected = AssimpRoute(file.string(), row.scale, folder.Path() / "Route");

        const auto archive = folder / "upload.zip";
        Testing::PythonZip(archive, {{"part.stl", file.string()}});
        const auto upload = folder / "Import.bin";
        fs::copy_file(file, upload);
        for (const auto& input : {archive, upload}) {
            SCOPED_TRACE(input);
            const auto work = folder.Path() / fs::path(input).filename().replace_extension();
            const Outcome imported = Imported(input, row.scale, work);
            EXPECT_EQ(imported.ignored, expected.ignored);
            ASSERT_EQ(imported.meshFiles.size(), expected.meshFiles.size());
            for (std::size_t i = 0; i < expected.meshFiles.size(); ++i) {
                EXPECT_TRUE(imported.meshFiles[i] == expected.meshFiles[i])
                    << "scan " << i + 1 << ": " << FirstDifference(imported.meshFiles[i], expected.meshFiles[i]);
            }
            EXPECT_EQ(imported.log, expected.log);
        }
    }
}

} // namespace
} // namespace Kor::Sorn
