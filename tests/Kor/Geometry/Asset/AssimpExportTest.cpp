/*
 * Writes meshes through assimp into a temporary folder, reads them back with ReadAssimp and
 * compares geometry, attributes and texture paths. Three ways of writing are covered: WriteAssimp
 * with whole vectors, an AssimpExporter that gathers several meshes, and WriteAssimp with counts
 * and raw pointers. Formats may split or share vertices differently, so the round trip compares
 * the corner positions of the faces and not the index arrays. ReadAssimp replaces the contents of
 * the vector it is given, which lets a test use one vector for several files.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "Kor/Geometry/Asset/Assimp.h"
#include "Kor/Geometry/Mesh.h"
#include "MeshFixtures.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

namespace fs = std::filesystem;
using namespace Kor::Geometry::Asset;
using Kor::Geometry::AnyMesh;
using Kor::Geometry::Mesh;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::ThrownMessage;

// The corner positions of every face, in face order: equal for files that keep the geometry,
// however they share or split vertices.
std::vector<std::array<float, 3>> Corners(const std::vector<AnyMesh>& meshes) {
    // Only triangles are gathered, mesh after mesh; quads would be left out. The checked access
    // makes an index past the positions throw instead of reading foreign memory.
    std::vector<std::array<float, 3>> corners;
    for (const AnyMesh& mesh : meshes) {
        for (const auto& triangle : mesh.triangles) {
            for (const auto index : triangle) {
                corners.push_back(mesh.positions.at(index));
            }
        }
    }
    return corners;
}

std::vector<std::array<float, 3>> Corners(const Mesh& mesh) {
    std::vector<std::array<float, 3>> corners;
    for (const auto& triangle : mesh.triangles_) {
        for (int corner = 0; corner < 3; ++corner) {
            const auto& p = mesh.vertices_[triangle[corner]];
            // Narrowed to float, the type of the imported positions, so that both lists can be
            // compared exactly.
            corners.push_back({float(p.x()), float(p.y()), float(p.z())});
        }
    }
    return corners;
}

// Each attribute combination, written to each assimp format and imported again by assimp,
// keeps positions and triangles.
TEST(AssimpExport, ExportedFilesImportWithTheSameGeometry) {
    Kor::Testing::TemporaryDirectory folder;
    const std::string texture = folder / "tex.png";
    // These three bytes are no image; the expectations below concern the texture's path and not
    // its pixels.
    Kor::Testing::WriteFileBytes(texture, "png");
    struct Attributes {
        const char* name;
        bool normals, colors, uvs;
    };
    const Attributes combinations[] = {
        {"plain", false, false, false}, {"normals", true, false, false}, {"colours", false, true, false},
        {"textured", true, true, true}};
    for (const char* extension : {".obj", ".glb", ".dae", ".stl", ".fbx"}) {
        for (const Attributes& attributes : combinations) {
            // The fixture comes with every attribute and the unwanted ones are cleared. The
            // texture path is given only together with uvs, so the two are present or absent as a
            // pair.
            Mesh mesh = Kor::Testing::TexturedMesh(attributes.uvs ? texture : "");
            if (!attributes.normals) mesh.vertex_normals_.clear();
            if (!attributes.colors) mesh.vertex_colors_.clear();
            if (!attributes.uvs) mesh.uvs.clear();
            // The four combinations of a format share one path, so each write also has to replace
            // the file of the combination before.
            const std::string path = folder / (std::string("mesh") + extension);
            WriteAssimp(path, mesh.vertices_, mesh.vertex_normals_, mesh.vertex_colors_, mesh.uvs, mesh.triangles_,
                        {}, mesh.texture);
            const std::string context = std::string(extension) + " " + attributes.name;
            std::vector<AnyMesh> meshes;
            ReadAssimp(path, meshes);
            EXPECT_EQ(Corners(meshes), Corners(mesh)) << context;
            // STL stores one normal per facet and neither uvs nor a texture, so only its geometry
            // is compared. The extension is made a string because comparing the bare pointers
            // would compare addresses.
            if (attributes.uvs && std::string(extension) != ".stl") {
                ASSERT_EQ(meshes.size(), 1u);
                // The texture was given by its full path but comes back relative to the folder of
                // the model.
                EXPECT_EQ(meshes[0].texture, "tex.png") << context;
                EXPECT_EQ(meshes[0].uvs.size(), meshes[0].positions.size()) << context;
            }
            if (attributes.normals && std::string(extension) != ".stl") {
                EXPECT_EQ(meshes[0].normals.size(), meshes[0].positions.size()) << context;
            }
        }
    }
}

TEST(AssimpExport, MaterialsAndTexturePathsPerMesh) {
    Kor::Testing::TemporaryDirectory folder;
    // The subfolder shows that the stored path keeps the folders below the model, and not just the
    // file name.
    fs::create_directory(folder.Path() / "images");
    const std::string texture = (folder.Path() / "images/tex.png").string();
    Kor::Testing::WriteFileBytes(texture, "png");
    AssimpExporter exporter(true, true, true, true);
    exporter.AddMesh(Kor::Testing::TexturedMesh(""));
    exporter.AddMesh(Kor::Testing::TexturedMesh(texture));
    Mesh third = Kor::Testing::TexturedMesh("");
    exporter.AddMesh(std::move(third));
    EXPECT_EQ(third.vertices_.size(), 4u);  // the moving form copies
    // Writing twice shows that Write leaves the gathered meshes in place, so one exporter can
    // serve several files.
    for (int pass = 0; pass < 2; ++pass) {
        exporter.Write(folder / "three.obj");
        const std::string materials = ReadFileBytes(folder.Path() / "three.mtl");
        EXPECT_NE(materials.find("newmtl Material_0"), std::string::npos);
        EXPECT_NE(materials.find("newmtl Material_2"), std::string::npos);
        const auto second = materials.find("newmtl Material_1");
        ASSERT_NE(second, std::string::npos);
        // The first map_Kd of the whole file must be the one found from Material_1 onwards, so no
        // material written ahead of it names a texture.
        EXPECT_EQ(materials.find("map_Kd"), materials.find("map_Kd images/tex.png", second));
        std::vector<AnyMesh> meshes;
        ReadAssimp(folder / "three.obj", meshes);
        EXPECT_EQ(meshes.size(), 3u);
    }
    EXPECT_EQ(ThrownMessage([&] { exporter.Write(folder / "points.xyz"); }),
              "Unsupported assimp file format extension: " + (folder / "points.xyz"));
}

TEST(AssimpExport, RawArraysWithQuadsPointsAndFaceData) {
    Kor::Testing::TemporaryDirectory folder;
    const AnyMesh mesh = Kor::Testing::FullAnyMesh();
    // The elements lie back to back in their vector, so a pointer to the first number reaches all
    // 6 * 3 coordinates. The same holds for the indices. The counts are passed separately and must
    // match the arrays.
    const float* positions = mesh.positions[0].data();
    const auto* triangles = mesh.triangles[0].data();
    const auto* quads = mesh.quads[0].data();
    // Triangles and a quad without face data: one polygon mesh, triangles first.
    WriteAssimp(folder / "mixed.obj", 6, 2, 1, "", positions, nullptr, nullptr, nullptr, triangles, quads, nullptr,
                nullptr, nullptr, nullptr);
    std::vector<AnyMesh> meshes;
    ReadAssimp(folder / "mixed.obj", meshes);
    ASSERT_EQ(meshes.size(), 1u);
    EXPECT_EQ(meshes[0].triangles.size(), 2u);
    EXPECT_EQ(meshes[0].quads.size(), 1u);
    // Uvs per face corner are refused for quads. The 2 * 3 corners of the triangles come first in
    // faceUVs, so entry 6 belongs to the first corner of the quad.
    EXPECT_EQ(ThrownMessage([&] {
                  WriteAssimp(folder / "x.obj", 6, 2, 1, "", positions, nullptr, nullptr, nullptr, triangles, quads,
                              nullptr, nullptr, nullptr, mesh.faceUVs[6].data());
              }),
              "Not implemented.");
    // Face normals go to every corner of their triangle.
    WriteAssimp(folder / "flat.glb", 6, 2, 0, "", positions, nullptr, nullptr, nullptr, triangles, nullptr,
                mesh.faceNormals[0].data(), nullptr, nullptr, nullptr);
    ReadAssimp(folder / "flat.glb", meshes);
    ASSERT_EQ(meshes.size(), 1u);
    // Two triangles with three corners each give six normals. Entry 4 is the middle corner of the
    // second triangle and so carries the normal of that face.
    ASSERT_EQ(meshes[0].normals.size(), 6u);
    EXPECT_EQ(meshes[0].normals[4], (AnyMesh::Vector3{0, 0, -1}));
    // Without faces every vertex becomes a point.
    WriteAssimp(folder / "points.obj", 6, 0, 0, "", positions, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                nullptr, nullptr, nullptr);
    ReadAssimp(folder / "points.obj", meshes);
    ASSERT_EQ(meshes.size(), 1u);
    EXPECT_EQ(meshes[0].positions.size(), 6u);
    EXPECT_TRUE(meshes[0].triangles.empty());
    // Indices past the vertices are refused before anything is written.
    const std::uint32_t outside[3] = {0, 1, 6};
    // Six vertices allow the indices 0 to 5, so 6 is the smallest one that must be refused.
    EXPECT_EQ(ThrownMessage([&] {
                  WriteAssimp(folder / "bad.obj", 6, 1, 0, "", positions, nullptr, nullptr, nullptr, outside, nullptr,
                              nullptr, nullptr, nullptr, nullptr);
              }),
              "A face refers to the vertex 6, but the mesh has 6 vertices.");
    EXPECT_FALSE(fs::exists(folder.Path() / "bad.obj"));
    // The folder does not exist, so the write itself fails. Searching backwards from position 0
    // can match only at the start of the message, and the expected text stops after "x.", which
    // leaves the rest of the message open.
    EXPECT_EQ(ThrownMessage([&] {
                  WriteAssimp(folder / "missing/x.obj", 6, 0, 0, "", positions, nullptr, nullptr, nullptr, nullptr,
                              nullptr, nullptr, nullptr, nullptr, nullptr);
              }).rfind("Cannot write to " + (folder / "missing/x."), 0),
              0u);
}

} // namespace
