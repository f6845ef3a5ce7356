/*
 * Ray-casts ten partial scans of a known dragon mesh, runs the merge steps on them and measures
 * the results against that mesh. The suite's setup makes the scans and runs Combine and Remesh
 * once in a shared folder. The tests then open their own Merge objects on a directory, so state
 * passes from one object to the next through the files there. One test measures the remeshed
 * surface, one simplifies and textures it and then repeats the same request, and one tries the
 * field-aligned methods in a directory of its own.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <assimp/Importer.hpp>
#include <assimp/scene.h>
#include <gtest/gtest.h>
#include <open3d/geometry/BoundingVolume.h>
#include <open3d/geometry/TriangleMesh.h>
#include <open3d/io/TriangleMeshIO.h>
#include <opencv2/imgcodecs.hpp>

#include "Kor/Core/Rotation.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Support/CloudCompare.h"
#include "Support/ExampleData.h"
#include "Support/SyntheticScanner/MeshShape.h"
#include "Support/TemporaryDirectory.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using Sorn::Merge;
using Method = Sorn::Settings::Merge::Simplify::Method;

// A camera at the centre looking at the origin, image rows running down the world's -y.
Camera LookingAtOrigin(const cv::Vec3d& centre) {
    const cv::Vec3d z = cv::normalize(-centre);
    // A centre straight above or below the origin would make this cross product zero and leave the
    // x axis undefined, so views must keep away from the world's y axis.
    const cv::Vec3d x = cv::normalize(z.cross(cv::Vec3d(0, -1, 0)));
    const cv::Vec3d y = z.cross(x);
    // The camera's axes are the columns, so the matrix turns camera directions into world
    // directions. As z and x are perpendicular unit vectors, y needs no normalizing.
    const cv::Matx33d rotation(x[0], y[0], z[0], x[1], y[1], z[1], x[2], y[2], z[2]);
    Camera camera;
    camera.resolution = {480, 360};
    camera.focalLength = {560, 560};
    camera.principalPoint = {240, 180};
    camera.rotation = RotationVector(rotation);
    camera.translation = centre;
    return camera;
}

// The surface colour that every photo sees at a world point.
cv::Vec3b Paint(const cv::Vec3d& p) {
    // The values stay between 28 and 228, so they fit a byte and no painted pixel has the black of
    // the background.
    return cv::Vec3b(static_cast<uchar>(128 + 100 * std::sin(p[0] / 7)), static_cast<uchar>(128 + 100 * std::sin(p[1] / 5)),
                     static_cast<uchar>(128 + 100 * std::cos(p[2] / 9)));
}

// One partial scan by ray casting from the camera: a grid mesh of the hits in the camera's frame
// with normals toward the camera, written as a scan file, and the photo it took.
Merge::Scan ScanFrom(const MeshShape& shape, const Camera& camera, const std::string& name) {
    const int width = camera.resolution.width, height = camera.resolution.height;
    const RigidTransform toWorld = camera.CameraToWorld();
    // Maps a pixel to its vertex, with -1 where the ray hit nothing; the triangles below are built
    // from this grid.
    std::vector<int> vertexOf(static_cast<std::size_t>(width * height), -1);
    Geometry::Mesh mesh;
    cv::Mat photo(height, width, CV_8UC3, cv::Scalar(0, 0, 0));
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            // The added 0.5 sends the ray through the middle of the pixel. Normalizing makes the
            // distance along it a plain length, so ray * distance is the hit point.
            const cv::Vec3d ray = cv::normalize(cv::Vec3d((column + 0.5 - camera.principalPoint[0]) / camera.focalLength[0],
                                                          (row + 0.5 - camera.principalPoint[1]) / camera.focalLength[1], 1));
            const double distance = shape.Intersect(toWorld.translation, toWorld.rotation * ray);
            if (distance == noHit) {
                continue;
            }
            // The hit is kept in the camera's frame, because the scan's pose is stored beside the
            // mesh. The paint is looked up in world space instead, so that overlapping photos
            // agree on the colour of a point.
            const cv::Vec3d local = ray * distance;
            vertexOf[static_cast<std::size_t>(row * width + column)] = static_cast<int>(mesh.vertices_.size());
            mesh.vertices_.emplace_back(local[0], local[1], local[2]);
            photo.at<cv::Vec3b>(row, column) = Paint(toWorld.rotation * local + toWorld.translation);
        }
    }
    const auto vertex = [&](int row, int column) { return vertexOf[static_cast<std::size_t>(row * width + column)]; };
    // Neighbouring rays are about 300 / 560 = 0.54 apart at the distance of the dragon, so a gap
    // of 3 or more means a jump in depth. Without this limit, triangles would bridge the dragon's
    // outline to the parts behind it.
    const auto close = [&](int a, int b) { return (mesh.vertices_[a] - mesh.vertices_[b]).norm() < 3.0; };
    for (int row = 0; row + 1 < height; ++row) {
        for (int column = 0; column + 1 < width; ++column) {
            const int a = vertex(row, column), b = vertex(row, column + 1), c = vertex(row + 1, column),
                      d = vertex(row + 1, column + 1);
            // Each square of four pixels is cut along the diagonal b-c, so one missing corner
            // still leaves the other triangle. The order a, c, b, like b, c, d below, makes the
            // face normal point back at the camera.
            if (a >= 0 && b >= 0 && c >= 0 && close(a, b) && close(a, c) && close(b, c)) {
                mesh.triangles_.emplace_back(a, c, b);
            }
            if (b >= 0 && c >= 0 && d >= 0 && close(b, d) && close(c, d) && close(b, c)) {
                mesh.triangles_.emplace_back(b, c, d);
            }
        }
    }
    mesh.ComputeVertexNormals();
    for (std::size_t v = 0; v < mesh.vertices_.size(); ++v) {
        // The camera sits at the origin of this frame, so the vertex is also the vector from the
        // camera to it. A positive dot product means that the normal points away, and it is
        // flipped.
        if (mesh.vertex_normals_[v].dot(mesh.vertices_[v]) > 0) {
            mesh.vertex_normals_[v] = -mesh.vertex_normals_[v];
        }
    }
    Merge::Scan scan;
    scan.filename = name + ".ply";
    mesh.Write(scan.filename, true, true, true, true);
    scan.rotation = {camera.rotation[0], camera.rotation[1], camera.rotation[2]};
    scan.translation = {camera.translation[0], camera.translation[1], camera.translation[2]};
    Merge::Scan::Texture texture{camera, name + ".png"};
    cv::imwrite(texture.filename, photo);
    scan.textures.push_back(texture);
    return scan;
}

std::vector<cv::Vec3d> Vertices(const Geometry::Mesh& mesh) {
    std::vector<cv::Vec3d> vertices;
    for (const Eigen::Vector3d& v : mesh.vertices_) {
        vertices.emplace_back(v.x(), v.y(), v.z());
    }
    return vertices;
}

// Overlapping partial scans of the dragon, about 150 mm long, from cameras all around it, merged
// once at Medium quality for all tests of the suite.
class MergeDragonTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        folder = std::make_unique<TemporaryDirectory>();
        truth = std::make_unique<TrueMesh>(PlacedMesh(DragonPath("res2"), 150, {0, 0, 0}));
        const MeshShape shape(truth->vertices, truth->triangles);
        scans = std::make_unique<std::vector<Merge::Scan>>();
        // The cameras stand 36 degrees apart on a sphere of radius 300 and alternate between 35
        // degrees above and 30 below, so that the scans overlap and show the dragon from both
        // sides. View 0 stands at about (245.7, 172.1, 0).
        for (int view = 0; view < 10; ++view) {
            const double azimuth = 2 * CV_PI * view / 10;
            const double elevation = (view % 2 == 0 ? 35.0 : -30.0) * CV_PI / 180;
            const cv::Vec3d centre(300 * std::cos(elevation) * std::cos(azimuth), 300 * std::sin(elevation),
                                   300 * std::cos(elevation) * std::sin(azimuth));
            scans->push_back(ScanFrom(shape, LookingAtOrigin(centre), *folder / ("Scan-" + std::to_string(view))));
        }
        Merge merge(Directory());
        merge.Combine(*scans, [](const std::string&) {});
        // Empty settings give Medium quality, which the tests rely on when they ask for Medium and
        // expect nothing to do.
        merge.Remesh({}, Quietly);
    }
    static void TearDownTestSuite() {
        // Static members outlive the tests, so they are released by hand here, and the folder that
        // holds the scan files goes last.
        scans.reset();
        truth.reset();
        folder.reset();
    }

    static std::string Directory() { return *folder / "Merge"; }
    // The steps are 0 Combined, 1 Remeshed, 2 Simplified and 3 Textured.
    static std::string File(std::int32_t step) { return Directory() + "/" + Sorn::MeshName(step) + ".ply"; }
    static void Quietly(const std::string&, std::int32_t, std::int32_t) {}

    static std::unique_ptr<TemporaryDirectory> folder;
    static std::unique_ptr<TrueMesh> truth;
    static std::unique_ptr<std::vector<Merge::Scan>> scans;
};

std::unique_ptr<TemporaryDirectory> MergeDragonTest::folder;
std::unique_ptr<TrueMesh> MergeDragonTest::truth;
std::unique_ptr<std::vector<Merge::Scan>> MergeDragonTest::scans;

TEST_F(MergeDragonTest, TheRemeshedSurfaceLiesOnTheTrueOne) {
    const Geometry::Mesh combined(File(0));
    const double side = combined.GetAxisAlignedBoundingBox().GetExtent().maxCoeff();
    const Merge merge(Directory());
    // Medium quality divides the longest side, widened by a tenth, into 512 voxels: a side of 150
    // gives about 0.32. The comparison is exact, so 1.1f has to stay a float that is widened to
    // double; a plain 1.1 could round differently.
    EXPECT_EQ(merge.voxelSize, static_cast<float>(0.001953125 * side * static_cast<double>(1.1f)));
    // The suite's merge is shared: another test may have taken it further already.
    EXPECT_GE(merge.lastStep, 1);

    const Geometry::Mesh remeshed(File(1));
    std::vector<double> distances = CloudCompareDistances(Vertices(remeshed), *truth);
    for (double& distance : distances) {
        distance = std::abs(distance);
    }
    std::sort(distances.begin(), distances.end());
    // With 1000 sorted distances this is element 950, so up to a twentieth of the vertices may lie
    // further off without failing the test.
    const double percentile95 = distances[distances.size() * 95 / 100];
    RecordProperty("remeshed95", std::to_string(percentile95));
    std::cout << "Remeshed: " << remeshed.vertices_.size() << " vertices, 95th percentile of C2M " << percentile95
              << " mm\n";
    EXPECT_LT(percentile95, 0.2);
}

// Simplified to 50k triangles and textured at the full atlas size; the result reads back in other
// libraries, and the same request again rewrites nothing but the settings file.
TEST_F(MergeDragonTest, SimplifiedAndTexturedOnceAndKept) {
    Sorn::Settings::Merge::Simplify simplify;
    simplify.faceCount = 50000;
    {
        Merge merge(Directory());
        EXPECT_EQ(merge.CombineProgressTotal(*scans), 0);
        EXPECT_EQ(merge.RemeshProgressTotal(Sorn::Settings::Merge::Medium), 0);
        // The total is not compared here; the call lets the merge check its stored simplify result
        // against this request before texturing is counted.
        merge.SimplifyProgressTotal(simplify);
        // Texturing counts 23 steps and one more for each photo, and each of the ten scans has
        // one.
        EXPECT_EQ(merge.TexturizeProgressTotal(), 23 + 10);
        merge.Combine(*scans, [](const std::string&) { FAIL() << "a kept combine reports nothing"; });
        merge.Remesh({}, Quietly);
        merge.Simplify(simplify, Quietly);
        merge.Texturize([](const std::string&) {});
        EXPECT_LE(merge.meshes.at(2).triangles, 50000U);
        EXPECT_GT(merge.meshes.at(2).triangles, 45000U);
        EXPECT_EQ(merge.Descriptor().meshes.size(), 4U);
    }
    const cv::Mat image = cv::imread(Directory() + "/Textured.png", cv::IMREAD_UNCHANGED);
    EXPECT_LE(std::max(image.cols, image.rows), 4096);
    EXPECT_GT(image.cols, 0);

    Geometry::AnyMesh textured;
    Geometry::Asset::ReadPLY(File(3), textured, true);
    EXPECT_TRUE(textured.HasFaceUVs());
    open3d::geometry::TriangleMesh open3d;
    ASSERT_TRUE(open3d::io::ReadTriangleMesh(File(3), open3d));
    EXPECT_EQ(open3d.triangles_.size(), textured.triangles.size());
    Assimp::Importer importer;
    // The importer owns the scene, so it has to live as long as the scene is read. The flag 0 asks
    // for no post-processing, which could change the number of faces.
    const aiScene* scene = importer.ReadFile(File(3), 0);
    ASSERT_NE(scene, nullptr) << importer.GetErrorString();
    ASSERT_GE(scene->mNumMeshes, 1U);
    EXPECT_EQ(scene->mMeshes[0]->mNumFaces, textured.triangles.size());

    std::vector<fs::file_time_type> times;
    for (std::int32_t step = 0; step <= 3; ++step) {
        times.push_back(fs::last_write_time(File(step)));
    }
    const auto textureTime = fs::last_write_time(Directory() + "/Textured.png");
    const auto settingsTime = fs::last_write_time(Directory() + "/Settings.json");
    {
        // A new object knows the earlier work only from the settings file and the meshes on disk,
        // so zero totals show that the stored state is enough to keep each step.
        Merge merge(Directory());
        EXPECT_EQ(merge.CombineProgressTotal(*scans) + merge.RemeshProgressTotal(Sorn::Settings::Merge::Medium) +
                      merge.SimplifyProgressTotal(simplify) + merge.TexturizeProgressTotal(),
                  0);
        merge.Combine(*scans, [](const std::string&) {});
        merge.Remesh({}, Quietly);
        merge.Simplify(simplify, Quietly);
        merge.Texturize([](const std::string&) {});
        EXPECT_EQ(merge.lastStep, 3);
    }
    for (std::int32_t step = 0; step <= 3; ++step) {
        EXPECT_EQ(fs::last_write_time(File(step)), times[static_cast<std::size_t>(step)]) << Sorn::MeshName(step);
    }
    EXPECT_EQ(fs::last_write_time(Directory() + "/Textured.png"), textureTime);
    EXPECT_NE(fs::last_write_time(Directory() + "/Settings.json"), settingsTime);
}

// Each field-aligned method remeshes the dragon through the project's remeshing library. Its
// input is the true dragon decimated to 20k triangles: decimating the suite's remeshed surface of
// a million triangles instead took 18 s, for the same kind of surface.
TEST_F(MergeDragonTest, EachFieldAlignedMethodRemeshesTheDragon) {
    // A directory of its own keeps these results away from the suite's shared merge, whose steps
    // the other tests compare.
    const std::string directory = *folder / "Flow";
    Merge::Scan decimated;
    decimated.filename = *folder / "Decimated.ply";
    Geometry::Mesh dragon;
    for (const cv::Vec3d& v : truth->vertices) {
        dragon.vertices_.emplace_back(v[0], v[1], v[2]);
    }
    for (const cv::Vec3i& t : truth->triangles) {
        dragon.triangles_.emplace_back(t[0], t[1], t[2]);
    }
    Geometry::Mesh reduced = dragon.SimplifyQuadricDecimation(20000, 1.0, 1.0);
    // The dragon was built from bare vertices and triangles, so the normals have to be computed
    // before the scan is written.
    reduced.ComputeVertexNormals();
    reduced.Write(decimated.filename, true, true, true, true);
    // Without a remesh, the combined mesh is the input of Simplify. The object is gone after this
    // line, and the ones below find the mesh through the directory.
    Merge(directory).Combine({decimated}, [](const std::string&) {});
    for (const auto method : {Method::FlowTriangles, Method::FlowQuads, Method::FlowQuadDominant}) {
        SCOPED_TRACE(static_cast<int>(method));
        Sorn::Settings::Merge::Simplify settings;
        settings.method = method;
        settings.faceCount = 5000;
        Merge merge(directory);
        std::int32_t reports = 0;
        merge.Simplify(settings, [&](const std::string&, std::int32_t, std::int32_t) { ++reports; });
        // From the second method on, the directory holds the result of the method before. Reports
        // show that the changed method was computed and the old result not kept.
        EXPECT_GT(reports, 0);
        Geometry::AnyMesh result;
        Geometry::Asset::ReadPLY(directory + "/Simplified.ply", result, true);
        EXPECT_NO_THROW(result.Check());
        EXPECT_EQ(merge.meshes.at(2).quads, result.quads.size());
        // The requested 5000 faces are a target that these methods need not meet exactly, hence
        // the loose lower bound.
        EXPECT_GT(result.FaceCount(), 2000U);
        // FlowTriangles must give triangles alone and FlowQuads quads alone, while
        // FlowQuadDominant may mix them as long as the quads are more.
        if (method == Method::FlowTriangles) {
            EXPECT_TRUE(result.quads.empty());
        } else {
            EXPECT_GT(result.quads.size(), result.triangles.size());
        }
        if (method == Method::FlowQuads) {
            EXPECT_TRUE(result.triangles.empty());
        }
    }
}

} // namespace
} // namespace Kor::Testing
