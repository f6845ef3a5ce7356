/*
 * Checks how a mesh carries its extra data: copies and moves to and from plain Open3D meshes,
 * image conversion between OpenCV and Open3D, texture bookkeeping, uvs projected from a camera,
 * and rigid transforms. A small textured triangle with its attributes filled in is the usual
 * start, so lost or stale data shows. Images are checked by converting there and back as well as
 * by exact bytes, and camera uvs are compared with OpenCV's own projection. Where a call refuses
 * its input, the full message is compared.
 */
#include <filesystem>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "Kor/Geometry/Mesh.h"
#include "Support/LogCapture.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Geometry::Mesh;

using Kor::Testing::ThrownMessage;

// Per-vertex and per-corner uvs hold the same values here because the single triangle uses
// vertices 0, 1, 2 in order.
Mesh TexturedTriangle() {
    Mesh mesh;
    mesh.vertices_ = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    mesh.vertex_normals_.assign(3, {0, 0, 1});
    mesh.triangles_ = {{0, 1, 2}};
    mesh.triangle_normals_ = {{0, 0, 1}};
    mesh.triangle_uvs_ = {{0, 0}, {1, 0}, {0, 1}};
    mesh.uvs = {{0, 0}, {1, 0}, {0, 1}};
    mesh.texture = "texture.png";
    mesh.SetName("named");
    return mesh;
}

cv::Mat RandomImage(int type) {
    // Five rows and seven columns, so swapped width and height would show.
    cv::Mat image(5, 7, type);
    // The upper bound of randu is exclusive, so 256 is needed for the value 255 to occur.
    cv::randu(image, cv::Scalar::all(0), cv::Scalar::all(256));
    return image;
}

// Size and type are compared first because cv::norm throws on images that differ in them. An
// infinity norm of 0 means that no channel of any pixel differs.
bool SameBytes(const cv::Mat& a, const cv::Mat& b) {
    return a.size() == b.size() && a.type() == b.type() && cv::norm(a, b, cv::NORM_INF) == 0;
}

TEST(Mesh, MovesTakeOverTheArraysAndCopiesKeepEverything) {
    Mesh source = TexturedTriangle();
    // Taken before the move, because the source is empty afterwards and can no longer serve as the
    // reference.
    const Mesh copy = source;
    EXPECT_EQ(copy.uvs, source.uvs);
    EXPECT_EQ(copy.GetName(), "named");
    EXPECT_EQ(copy.triangle_uvs_, source.triangle_uvs_);

    Mesh moved(std::move(source));
    EXPECT_EQ(moved.vertices_, copy.vertices_);
    EXPECT_EQ(moved.uvs, copy.uvs);
    EXPECT_EQ(moved.texture, "texture.png");
    EXPECT_TRUE(source.vertices_.empty());
    EXPECT_TRUE(source.triangles_.empty());
    EXPECT_TRUE(source.uvs.empty());
    // The standard promises an empty vector after move construction, but leaves a moved-from
    // string unspecified, so this asks for more than a plain string move guarantees.
    EXPECT_TRUE(source.texture.empty());

    Mesh target = TexturedTriangle();
    // Copies only the Open3D part, so no uvs or texture come along. Assigning it must clear those
    // the target already has, or they would describe the old triangle.
    open3d::geometry::TriangleMesh plain = copy;
    target = std::move(plain);
    EXPECT_EQ(target.vertices_, copy.vertices_);
    EXPECT_TRUE(target.uvs.empty());
    EXPECT_TRUE(target.texture.empty());
    EXPECT_TRUE(plain.vertices_.empty());

    target = TexturedTriangle();
    // The cast selects assignment from the base class; without it the whole mesh would be copied,
    // uvs included.
    target = static_cast<const open3d::geometry::TriangleMesh&>(copy);
    EXPECT_EQ(target.vertices_.size(), 3u);
    EXPECT_TRUE(target.uvs.empty());

    Mesh assigned;
    assigned = Mesh(copy);
    EXPECT_EQ(assigned.texture, "texture.png");
    EXPECT_EQ(assigned.triangles_, copy.triangles_);
}

TEST(MeshImages, ConversionsRoundTripWithAndWithoutFlip) {
    for (const int type : {CV_8UC1, CV_8UC3, CV_8UC4}) {
        const cv::Mat image = RandomImage(type);
        const cv::Mat original = image.clone();
        for (const bool flip : {false, true}) {
            const auto converted = Mesh::CreateImage(image, flip);
            // The flip must not happen in place: a cv::Mat header shares its pixels, so the
            // caller's image would change.
            EXPECT_TRUE(SameBytes(image, original));
            EXPECT_EQ(converted.width_, 7);
            EXPECT_EQ(converted.height_, 5);
            EXPECT_EQ(converted.num_of_channels_, image.channels());
            EXPECT_TRUE(SameBytes(Mesh::CreateCvMat(converted, flip), image)) << type << " " << flip;
        }
    }
    // Channel order and row order of the stored image: red first, bottom row first.
    cv::Mat bgr(2, 1, CV_8UC3);
    bgr.at<cv::Vec3b>(0, 0) = {1, 2, 3};
    bgr.at<cv::Vec3b>(1, 0) = {4, 5, 6};
    const auto flipped = Mesh::CreateImage(bgr, true);
    EXPECT_EQ(flipped.data_, (std::vector<std::uint8_t>{6, 5, 4, 3, 2, 1}));
    EXPECT_EQ(Mesh::CreateImage(bgr, false).data_, (std::vector<std::uint8_t>{3, 2, 1, 6, 5, 4}));
    // Single channel images are copied as they are, rows reversed by the flip.
    const cv::Mat gray = (cv::Mat_<std::uint8_t>(2, 2) << 1, 2, 3, 4);
    EXPECT_EQ(Mesh::CreateImage(gray, true).data_, (std::vector<std::uint8_t>{3, 4, 1, 2}));
    // A view into a larger image (not continuous) converts like a copy of it.
    const cv::Mat large = RandomImage(CV_8UC3);
    // A row of the view has 4 * 3 = 12 bytes, but rows lie 7 * 3 = 21 bytes apart. Copying the
    // block in one piece would take in pixels from outside the view.
    const cv::Mat view = large(cv::Rect(1, 1, 4, 3));
    EXPECT_TRUE(SameBytes(Mesh::CreateCvMat(Mesh::CreateImage(view, true), true), view));
}

TEST(MeshImages, RefusesUnsupportedFormats) {
    EXPECT_EQ(ThrownMessage([] { Mesh::CreateImage(cv::Mat(2, 2, CV_16UC3), false); }),
              "Cannot create Open3D image.  The image must be 8-bit with 1, 3 or 4 channels.");
    EXPECT_EQ(ThrownMessage([] { Mesh::CreateImage(cv::Mat(2, 2, CV_8UC2), true); }),
              "Cannot create Open3D image.  The image must have 1, 3 or 4 channels.");
    open3d::geometry::Image wide;
    // The arguments are width, height, channels and bytes per channel: the channel count is fine
    // here and only the sample size is refused.
    wide.Prepare(2, 2, 3, 2);
    EXPECT_EQ(ThrownMessage([&] { Mesh::CreateCvMat(wide, false); }), "Assertion failed: image.bytes_per_channel_ == 1");
    open3d::geometry::Image twoChannels;
    // Two channels of two bytes each break both rules. The expected message is about channels, so
    // that check has to come before the assertion on the sample size.
    twoChannels.Prepare(2, 2, 2, 2);
    EXPECT_EQ(ThrownMessage([&] { Mesh::CreateCvMat(twoChannels, false); }),
              "Cannot create OpenCV Mat.  The image must have 1, 3 or 4 channels.");
    EXPECT_TRUE(Mesh::CreateCvMat(Mesh::CreateImage(cv::Mat(0, 0, CV_8UC3), true), true).empty());
}

TEST(MeshTextures, AddRemoveAndFileTest) {
    Kor::Testing::TemporaryDirectory directory;
    Mesh mesh = TexturedTriangle();
    // Named in a folder of its own: whatever the working directory holds says nothing here.
    mesh.texture = directory / "texture.png";
    EXPECT_FALSE(mesh.HasTextureFile());
    // The content is not a real picture; the test asks only whether the file exists, not whether
    // it can be decoded.
    Kor::Testing::WriteFileBytes(mesh.texture, "png");
    EXPECT_TRUE(mesh.HasTextureFile());

    mesh.AddTexture(RandomImage(CV_8UC3));
    // An empty image between two real ones: removal must keep the order, so the four-channel image
    // ends up at index 1.
    mesh.textures_.emplace_back();
    mesh.AddTexture(RandomImage(CV_8UC4));
    mesh.RemoveEmptyTextures();
    ASSERT_EQ(mesh.textures_.size(), 2u);
    EXPECT_EQ(mesh.textures_[1].num_of_channels_, 4);

    // Material ids are set to show that removing the texture leaves them in place.
    mesh.triangle_material_ids_ = {0};
    mesh.RemoveTexture();
    EXPECT_TRUE(mesh.uvs.empty());
    EXPECT_TRUE(mesh.triangle_uvs_.empty());
    EXPECT_TRUE(mesh.textures_.empty());
    EXPECT_TRUE(mesh.texture.empty());
    EXPECT_EQ(mesh.triangle_material_ids_.size(), 1u);
    EXPECT_FALSE(mesh.HasTextureFile());
}

// The focal lengths, principal point and resolution differ between x and y, so mixing up the axes
// would change the uvs.
Kor::Camera TiltedCamera(std::vector<double> distortion) {
    Kor::Camera camera;
    camera.rotation = {0.1, -0.2, 0.05};
    camera.translation = {0.3, -0.1, -2};
    camera.resolution = {1280, 960};
    camera.focalLength = {1500, 1480};
    camera.principalPoint = {650, 470};
    camera.distortion = std::move(distortion);
    return camera;
}

TEST(MeshVertexUVs, MatchOpenCVsProjection) {
    Mesh mesh;
    // Spreads 50 points in rows of seven, with x from -0.07 to 0.05, y from -0.05 to 0.055 and
    // five depths, so that distortion acts differently across them.
    for (int i = 0; i < 50; ++i) {
        mesh.vertices_.emplace_back(0.02 * (i % 7) - 0.07, 0.015 * (i / 7) - 0.05, 0.01 * (i % 5));
    }
    // Zero, five and eight coefficients in OpenCV's order; the last three of eight form the
    // denominator of the radial term.
    const std::vector<std::vector<double>> distortions = {
        {},
        {-0.12, 0.08, 0.001, -0.0015, 0.02},
        {-0.12, 0.08, 0.001, -0.0015, 0.02, 0.03, -0.01, 0.005},
    };
    for (const auto& distortion : distortions) {
        const Kor::Camera camera = TiltedCamera(distortion);
        mesh.ComputeVertexUVs(camera);
        const Kor::RigidTransform worldToCamera = camera.WorldToCamera();
        cv::Vec3d rvec;
        // projectPoints takes the rotation as a vector, so the matrix has to be converted first.
        cv::Rodrigues(worldToCamera.rotation, rvec);
        std::vector<cv::Point3d> objectPoints;
        for (const auto& v : mesh.vertices_) {
            objectPoints.emplace_back(v.x(), v.y(), v.z());
        }
        std::vector<cv::Point2d> imagePoints;
        cv::projectPoints(objectPoints, rvec, cv::Vec3d(worldToCamera.translation), camera.CameraMatrix(),
                          distortion, imagePoints);
        ASSERT_EQ(mesh.uvs.size(), mesh.vertices_.size());
        for (std::size_t i = 0; i < imagePoints.size(); ++i) {
            // Uvs are pixels divided by the resolution. Image rows count downwards but v counts
            // upwards, so a pixel y of 240 of 960 becomes 0.75.
            EXPECT_NEAR(mesh.uvs[i][0], imagePoints[i].x / 1280, 1e-6);
            EXPECT_NEAR(mesh.uvs[i][1], 1 - imagePoints[i].y / 960, 1e-6);
        }
    }
}

TEST(MeshVertexUVs, OpticalAxisExtraTermsAndPointsBehind) {
    Kor::Camera camera;
    camera.resolution = {1000, 800};
    camera.focalLength = {900, 900};
    camera.principalPoint = {480, 410};
    Mesh mesh;
    mesh.vertices_ = {{0, 0, 3}, {0.5, 0.2, 2}, {0, 0, -1}, {1, 0, 0}};
    Kor::Testing::LogCapture log;
    mesh.ComputeVertexUVs(camera);
    // A point on the optical axis lands on the principal point whatever its depth: 480 / 1000 =
    // 0.48 and 1 - 410 / 800 = 0.4875.
    EXPECT_FLOAT_EQ(mesh.uvs[0][0], 0.48f);
    EXPECT_FLOAT_EQ(mesh.uvs[0][1], 1 - 410.0f / 800);
    // Behind the camera or in its plane there is no image point: a finite value outside.
    EXPECT_EQ(mesh.uvs[2], cv::Vec2f(-1, -1));
    EXPECT_EQ(mesh.uvs[3], cv::Vec2f(-1, -1));
    EXPECT_EQ(log.Texts(), std::vector<std::string>{"Create vertex UVs "});

    // Thin-prism and tilt terms (coefficients 9 to 14) play no part.
    camera.distortion = {-0.1, 0.05, 0.001, 0.002, 0.01, 0.02, 0.003, 0.004};
    mesh.ComputeVertexUVs(camera);
    const auto eight = mesh.uvs;
    for (const std::size_t count : {12u, 14u}) {
        // Only the added coefficients become 0.5; the first eight stay. Values this large would
        // visibly move the uvs if they were used, yet the results must be exactly equal.
        camera.distortion.resize(count, 0.5);
        mesh.ComputeVertexUVs(camera);
        EXPECT_EQ(mesh.uvs, eight);
    }

    camera.focalLength = {0, 900};
    // A single uv for four vertices acts as a marker: if it is still alone after the refusal, the
    // camera was checked before the uvs were touched.
    mesh.uvs = {{0.5f, 0.5f}};
    EXPECT_EQ(ThrownMessage([&] { mesh.ComputeVertexUVs(camera); }),
              "Cannot compute vertex texture coordinates from the camera.  The camera is not valid.");
    EXPECT_EQ(mesh.uvs.size(), 1u);
}

TEST(Mesh, RigidTransformWithScale) {
    Mesh mesh = TexturedTriangle();
    // Scaling comes after the translation: (1, 0, 0) moves to (2, 2, 3) and doubles to (4, 4, 6),
    // whereas scaling first would give (3, 2, 3). Normals take only the rotation and keep unit
    // length.
    mesh.Transform(Kor::RigidTransform(cv::Matx33d::eye(), cv::Vec3d(1, 2, 3)), 2);
    EXPECT_EQ(mesh.vertices_[1], Eigen::Vector3d(4, 4, 6));
    EXPECT_EQ(mesh.vertex_normals_[0], Eigen::Vector3d(0, 0, 1));

    // A quarter turn about z maps (x, y) to (-y, x). The matrix holds only 0 and ±1, so exact
    // comparison works.
    mesh.Transform(Kor::RigidTransform(cv::Matx33d(0, -1, 0, 1, 0, 0, 0, 0, 1), cv::Vec3d(0, 0, 0)), 1);
    EXPECT_EQ(mesh.vertices_[1], Eigen::Vector3d(-4, 4, 6));
    // A quarter turn about x takes the normal (0, 0, 1) to (0, -1, 0), for vertices and triangles
    // alike.
    mesh.Transform(Kor::RigidTransform(cv::Matx33d(1, 0, 0, 0, 0, -1, 0, 1, 0), cv::Vec3d(0, 0, 0)), 1);
    EXPECT_EQ(mesh.vertex_normals_[2], Eigen::Vector3d(0, -1, 0));
    EXPECT_EQ(mesh.triangle_normals_[0], Eigen::Vector3d(0, -1, 0));
    EXPECT_EQ(mesh.uvs, TexturedTriangle().uvs);
}

} // namespace
