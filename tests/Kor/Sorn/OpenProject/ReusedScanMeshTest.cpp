#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "MeshEditsFixture.h"

namespace Kor::Sorn::ReusedScanMesh {
namespace {

// A project with two sphere scans, the second of more vertices than the first.
class ReusedMesh : public Testing::MeshEditsFixture {
protected:
    ReusedMesh() {
        AddSphereScan(1, 8);
        AddSphereScan(2, 12);
    }
};

// What a mesh holds before a scan is read into it.
struct Held {
    std::string name;
    std::function<Geometry::Mesh(const OpenProject&)> make;
};

// Every part of a mesh that a scan's file may leave out, filled.
Geometry::Mesh EverythingFilled(const OpenProject& open) {
    Geometry::Mesh mesh = open.ReadScan(2);
    mesh.ComputeTriangleNormals();
    mesh.uvs.assign(mesh.vertices_.size(), cv::Vec2f(0.25f, 0.75f));
    mesh.triangle_uvs_.assign(3 * mesh.triangles_.size(), Eigen::Vector2d(0.5, 0.5));
    mesh.triangle_material_ids_.assign(mesh.triangles_.size(), 0);
    mesh.textures_.emplace_back();
    mesh.texture = "Texture-0.png";
    mesh.adjacency_list_.resize(mesh.vertices_.size());
    return mesh;
}

TEST_F(ReusedMesh, AScanReadIntoAMeshThatHeldAnotherHoldsThatScanAlone) {
    const std::vector<Held> table{
        {"nothing", [](const OpenProject&) { return Geometry::Mesh(); }},
        {"the same scan", [](const OpenProject& open) { return open.ReadScan(1); }},
        {"a scan of more vertices", [](const OpenProject& open) { return open.ReadScan(2); }},
        {"every part of a mesh", EverythingFilled},
    };
    const Geometry::Mesh alone = open->ReadScan(1);
    for (const auto& held : table) {
        SCOPED_TRACE(held.name);
        Geometry::Mesh mesh = held.make(*open);
        open->ReadScan(1, mesh);
        EXPECT_TRUE(Testing::SameMesh(alone, mesh));
        EXPECT_EQ(mesh.texture, alone.texture);
        EXPECT_TRUE(mesh.textures_.empty());
        EXPECT_TRUE(mesh.triangle_material_ids_.empty());
        EXPECT_TRUE(mesh.adjacency_list_.empty());
    }
}

} // namespace
} // namespace Kor::Sorn::ReusedScanMesh
