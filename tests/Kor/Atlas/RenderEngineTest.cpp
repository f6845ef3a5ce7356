/*
 * Small meshes are rendered through the atlas engine on a GL context, and the texels read back are
 * compared with values worked out on the CPU from the view matrices or from OpenCV's camera model.
 * A test normally loads mesh, bounding box corners and canonical views with Load, calls Atlas with
 * a photo and a camera, and finds its texels through a view's port. The surfaces checked for
 * colour face +z, so those tests look at views[1], the view along -z. Two parameterised suites
 * cover visibility and weights, and refused input. The last test follows the ownership of the
 * returned texture when the caller swaps it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "Kor/Atlas/Canonical.h"
#include "Kor/Atlas/RenderEngine.h"
#include "LiveGLNames.h"
#include "MeshFixtures.h"
#include "Support/ThrownMessage.h"
#include "TextureFormat.h"
#include "tests/Kor/GL/GLTest.h"

namespace {

using Kor::Atlas::Canonical;
using Kor::Atlas::RenderEngine;
using Kor::Geometry::AnyMesh;

// Maps a world point to the clip space of the view's port: the model transform applies first, then
// the view matrix shared by the whole class, then the projection. Callers read the result without
// dividing by w, so they count on an orthographic projection.
cv::Matx44d ViewMatrix(const Canonical::View& view) {
    return view.projection * Canonical::View::view * view.modelView;
}

// Brings the engine into the state that Atlas needs. The box corners are a public field that the
// caller fills in, and they must come from the same mesh as the positions, as must the box given
// to Canonical.
void Load(RenderEngine& engine, const AnyMesh& mesh, double scale, int maximumSize) {
    engine.SetMesh(mesh.positions, mesh.normals, mesh.triangles);
    engine.boundingBoxCorners = Kor::Testing::BoxCorners(mesh);
    engine.SetCanonical(Canonical(mesh.AxisAlignedBoundingBox(), scale, maximumSize, 8));
}

// GL returns the bottom row first, so row y of the matrix is texel row y of the texture and ports
// can be used as indices without a flip.
cv::Mat ReadAtlas(const Kor::GL::Texture& texture) {
    cv::Mat atlas;
    texture.Read(atlas, GL_RGBA, GL_FLOAT);
    return atlas;
}

// Takes the middle of the port, which is well clear of the empty margin around the view. Integer
// division is enough because the callers' surfaces have one colour.
cv::Vec4f TexelAt(const cv::Mat& atlas, const cv::Rect& port) {
    return atlas.at<cv::Vec4f>(port.y + port.height / 2, port.x + port.width / 2);
}

// Adds nothing to GLTest but gives these tests their own suite name and the parameterised fixtures
// below a common base.
class RenderEngineTest : public Kor::Testing::GLTest {};

// The depth of each view's centre texel is the depth of the cube face that the view looks at
// first; the margin keeps the cleared depth.
TEST_F(RenderEngineTest, AtlasDepthOfAUnitCubeIsTheNearFacePerView) {
    const AnyMesh cube = Kor::Testing::Box({0, 0, 0}, {1, 1, 1}, 1);
    RenderEngine engine;
    Load(engine, cube, 64.0, 512);
    // Points on the face each view meets first: views look along +z, -z, +y, -y, +x, -x.
    const std::vector<cv::Vec4d> nearFaces{{0.5, 0.5, 0, 1}, {0.5, 0.5, 1, 1}, {0.5, 0, 0.5, 1},
                                           {0.5, 1, 0.5, 1}, {0, 0.5, 0.5, 1}, {1, 0.5, 0.5, 1}};
    // The order of nearFaces must match the order of the canonical views, since v indexes both.
    for (std::size_t v = 0; v < engine.canonical.views.size(); ++v) {
        const Canonical::View& view = engine.canonical.views[v];
        cv::Mat depth;
        engine.AtlasDepth(depth, ViewMatrix(view), view.port.size());
        ASSERT_EQ(depth.type(), CV_16UC1);
        ASSERT_EQ(depth.size(), view.port.size());
        const double clipZ = (ViewMatrix(view) * nearFaces[v])[2];
        // GL maps clip depth -1..1 to window depth 0..1, which 16 bits store as 0..65535: a clip
        // depth of 0 becomes 32767.5. The tolerance of 2 steps absorbs rounding in the projection
        // and the conversion.
        const double expected = (clipZ * 0.5 + 0.5) * 65535;
        EXPECT_NEAR(depth.at<std::uint16_t>(depth.rows / 2, depth.cols / 2), expected, 2.0) << "view " << v;
        // The two opposite corners lie in the margin, where nothing is drawn, so they hold the far
        // value 1.0, stored as 65535.
        EXPECT_EQ(depth.at<std::uint16_t>(0, 0), 65535) << "view " << v;
        EXPECT_EQ(depth.at<std::uint16_t>(depth.rows - 1, depth.cols - 1), 65535) << "view " << v;
    }
}

// Row 0 is the bottom of the viewport, and an odd width still gives exactly that many columns.
TEST_F(RenderEngineTest, AtlasDepthOfAnOddWidthKeepsRowOrderAndWidth) {
    // A rectangle over the lower half of the viewport at depth 0 (window depth 0.5).
    const AnyMesh lowerHalf = Kor::Testing::Rectangle({-1, -1, 0}, {2, 0, 0}, {0, 1, 0}, 1);
    RenderEngine engine;
    engine.SetMesh(lowerHalf.positions, lowerHalf.normals, lowerHalf.triangles);
    cv::Mat depth;
    // With the identity matrix the positions are clip coordinates already: y from -1 to 0 fills
    // rows 0 and 1 of the 4. Five 16-bit values make a row of 10 bytes, not a multiple of GL's
    // default pack alignment of 4, so a readback that mishandled row padding would shift the later
    // rows.
    engine.AtlasDepth(depth, cv::Matx44d::eye(), cv::Size(5, 4));
    ASSERT_EQ(depth.size(), cv::Size(5, 4));
    for (int x = 0; x < 5; ++x) {
        EXPECT_NEAR(depth.at<std::uint16_t>(0, x), 32768, 1) << x;
        EXPECT_NEAR(depth.at<std::uint16_t>(1, x), 32768, 1) << x;
        EXPECT_EQ(depth.at<std::uint16_t>(2, x), 65535) << x;
        EXPECT_EQ(depth.at<std::uint16_t>(3, x), 65535) << x;
    }
}

// A photo whose blue channel is the column and green the row: every atlas texel of the plane
// must carry the colour at the point where OpenCV's own camera model, distortion included,
// projects the texel's surface point.
TEST_F(RenderEngineTest, AtlasLooksThePhotoUpWhereTheDistortedCameraProjects) {
    const AnyMesh plane = Kor::Testing::Rectangle({-50, -50, 0}, {100, 0, 0}, {0, 100, 0}, 16);
    Kor::Camera camera = Kor::Testing::LookAtCamera({4, -3, 50}, {4, -3, 0}, {0, 1, 0}, 256, 192, 200);
    // Unequal focal lengths and an off-centre principal point make a mix-up of the axes, or an
    // assumed image centre, show up as a wrong colour.
    camera.focalLength = {210, 190};
    camera.principalPoint = {131, 93};
    // Eight coefficients in OpenCV's order k1, k2, p1, p2, k3, k4, k5, k6, so the tangential terms
    // and the denominator of the rational model take part too.
    camera.distortion = {-0.1, 0.02, 0.002, -0.001, 0.01, 0.05, -0.01, 0.0};
    cv::Mat photo(192, 256, CV_8UC4);
    for (int v = 0; v < photo.rows; ++v) {
        for (int u = 0; u < photo.cols; ++u) {
            // Columns run from 0 to 255 and rows to 191, so both fit a byte exactly. Both ramps
            // are linear, so bilinear filtering between pixels returns the fractional position
            // itself.
            photo.at<cv::Vec4b>(v, u) = cv::Vec4b(static_cast<uchar>(u), static_cast<uchar>(v), 77, 255);
        }
    }
    RenderEngine engine;
    Load(engine, plane, 2.0, 512);
    const cv::Mat atlas = ReadAtlas(engine.Atlas(photo, camera));
    const Canonical::View& top = engine.canonical.views[1];
    const cv::Matx44d inverse = ViewMatrix(top).inv();
    const cv::Matx33d rotation = camera.WorldToCamera().rotation;
    // projectPoints takes the rotation as a Rodrigues vector, not as a matrix.
    cv::Vec3d rvec;
    cv::Rodrigues(rotation, rvec);
    int compared = 0;
    // The inset of 20 texels keeps the samples off the margin, and the step of 7 keeps the number
    // of projections small.
    for (int y = top.port.y + 20; y < top.port.y + top.port.height - 20; y += 7) {
        for (int x = top.port.x + 20; x < top.port.x + top.port.width - 20; x += 7) {
            // Goes from the texel's centre to clip space -1..1 across the port. In a port 200
            // wide, the texel 20 from its left edge gives 20.5 / 200 * 2 - 1 = -0.795.
            const double cx = (x + 0.5 - top.port.x) / top.port.width * 2 - 1;
            const double cy = (y + 0.5 - top.port.y) / top.port.height * 2 - 1;
            // The clip depth 0 is arbitrary: along the axis of an orthographic view it changes
            // just the world z, which the next line replaces by the plane's own 0.
            cv::Vec4d world = inverse * cv::Vec4d(cx, cy, 0, 1);
            std::vector<cv::Point3d> points{{world[0], world[1], 0.0}};
            std::vector<cv::Point2d> pixels;
            cv::projectPoints(points, rvec, cv::Vec3d(camera.WorldToCamera().translation), camera.CameraMatrix(),
                              camera.distortion, pixels);
            const cv::Vec4f texel = atlas.at<cv::Vec4f>(y, x);
            // Points within about 3 pixels of the photo's border, or outside it, are left out,
            // because filtering and clamping there would no longer follow the ramps.
            if (pixels[0].x < 3 || pixels[0].y < 3 || pixels[0].x > 252 || pixels[0].y > 188) {
                continue;
            }
            ++compared;
            // Full weight is expected even far from the image centre, so the weight depends on the
            // camera's viewing axis against the normal, not on the ray to the single point.
            ASSERT_NEAR(texel[3], 1.0, 1e-3) << x << ", " << y;
            // The lookup has no half-pixel offset: pixel centre u is read at texel corner u.
            EXPECT_NEAR(texel[0] * 255, pixels[0].x - 0.5, 0.6) << x << ", " << y;
            EXPECT_NEAR(texel[1] * 255, pixels[0].y - 0.5, 0.6) << x << ", " << y;
            EXPECT_NEAR(texel[2] * 255, 77, 0.01);
        }
    }
    // Guards against passing without a check, should the projections all fall outside the photo
    // and be skipped.
    EXPECT_GT(compared, 200);
}

// One scene with the texel value expected at a single surface point. The probe has to be the
// topmost surface at its x and y, or the top view would show something else there.
struct VisibilityCase {
    std::string name;
    AnyMesh mesh;
    Kor::Camera camera;
    cv::Vec3d probe;          // a world point on the surface seen by the top view
    cv::Vec4f expected;       // colour (0..1) and weight there
};

// GoogleTest accepts letters, digits and underscores in these names and needs them unique within
// the suite.
std::string Name(const testing::TestParamInfo<VisibilityCase>& info) { return info.param.name; }

// Appends the other mesh to a plane of 100 by 100 units at z = 0. An empty mesh leaves the plane
// alone.
AnyMesh PlaneWith(const AnyMesh& other) {
    AnyMesh mesh = Kor::Testing::Rectangle({-50, -50, 0}, {100, 0, 0}, {0, 100, 0}, 8);
    mesh += other;
    return mesh;
}

std::vector<VisibilityCase> VisibilityCases() {
    // The photo colour 51, 102, 153 divided by 255; the fourth value is replaced by the weight in
    // seen.
    const cv::Vec4f photoColour(0.2f, 0.4f, 0.6f, 0.0f);
    const auto seen = [&](float weight) { return cv::Vec4f(photoColour[0], photoColour[1], photoColour[2], weight); };
    // The tilted camera ends up at about (0, -52, 30). Its axis makes 60 degrees with the plane's
    // normal, and the expected weight is the squared cosine, 0.5 * 0.5 = 0.25.
    const double s = std::sin(60 * CV_PI / 180), c = std::cos(60 * CV_PI / 180);
    // Tilted by 60 degrees about the x axis, 60 units from the origin.
    const Kor::Camera tilted = Kor::Testing::LookAtCamera({0, -60 * s, 60 * c}, {0, 0, 0}, {0, 0, 1}, 160, 120, 60);
    const Kor::Camera above = Kor::Testing::LookAtCamera({0, 0, 50}, {0, 0, 0}, {0, 1, 0}, 160, 120, 60);
    // Between the tilted camera and the plane around (0, 20, 0), above (0, -16, 0).
    const AnyMesh occluder = Kor::Testing::Rectangle({-5, -21, 15}, {10, 0, 0}, {0, 10, 0}, 1);
    // Behind the camera above the plane, facing away from it.
    const AnyMesh behind = Kor::Testing::Rectangle({-10, -10, 80}, {20, 0, 0}, {0, 20, 0}, 1);
    // The sight line from the tilted camera to (0, 20, 0) passes z = 15 at y = -16, the middle of
    // the occluder, while the top view still sees the plane at y = 20. The rectangle at z = 80 has
    // the plane's orientation, so the angle alone would give it full weight; its zero must come
    // from lying behind the camera. Where the surface is not seen, the colour is expected to be
    // zero as well as the weight.
    return {
        {"FacingTheCameraSquarely", PlaneWith({}), above, {5, 5, 0}, seen(1.0f)},
        {"SixtyDegreesGivesAQuarter", PlaneWith({}), tilted, {0, 5, 0}, seen(0.25f)},
        {"ShadowOfAnOccluder", PlaneWith(occluder), tilted, {0, 20, 0}, {0, 0, 0, 0}},
        {"TheOccluderItself", PlaneWith(occluder), tilted, {0, -16, 15}, seen(0.25f)},
        {"BehindTheCamera", PlaneWith(behind), above, {0, 0, 80}, {0, 0, 0, 0}},
        {"MeshTooCloseForADepthRange", Kor::Testing::Rectangle({-2, -2, 0}, {4, 0, 0}, {0, 4, 0}, 1),
         Kor::Testing::LookAtCamera({0, 0, 5}, {0, 0, 0}, {0, 1, 0}, 160, 120, 60), {0, 0, 0}, {0, 0, 0, 0}},
    };
}

class AtlasVisibilityTest : public RenderEngineTest, public testing::WithParamInterface<VisibilityCase> {};

TEST_P(AtlasVisibilityTest, ColourAndWeightAtTheProbe) {
    const VisibilityCase& c = GetParam();
    // A photo of one colour makes the exact lookup position irrelevant, so a difference points to
    // visibility or weight.
    const cv::Mat photo(c.camera.resolution, CV_8UC4, cv::Scalar(51, 102, 153, 255));
    RenderEngine engine;
    Load(engine, c.mesh, 2.0, 512);
    const cv::Mat atlas = ReadAtlas(engine.Atlas(photo, c.camera));
    const Canonical::View& top = engine.canonical.views[1];
    const cv::Vec4d clip = ViewMatrix(top) * cv::Vec4d(c.probe[0], c.probe[1], c.probe[2], 1);
    // The inverse of the texel-to-clip step in the distortion test: clip 0 lands in the middle of
    // the port, and the cast picks the texel that contains the probe.
    const int x = static_cast<int>(top.port.x + (clip[0] * 0.5 + 0.5) * top.port.width);
    const int y = static_cast<int>(top.port.y + (clip[1] * 0.5 + 0.5) * top.port.height);
    const cv::Vec4f texel = atlas.at<cv::Vec4f>(y, x);
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(texel[k], c.expected[k], 0.01) << "channel " << k;
    }
    // The margin around the views stays empty.
    EXPECT_EQ(atlas.at<cv::Vec4f>(top.port.y + 1, top.port.x + 1), cv::Vec4f(0, 0, 0, 0));
}

INSTANTIATE_TEST_SUITE_P(RenderEngine, AtlasVisibilityTest, testing::ValuesIn(VisibilityCases()), Name);

// Input that Atlas must reject, with the full text of the exception.
struct RefusalCase {
    std::string name;
    std::vector<double> distortion;
    int photoType;
    std::string message;
};

std::string RefusalName(const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; }

class AtlasRefusalTest : public RenderEngineTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(AtlasRefusalTest, RefusesWithTheMessage) {
    const RefusalCase& c = GetParam();
    const AnyMesh plane = Kor::Testing::Rectangle({-5, -5, 0}, {10, 0, 0}, {0, 10, 0}, 1);
    Kor::Camera camera = Kor::Testing::LookAtCamera({0, 0, 50}, {0, 0, 0}, {0, 1, 0}, 64, 48, 60);
    camera.distortion = c.distortion;
    RenderEngine engine;
    Load(engine, plane, 4.0, 256);
    // The size matches the camera's resolution, so the pixel type is the one thing wrong with the
    // photo in the photo cases.
    const cv::Mat photo(48, 64, c.photoType, cv::Scalar::all(100));
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { engine.Atlas(photo, camera); }), c.message);
}

// The coefficients are zeros, so the vector's length alone causes the refusal. OpenCV itself
// accepts 12 and 14 coefficients; the engine's limit is 8.
INSTANTIATE_TEST_SUITE_P(
    RenderEngine, AtlasRefusalTest,
    testing::Values(
        RefusalCase{"TwelveCoefficients", std::vector<double>(12, 0.0), CV_8UC4,
                    "The number of distortion parameters (12 exceeds the maximum size (8)."},
        RefusalCase{"FourteenCoefficients", std::vector<double>(14, 0.0), CV_8UC4,
                    "The number of distortion parameters (14 exceeds the maximum size (8)."},
        RefusalCase{"ThreeChannelPhoto", {}, CV_8UC3, "Assertion failed: image.type() == CV_8UC4"},
        RefusalCase{"SixteenBitPhoto", {}, CV_16UC4, "Assertion failed: image.type() == CV_8UC4"}),
    RefusalName);

TEST_F(RenderEngineTest, TheHeaderFormOfSetMeshRefusesMissingNormals) {
    AnyMesh plane = Kor::Testing::Rectangle({-5, -5, 0}, {10, 0, 0}, {0, 10, 0}, 1);
    // One normal fewer than positions. The engine gets no canonical views here because SetMesh is
    // expected to throw first.
    plane.normals.pop_back();
    RenderEngine engine;
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { engine.SetMesh(plane.positions, plane.normals, plane.triangles); }),
              "Assertion failed: positionCount == normalCount");
}

// A camera of absurd size fails in GL instead of allocating its depth map.
TEST_F(RenderEngineTest, ACameraBeyondTheTextureLimitIsAGLError) {
    const AnyMesh plane = Kor::Testing::Rectangle({-5, -5, 0}, {10, 0, 0}, {0, 10, 0}, 1);
    const Kor::Camera camera = Kor::Testing::LookAtCamera({0, 0, 50}, {0, 0, 0}, {0, 1, 0}, 100000, 100000, 6000);
    RenderEngine engine;
    Load(engine, plane, 4.0, 256);
    // The photo is a small 48 by 64, so the oversized request can come from the camera's
    // resolution alone. The error is matched by a part of its text.
    const std::string message =
        Kor::Testing::ThrownMessage([&] { engine.Atlas(cv::Mat(48, 64, CV_8UC4, cv::Scalar::all(9)), camera); });
    EXPECT_NE(message.find("generated error: GL_INVALID_VALUE"), std::string::npos) << message;
}

// The blending exchanges the returned texture for its own; the next photo must go into the
// exchanged texture and leave the first one as it was.
TEST_F(RenderEngineTest, ASecondPhotoRendersIntoTheExchangedTextureAndReleasesEverything) {
    // Taken before any object of the test exists; the inner block then destroys the engine and
    // both textures before the count is repeated.
    const int namesBefore = Kor::Testing::LiveGLNames();
    {
        const AnyMesh plane = Kor::Testing::Rectangle({-20, -20, 0}, {40, 0, 0}, {0, 40, 0}, 2);
        const Kor::Camera camera = Kor::Testing::LookAtCamera({0, 0, 50}, {0, 0, 0}, {0, 1, 0}, 160, 120, 150);
        RenderEngine engine;
        Load(engine, plane, 4.0, 512);
        // Has to stay a reference: the swap below must reach the engine's own texture, and the
        // test reads it again after the second call.
        Kor::GL::Texture& record = engine.Atlas(cv::Mat(120, 160, CV_8UC4, cv::Scalar(255, 0, 0, 255)), camera);
        // Colours and weights go to the blending in 32-bit float.
        EXPECT_EQ(Kor::Testing::TextureParameter(record, GL_TEXTURE_INTERNAL_FORMAT), GL_RGBA32F);
        const cv::Size size = engine.canonical.size;
        Kor::GL::Texture first;
        // Storage without content, in the atlas's size and internal format, so that it can take
        // the place of the engine's texture as a render target.
        first.Create(size.width, size.height, nullptr, GL_RGBA, GL_UNSIGNED_BYTE, GL_RGBA32F, GL_LINEAR, GL_LINEAR,
                     GL_CLAMP_TO_EDGE);
        // From here first owns the finished atlas of the blue photo, and the engine holds the
        // blank texture.
        std::swap(first, record);
        engine.Atlas(cv::Mat(120, 160, CV_8UC4, cv::Scalar(0, 0, 255, 255)), camera);
        const Canonical::View& top = engine.canonical.views[1];
        // Channel 0 is blue and channel 2 red. The first atlas must still be blue after the second
        // call, and the engine's texture must be red without a trace of blue.
        EXPECT_NEAR(TexelAt(ReadAtlas(first), top.port)[0], 1.0f, 1e-3);
        EXPECT_NEAR(TexelAt(ReadAtlas(first), top.port)[2], 0.0f, 1e-3);
        EXPECT_NEAR(TexelAt(ReadAtlas(record), top.port)[0], 0.0f, 1e-3);
        EXPECT_NEAR(TexelAt(ReadAtlas(record), top.port)[2], 1.0f, 1e-3);
    }
    EXPECT_EQ(Kor::Testing::LiveGLNames(), namesBefore);
}

} // namespace
