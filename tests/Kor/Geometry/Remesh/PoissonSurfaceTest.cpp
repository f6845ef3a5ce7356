#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <open3d/geometry/BoundingVolume.h>

#include "Kor/Geometry/Mesh.h"
#include "Kor/Geometry/PointCloud.h"
#include "Kor/Geometry/Remesh/FieldAligned.h"
#include "Support/MeshQuality.h"

namespace {

using Kor::Geometry::FieldAligned::Parameters;

// A closed, watertight scan of a real object.
const std::string bunnyPath = "/usr/share/glmark2/models/bunny.obj";

// The merge's simplify step asks for this many faces.
constexpr int kFaces = 20000;

// The surface the merge's reconstruction makes of a thin-walled object scanned inside and out:
// the bunny's points, and the same points a wall's thickness (1.5 voxels) further in, facing
// inwards. Where the walls come within a voxel of each other the reconstruction's cells hold
// both, and the surface gets edges with more than 2 faces, as real scans of thin parts do. The
// voxel is a 32nd of the object, coarser than the merge's qualities, which keeps the test quick.
Kor::Geometry::Mesh ThinWalledBunny() {
    if (!std::filesystem::exists(bunnyPath)) {
        ADD_FAILURE() << bunnyPath << " is missing: run scripts/install-dependencies.sh.";
        return {};
    }
    Kor::Geometry::Mesh bunny(bunnyPath);
    bunny.RemoveDuplicatedVertices();
    bunny.ComputeVertexNormals();
    const double side = bunny.GetAxisAlignedBoundingBox().GetExtent().maxCoeff();
    const float scale = 1.1f;
    const double voxel = side * scale / 32;
    Kor::Geometry::PointCloud cloud;
    for (std::size_t v = 0; v < bunny.vertices_.size(); ++v) {
        cloud.points_.push_back(bunny.vertices_[v]);
        cloud.normals_.push_back(bunny.vertex_normals_[v]);
    }
    for (std::size_t v = 0; v < bunny.vertices_.size(); ++v) {
        cloud.points_.push_back(bunny.vertices_[v] - 1.5 * voxel * bunny.vertex_normals_[v]);
        cloud.normals_.push_back(-bunny.vertex_normals_[v]);
    }
    // One thread, as the merge runs it: the same surface every time.
    return Kor::Geometry::Mesh::CreateWithPoisson(cloud, 1, static_cast<float>(voxel), scale, false, 1);
}

struct Flow {
    std::string name;
    int rosy, posy;
    bool pureQuad;
};

// The merge's three field-aligned simplifications of a reconstructed surface that is closed but has a
// few non-manifold edges: each result is closed and edge-manifold, at the size asked for.
TEST(PoissonSurface, RemeshesIntoAClosedManifoldSurface) {
    const Kor::Geometry::Mesh input = ThinWalledBunny();
    // Edges with more than 2 faces, and edges with other than 2 faces.
    const std::size_t nonManifold = input.GetNonManifoldEdges(true).size();
    ASSERT_EQ(input.GetNonManifoldEdges(false).size(), nonManifold);
    ASSERT_GT(nonManifold, 0u);
    RecordProperty("inputNonManifoldEdges", std::to_string(nonManifold));
    for (const Flow& flow :
         {Flow{"FlowTriangles", 6, 3, false}, Flow{"FlowQuads", 2, 4, true}, Flow{"FlowQuadDominant", 2, 4, false}}) {
        SCOPED_TRACE(flow.name);
        Parameters p;
        p.rosy = flow.rosy;
        p.posy = flow.posy;
        p.pureQuad = flow.pureQuad;
        p.faceCount = kFaces;
        const Kor::Testing::MeshQuality q =
            Kor::Testing::Quality(Kor::Geometry::FieldAligned::Remesh(input, p, {}), flow.posy == 3 ? 6 : 4);
        RecordProperty(flow.name + "Faces", std::to_string(q.faces));
        RecordProperty(flow.name + "BoundaryEdges", std::to_string(q.boundaryEdges));
        RecordProperty(flow.name + "NonManifoldEdges", std::to_string(q.nonManifoldEdges));
        EXPECT_EQ(q.boundaryEdges, 0);
        EXPECT_EQ(q.nonManifoldEdges, 0);
        EXPECT_NEAR(static_cast<double>(q.faces), kFaces, 0.1 * kFaces);
    }
}

} // namespace
