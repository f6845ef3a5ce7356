#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include "DepthImages.h"
#include "Kor/Core/Camera.h"
#include "Kor/GL/GL.h"
#include "Kor/GL/OffscreenContext.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Measure/DepthMap.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Geometry::Mesh;
using Kor::Measure::DepthMap;
using Kor::Testing::Compare;
using Kor::Testing::DepthImage;

// A small camera with unequal focal lengths, an off-centre principal point and a pose of its own,
// so that swapped intrinsics or a wrong pose show. Scenes are laid out in its frame.
Kor::Camera SceneCamera() {
    Kor::Camera camera;
    camera.rotation = {0.2, -0.3, 0.1};
    camera.translation = {10, -20, 30};
    camera.resolution = {64, 48};
    camera.focalLength = {60, 55};
    camera.principalPoint = {31, 22};
    return camera;
}

// The camera-frame point that the camera sees at image position (u, v) and depth z.
cv::Vec3d Seen(double u, double v, double z) {
    const Kor::Camera camera = SceneCamera();
    return {(u - camera.principalPoint[0]) * z / camera.focalLength[0],
            (v - camera.principalPoint[1]) * z / camera.focalLength[1], z};
}

// Triangles given in the camera's frame, placed in the world.
class SceneMesh {
public:
    // Corners run counter-clockwise on screen when the triangle faces the camera.
    SceneMesh& Triangle(const cv::Vec3d& a, const cv::Vec3d& b, const cv::Vec3d& c) {
        const Kor::RigidTransform toWorld = SceneCamera().CameraToWorld();
        const int first = static_cast<int>(_mesh.vertices_.size());
        for (const cv::Vec3d& p : {a, b, c}) {
            const cv::Vec3d world = toWorld.rotation * p + toWorld.translation;
            _mesh.vertices_.emplace_back(world[0], world[1], world[2]);
        }
        _mesh.triangles_.emplace_back(first, first + 1, first + 2);
        return *this;
    }

    // The image rectangle from (left, top) to (right, bottom) on a surface whose depth at an image
    // position is z, facing the camera or, turned, away from it. Its diagonal runs from the
    // top-left to the bottom-right corner.
    SceneMesh& Rectangle(double left, double top, double right, double bottom,
                         const std::function<double(double u, double v)>& z, bool turned = false) {
        const cv::Vec3d topLeft = Seen(left, top, z(left, top)), bottomLeft = Seen(left, bottom, z(left, bottom));
        const cv::Vec3d bottomRight = Seen(right, bottom, z(right, bottom)), topRight = Seen(right, top, z(right, top));
        if (turned) {
            return Triangle(topLeft, bottomRight, bottomLeft).Triangle(topLeft, topRight, bottomRight);
        }
        return Triangle(topLeft, bottomLeft, bottomRight).Triangle(topLeft, bottomRight, topRight);
    }

    // A rectangle beyond the view on every side; its diagonal passes through pixel centres.
    SceneMesh& FillingView(const std::function<double(double u, double v)>& z, bool turned = false) {
        return Rectangle(-100, -100, 300, 300, z, turned);
    }

    const Mesh& Get() const { return _mesh; }

private:
    Mesh _mesh;
};

std::function<double(double, double)> Flat(double z) {
    return [z](double, double) { return z; };
}

// The plane z = 400 + x / 2 of the camera frame, as a depth over the image.
double TiltedDepth(double u, double) {
    const Kor::Camera camera = SceneCamera();
    return 400 / (1 - 0.5 * (u - camera.principalPoint[0]) / camera.focalLength[0]);
}

struct Scene {
    std::string name;
    Mesh mesh;
    // The expected depth at a pixel centre (u, v) on each renderer.
    std::function<double(double u, double v)> cpu;
    std::function<double(double u, double v)> gl;
};

std::vector<Scene> Scenes() {
    const auto none = Flat(0);
    const auto nearLeft = [](double u, double) { return u < 40 ? 200.0 : 300.0; };
    return {
        {"empty mesh", Mesh(), none, none},
        {"plane filling the view", SceneMesh().FillingView(Flat(500)).Get(), Flat(500), Flat(500)},
        {"plane turned away", SceneMesh().FillingView(Flat(500), true).Get(), none, none},
        {"tilted plane", SceneMesh().Rectangle(-10, -10, 80, 70, TiltedDepth).Get(), TiltedDepth, TiltedDepth},
        // The same tilted plane as one triangle reaching behind the camera: the CPU drops it, GL
        // clips it and draws what lies in front.
        {"vertex behind the camera",
         SceneMesh().Triangle({600, -2000, 700}, {-1000, 0, -100}, {600, 2000, 700}).Get(), none, TiltedDepth},
        {"plane at 50", SceneMesh().FillingView(Flat(50)).Get(), Flat(50), none},
        {"plane at 1500", SceneMesh().FillingView(Flat(1500)).Get(), Flat(1500), none},
        {"planes at 200 and 300, near one first",
         SceneMesh().Rectangle(-100, -100, 40, 300, Flat(200)).FillingView(Flat(300)).Get(), nearLeft, nearLeft},
        {"planes at 200 and 300, far one first",
         SceneMesh().FillingView(Flat(300)).Rectangle(-100, -100, 40, 300, Flat(200)).Get(), nearLeft, nearLeft},
    };
}

TEST(DepthMap, ScenesOnBothRenderers) {
    const Kor::Camera camera = SceneCamera();
    for (const Scene& scene : Scenes()) {
        for (const bool useGL : {false, true}) {
            SCOPED_TRACE(scene.name + (useGL ? " on GL" : " on the CPU"));
            const auto& expected = useGL ? scene.gl : scene.cpu;
            const cv::Mat depth = DepthMap(camera, scene.mesh, useGL);
            ASSERT_EQ(depth.type(), CV_32FC1);
            ASSERT_EQ(depth.size(), camera.resolution);
            int wrong = 0;
            for (int y = 0; y < depth.rows; ++y) {
                for (int x = 0; x < depth.cols; ++x) {
                    const double want = expected(x + 0.5, y + 0.5);
                    const double got = depth.at<float>(y, x);
                    if (std::fabs(got - want) > 1e-5 * want + (want == 0 ? 0 : 1e-6)) {
                        if (++wrong <= 3) {
                            ADD_FAILURE() << "pixel (" << x << ", " << y << "): " << got << " instead of " << want;
                        }
                    }
                }
            }
            EXPECT_EQ(wrong, 0);
        }
    }
}

TEST(DepthMap, TrianglesNamingNoVertexAreRefusedByBothRenderers) {
    const struct {
        std::string name;
        Eigen::Vector3i triangle;
        std::string message;
    } cases[] = {
        {"index beyond the vertices", {0, 3, 2},
         "Cannot render depth map.  Triangle 1 refers to vertex 3, but the mesh has 3 vertices."},
        {"negative index", {-1, 1, 2},
         "Cannot render depth map.  Triangle 1 refers to vertex -1, but the mesh has 3 vertices."},
    };
    for (const auto& c : cases) {
        Mesh mesh = SceneMesh().Triangle(Seen(0, 0, 500), Seen(0, 40, 500), Seen(60, 40, 500)).Get();
        mesh.triangles_.push_back(c.triangle);
        for (const bool useGL : {false, true}) {
            SCOPED_TRACE(c.name + (useGL ? " on GL" : " on the CPU"));
            EXPECT_EQ(Kor::Testing::ThrownMessage([&] { DepthMap(SceneCamera(), mesh, useGL); }), c.message);
        }
    }
}

TEST(DepthMap, ACameraWithoutPixelsIsRefused) {
    Kor::Camera camera = SceneCamera();
    camera.resolution = {0, 48};
    for (const bool useGL : {false, true}) {
        EXPECT_EQ(Kor::Testing::ThrownMessage([&] { DepthMap(camera, Mesh(), useGL); }),
                  "Cannot render depth map.  The camera's resolution 0 x 48 has no pixels.");
    }
}

// Depth maps drawn on GL share the thread's context with the caller's own GL work.
TEST(DepthMap, GLLeavesTheStateOfTheCallersContextAsItFoundIt) {
    Kor::GL::OffscreenContext context;
    context.MakeCurrent();
    GLuint texture = 0, vertexArray = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glGenVertexArrays(1, &vertexArray);
    glBindVertexArray(vertexArray);
    glViewport(1, 2, 3, 4);
    glClearColor(0.25f, 0.5f, 0.75f, 1.0f);
    glDepthFunc(GL_GEQUAL);
    glCullFace(GL_FRONT);
    const cv::Mat depth = DepthMap(SceneCamera(), SceneMesh().FillingView(Flat(500)).Get(), true);
    EXPECT_FLOAT_EQ(depth.at<float>(20, 30), 500);
    context.MakeCurrent();
    EXPECT_FALSE(glIsEnabled(GL_CULL_FACE));
    EXPECT_FALSE(glIsEnabled(GL_DEPTH_TEST));
    GLint viewport[4] = {}, depthFunc = 0, cullFaceMode = 0, program = -1, framebuffer = -1, boundTexture = 0,
          boundVertexArray = 0;
    GLfloat clearColor[4] = {};
    glGetIntegerv(GL_VIEWPORT, viewport);
    glGetIntegerv(GL_DEPTH_FUNC, &depthFunc);
    glGetIntegerv(GL_CULL_FACE_MODE, &cullFaceMode);
    glGetIntegerv(GL_CURRENT_PROGRAM, &program);
    glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &framebuffer);
    glGetFloatv(GL_COLOR_CLEAR_VALUE, clearColor);
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &boundTexture);
    glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &boundVertexArray);
    EXPECT_EQ(std::vector<GLint>(viewport, viewport + 4), std::vector<GLint>({1, 2, 3, 4}));
    EXPECT_EQ(std::vector<GLfloat>(clearColor, clearColor + 4), std::vector<GLfloat>({0.25f, 0.5f, 0.75f, 1.0f}));
    EXPECT_EQ(depthFunc, GL_GEQUAL);
    EXPECT_EQ(cullFaceMode, GL_FRONT);
    EXPECT_EQ(program, 0);
    EXPECT_EQ(framebuffer, 0);
    EXPECT_EQ(boundTexture, static_cast<GLint>(texture));
    EXPECT_EQ(boundVertexArray, static_cast<GLint>(vertexArray));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    glDeleteVertexArrays(1, &vertexArray);
    glDeleteTextures(1, &texture);
}

// A cube of side 120 turned about all axes in front of the camera, with its faces wound
// counter-clockwise seen from outside or, turned inside out, from inside.
Mesh Cube(const cv::Matx33d& rotation, const cv::Vec3d& centre, bool insideOut) {
    SceneMesh mesh;
    for (int axis = 0; axis < 3; ++axis) {
        for (const double side : {-1.0, 1.0}) {
            const int u = (axis + 1) % 3, v = (axis + 2) % 3;
            cv::Vec3d corners[4];
            const double du[4] = {-1, 1, 1, -1}, dv[4] = {-1, -1, 1, 1};
            for (int k = 0; k < 4; ++k) {
                cv::Vec3d local;
                local[axis] = side * 60;
                local[u] = du[k] * 60;
                local[v] = dv[k] * 60;
                corners[k] = rotation * local + centre;
            }
            // Counter-clockwise about the face's outward normal when side and insideOut agree.
            if ((side > 0) == insideOut) {
                std::swap(corners[1], corners[3]);
            }
            mesh.Triangle(corners[0], corners[1], corners[2]).Triangle(corners[0], corners[2], corners[3]);
        }
    }
    return mesh.Get();
}

// Where the ray through a pixel centre enters (near) or leaves (far) the cube, by slabs.
double CubeHit(const cv::Matx33d& rotation, const cv::Vec3d& centre, double u, double v, bool far) {
    const cv::Vec3d origin = rotation.t() * -centre;
    const cv::Vec3d direction = rotation.t() * (Seen(u, v, 1));
    double enter = -1e300, leave = 1e300;
    for (int axis = 0; axis < 3; ++axis) {
        const double t1 = (-60 - origin[axis]) / direction[axis], t2 = (60 - origin[axis]) / direction[axis];
        enter = std::max(enter, std::min(t1, t2));
        leave = std::min(leave, std::max(t1, t2));
    }
    return enter <= leave ? (far ? leave : enter) : 0;
}

TEST(DepthMap, AClosedCubeShowsTheSideItsWindingFacesOnBothRenderers) {
    cv::Matx33d rotation;
    cv::Rodrigues(cv::Vec3d(0.5, 0.6, 0.2), rotation);
    const cv::Vec3d centre(10, -5, 450);
    for (const bool insideOut : {false, true}) {
        const cv::Mat expected = DepthImage(SceneCamera(), [&](int x, int y) {
            return CubeHit(rotation, centre, x + 0.5, y + 0.5, insideOut);
        });
        for (const bool useGL : {false, true}) {
            SCOPED_TRACE(std::string(insideOut ? "inside out, far side" : "near side") +
                         (useGL ? " on GL" : " on the CPU"));
            // A convex body hides none of itself: only its outline is an edge.
            const auto agreement = Compare(DepthMap(SceneCamera(), Cube(rotation, centre, insideOut), useGL),
                                           expected, 1e-5, std::numeric_limits<double>::infinity());
            EXPECT_GT(agreement.bothHit, 300) << agreement;
            EXPECT_LT(agreement.largestRelativeError, 1e-5) << agreement;
            EXPECT_EQ(agreement.maskDifferences, 0) << agreement;
            EXPECT_EQ(agreement.edgeDifferences, 0) << agreement;
        }
    }
}

} // namespace
