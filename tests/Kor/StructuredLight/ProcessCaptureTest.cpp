/*
 * Checks the way from a pair of decoded captures to a mesh. Synthetic scans of known scenes supply
 * the input, and Process runs them while recording the progress texts. The results are compared
 * with the true surface, with the separate steps called in turn, or with a second run under other
 * settings, processor counts or buffers. Further tables hold settings that must be refused,
 * settings of NaN or infinity that must act like ordinary ones, and clipping regions of unknown
 * type. Scans are costly to make, so most fixtures build one per suite and only read it.
 */
#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include "HomogeneousPoints.h"
#include "Kor/Core/Rotation.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/StructuredLight/ProcessCapture.h"
#include "Kor/StructuredLight/Projections.h"
#include "Kor/StructuredLight/Triangulate.h"
#include "ScannedCapture.h"
#include "Support/LogCapture.h"
#include "Support/ProcessorCount.h"
#include "Support/ThrownMessage.h"

namespace {

using namespace Kor::StructuredLight;
using Kor::Testing::Rig;
using Kor::Testing::ScannedCapture;
using Kor::Testing::Scene;

// The order and the repeats count, since tests compare the whole list. One test erases the element
// at index 5, the outlier step, so a step added before it must change that index too.
const std::vector<std::string> stepsWithOutliers = {
    "Matching images points.", "Matching images points.", "Matching images points.", "Triangulating points",
    "Clipping points",         "Removing outliers",       "Creating mesh"};

// The settings of a scan at the Low processing size, for the rig's projector.
CaptureParameters LowParameters(const Rig& rig) {
    CaptureParameters parameters;
    parameters.projectorSize = rig.projector.resolution;
    // The rig stores a focal length in pixels while the settings want an angle, so it is converted
    // with the projector's width.
    parameters.projectorFieldOfView =
        static_cast<float>(Kor::FieldOfView(rig.projector.focalLength[0], rig.projector.resolution.width));
    parameters.outlierRemoval.neighbourRadius = 4.0f;
    return parameters;
}

// The result of one run, with the progress texts in the order in which they were sent.
struct Processed {
    Kor::Geometry::Mesh mesh;
    std::vector<std::string> progress;
};

// Without a frame the default transform is passed, and the vertices come out in world coordinates.
Processed Process(const ScannedCapture& capture, const CaptureParameters& parameters,
                  const Kor::RigidTransform& frame = {}) {
    Processed result;
    result.mesh = ProcessCapture(*capture.left, *capture.right, capture.Camera(0), capture.Camera(1), frame,
                                 parameters, [&](const std::string& text) { result.progress.push_back(text); });
    return result;
}

// Eigen vertices become OpenCV vectors here, so they can be combined with the camera and rig
// transforms.
cv::Vec3d Vertex(const Kor::Geometry::Mesh& mesh, int index) {
    const Eigen::Vector3d& v = mesh.vertices_[index];
    return {v.x(), v.y(), v.z()};
}

// The distance from each vertex to the true surface along the left camera's ray through it.
double SurfaceRMS(const Kor::Geometry::Mesh& mesh, const ScannedCapture& capture) {
    // The direction is scaled to length 1, so Intersect returns a distance in scene units that can
    // be compared with the vertex's own. A vertex 2 units short of the surface adds 4 to the sum.
    // The mesh must have vertices, as the mean divides by their number; the caller asserts a
    // triangle count first.
    const cv::Vec3d centre = capture.Camera(0).translation;
    double sum = 0;
    for (int i = 0; i < static_cast<int>(mesh.vertices_.size()); ++i) {
        const cv::Vec3d toVertex = Vertex(mesh, i) - centre;
        const double distance = cv::norm(toVertex);
        const double error = capture.scene.Intersect(centre, toVertex / distance) - distance;
        sum += error * error;
    }
    return std::sqrt(sum / static_cast<double>(mesh.vertices_.size()));
}

// Projects world points into the image of whichever camera is passed: CommonlySeen hands it the
// right one. OpenCV expects the transform from world to camera, the reverse of the pose the camera
// stores, and the distortion is applied as in a real image.
std::vector<cv::Point2d> ProjectToLeft(const std::vector<cv::Point3d>& points, const Kor::Camera& camera) {
    const Kor::RigidTransform toCamera = camera.WorldToCamera();
    std::vector<cv::Point2d> image;
    cv::projectPoints(points, Kor::RotationVector(toCamera.rotation), toCamera.translation, camera.CameraMatrix(),
                      camera.distortion, image);
    return image;
}

// Left camera pixels whose surface point the projector lights and the right camera sees too.
cv::Mat CommonlySeen(const ScannedCapture& capture) {
    const Kor::Camera& right = capture.Camera(1);
    // The starting point is what the projector lights in the left image. The loop only removes
    // pixels from it, for points outside the right image or hidden from the right camera.
    cv::Mat seen = capture.scanner.LitMask(0);
    const cv::Mat& points = capture.scanner.SurfacePoints(0);
    for (int y = 0; y < seen.rows; ++y) {
        for (int x = 0; x < seen.cols; ++x) {
            if (seen.at<std::uint8_t>(y, x) == 0) {
                continue;
            }
            const cv::Vec3d point = points.at<cv::Vec3d>(y, x);
            const cv::Point2d pixel = ProjectToLeft({cv::Point3d(point)}, right)[0];
            const cv::Vec3d toPoint = point - right.translation;
            const double distance = cv::norm(toPoint);
            const bool inView = pixel.x >= 0 && pixel.y >= 0 && pixel.x <= right.resolution.width - 1 &&
                                pixel.y <= right.resolution.height - 1;
            // The ray from the right camera must not meet the scene before it reaches the point. A
            // hit at a shorter distance means another part of the surface is in front, and the
            // small margin absorbs rounding when the hit is the point itself.
            const bool unoccluded = capture.scene.Intersect(right.translation, toPoint / distance) > distance - 1e-6;
            if (!inView || !unoccluded) {
                seen.at<std::uint8_t>(y, x) = 0;
            }
        }
    }
    return seen;
}

// The fraction of the commonly seen pixels that the mesh's triangles cover in the left image.
double Coverage(const Kor::Geometry::Mesh& mesh, const ScannedCapture& capture) {
    std::vector<cv::Point3d> vertices;
    for (const Eigen::Vector3d& v : mesh.vertices_) {
        vertices.emplace_back(v.x(), v.y(), v.z());
    }
    const std::vector<cv::Point2d> image = ProjectToLeft(vertices, capture.Camera(0));
    const cv::Mat common = CommonlySeen(capture);
    cv::Mat covered(common.size(), CV_8UC1, cv::Scalar(0));
    // fillConvexPoly takes whole numbers with this many fractional bits, so corners are kept to a
    // sixteenth of a pixel: 10.5 is passed as 168. Rounding to whole pixels would shift the
    // outlines of the small triangles.
    constexpr int shift = 4;
    for (const Eigen::Vector3i& t : mesh.triangles_) {
        cv::Point corners[3];
        for (int k = 0; k < 3; ++k) {
            corners[k] = cv::Point(cvRound(image[t[k]].x * (1 << shift)), cvRound(image[t[k]].y * (1 << shift)));
        }
        cv::fillConvexPoly(covered, corners, 3, cv::Scalar(255), cv::LINE_8, shift);
    }
    // Triangles are painted into one mask, so a pixel under several of them counts once. Pixels
    // covered outside the common area are dropped by the AND, so surplus triangles cannot raise
    // the fraction.
    return cv::countNonZero(covered & common) / static_cast<double>(cv::countNonZero(common));
}

// Holds a function that makes the scene and not the scene itself, so nothing is built until the
// test runs.
struct SceneCase {
    const char* name;
    std::function<Scene()> make;
};

// GoogleTest uses this to name the parameter in its messages; the tables further down have their
// own versions for the same purpose.
void PrintTo(const SceneCase& c, std::ostream* stream) { *stream << c.name; }

class ProcessCaptureScenes : public ::testing::TestWithParam<SceneCase> {};

TEST_P(ProcessCaptureScenes, MeshesTheSurfaceBothCamerasSee) {
    const Rig rig = Kor::Testing::LowSizeRig();
    const ScannedCapture capture(rig, GetParam().make());
    CaptureParameters parameters = LowParameters(rig);
    // Grid cells are about 1 unit wide on a surface facing the rig; on the ball's flanks, seen
    // at a slant, they stretch beyond the scan's usual 2-unit limit.
    parameters.maximumEdgeLength = 4.0f;
    const Processed processed = Process(capture, parameters);
    // Comparing the texts first shows that the outlier test really ran, so the limits on error and
    // coverage below are judged with it in place.
    EXPECT_EQ(processed.progress, stepsWithOutliers);
    const Kor::Geometry::Mesh& mesh = processed.mesh;
    // This has to stop the test on failure: an empty mesh would make the mean in SurfaceRMS a
    // division by zero.
    ASSERT_GT(mesh.triangles_.size(), 10000u);
    EXPECT_EQ(mesh.vertex_normals_.size(), mesh.vertices_.size());
    EXPECT_LT(SurfaceRMS(mesh, capture), 0.1);
    EXPECT_GE(Coverage(mesh, capture), 0.9);
    // The stair's two levels are 60 units apart at depths 570 and 630; no triangle joins them.
    int across = 0;
    for (const Eigen::Vector3i& t : mesh.triangles_) {
        const double a = mesh.vertices_[t[0]].z(), b = mesh.vertices_[t[1]].z(), c = mesh.vertices_[t[2]].z();
        // Counts triangles with one corner nearer than 590 and another beyond 610. The check holds
        // for the plane and the ball too, because edges of at most 4 units cannot span 20 units of
        // depth.
        across += std::min({a, b, c}) < 590 && std::max({a, b, c}) > 610;
    }
    EXPECT_EQ(across, 0);
}

INSTANTIATE_TEST_SUITE_P(Scenes, ProcessCaptureScenes,
                         ::testing::Values(SceneCase{"Plane", Scene::TiltedPlane}, SceneCase{"Sphere", Scene::Ball},
                                           SceneCase{"Step", Scene::Stair}),
                         [](const ::testing::TestParamInfo<SceneCase>& info) { return info.param.name; });

// Shares one scan of a tilted plane between its tests. Fixtures derived from this class inherit
// the two static functions, so each of their suites makes the scan anew and releases it at its
// end. Tests must not change the scan, since the next one in the suite reads it.
class ProcessCaptureSmall : public ::testing::Test {
protected:
    static void SetUpTestSuite() { plane = std::make_unique<ScannedCapture>(Kor::Testing::SmallRig(), Scene::TiltedPlane()); }
    static void TearDownTestSuite() { plane.reset(); }

    // The small rig's grid cells are about 3 units wide.
    static CaptureParameters Parameters() {
        // The limits of LowParameters suit a finer grid. With cells of 3 units a radius of 4 would
        // reach only the direct neighbours, so both limits are widened here.
        CaptureParameters parameters = LowParameters(plane->scanner.GetRig());
        parameters.outlierRemoval.neighbourRadius = 12;
        parameters.maximumEdgeLength = 10;
        return parameters;
    }

    static std::unique_ptr<ScannedCapture> plane;
};

std::unique_ptr<ScannedCapture> ProcessCaptureSmall::plane;

TEST_F(ProcessCaptureSmall, SendsSixStepsWithoutTheOutlierTest) {
    // A zero in any one of the three settings must switch the step off by itself, so each run
    // starts from fresh parameters.
    for (auto disable : std::vector<std::function<void(CaptureParameters&)>>{
             [](CaptureParameters& p) { p.outlierWindowRadius = 0; },
             [](CaptureParameters& p) { p.outlierRemoval.neighbourCount = 0; },
             [](CaptureParameters& p) { p.outlierRemoval.neighbourRadius = 0; }}) {
        CaptureParameters parameters = Parameters();
        disable(parameters);
        std::vector<std::string> expected = stepsWithOutliers;
        // Index 5 is "Removing outliers"; the other six texts must stay in their order.
        expected.erase(expected.begin() + 5);
        EXPECT_EQ(Process(*plane, parameters).progress, expected);
    }
}

// With every point inside the radius, the count is the number of occupied window cells: a
// point with exactly neighbourCount of them stays, so 8 keeps the grid's inner points (and
// with them a mesh), while 9 is more than any point can have.
TEST_F(ProcessCaptureSmall, OutlierTestKeepsPointsWithExactlyEnoughNeighbours) {
    CaptureParameters parameters = Parameters();
    parameters.outlierWindowRadius = 1;
    // The radius is far larger than the scene, so distance excludes nobody and only the window
    // counts. Window radius 1 is a block of 3 x 3 cells, which leaves 8 around the point itself.
    parameters.outlierRemoval.neighbourRadius = 1e6f;
    parameters.outlierRemoval.neighbourCount = 8;
    const Kor::Geometry::Mesh kept = Process(*plane, parameters).mesh;
    EXPECT_GT(kept.triangles_.size(), 1000u);
    parameters.outlierRemoval.neighbourCount = 9;
    EXPECT_TRUE(Process(*plane, parameters).mesh.vertices_.empty());
}

TEST_F(ProcessCaptureSmall, ClipsPointsByEveryRegionInTurn) {
    const Kor::Geometry::Mesh whole = Process(*plane, Parameters()).mesh;
    CaptureParameters parameters = Parameters();
    const Kor::RigidTransform world;
    // The Outside type removes what lies outside its region and the Inside type what lies within.
    // What remains is a disc of radius 60 about the z axis with a hole of 30 x 20 units. The third
    // region has no width and must change nothing.
    parameters.pointClipping = {PointClippingParameters(ClipType::OutsideCylinder, -60, 60, -60, 60, 0, 1000, world),
                                PointClippingParameters(ClipType::InsideCube, -15, 15, -10, 10, 0, 1000, world),
                                PointClippingParameters(ClipType::InsideCube, 0, 0, -10, 10, 0, 1000, world)};
    const Kor::Geometry::Mesh clipped = Process(*plane, parameters).mesh;
    ASSERT_GT(clipped.vertices_.size(), 1000u);
    int nearEdges = 0;
    for (int i = 0; i < static_cast<int>(clipped.vertices_.size()); ++i) {
        const cv::Vec3d v = Vertex(clipped, i);
        // Vertices are stored after float arithmetic, so one on the rim may exceed the radius by a
        // tiny relative amount.
        EXPECT_LE(v[0] * v[0] + v[1] * v[1], 60.0 * 60.0 * (1 + 1e-6));
        EXPECT_FALSE(std::abs(v[0]) < 15 && std::abs(v[1]) < 10) << "inside the blanked box";
        // Looks for vertices in the strip up to 2 units outside the hole. Without any, the hole
        // would be larger than asked.
        nearEdges += std::abs(v[0]) < 17 && std::abs(v[1]) < 12;
    }
    EXPECT_GT(nearEdges, 0) << "the blanked box removed more than itself";
    // The whole mesh's points within the cylinder and outside the box are all kept, the
    // zero-width box removing none.
    int expected = 0;
    for (int i = 0; i < static_cast<int>(whole.vertices_.size()); ++i) {
        const cv::Vec3d v = Vertex(whole, i);
        // The test stays 1 unit away from both boundaries, at 59 and not 60, and at 16 and 11 and
        // not 15 and 10. Points on the edge of a region, which could fall either way, thus enter
        // neither count. The same condition is used for the clipped mesh below, so the numbers
        // must agree exactly.
        expected += v[0] * v[0] + v[1] * v[1] < 59.0 * 59.0 && !(std::abs(v[0]) <= 16 && std::abs(v[1]) <= 11);
    }
    int found = 0;
    for (int i = 0; i < static_cast<int>(clipped.vertices_.size()); ++i) {
        const cv::Vec3d v = Vertex(clipped, i);
        found += v[0] * v[0] + v[1] * v[1] < 59.0 * 59.0 && !(std::abs(v[0]) <= 16 && std::abs(v[1]) <= 11);
    }
    EXPECT_EQ(found, expected);
}

TEST_F(ProcessCaptureSmall, GivesVerticesInTheCoordinatesOfTheFrame) {
    // A rotation about several axes and an uneven shift are used, so that a swapped order or a
    // missing inverse cannot cancel out.
    const Kor::RigidTransform frame(Kor::RotateAxesYXZ(15, 30, -50), cv::Vec3d(20, -300, 450));
    const Kor::Geometry::Mesh inWorld = Process(*plane, Parameters()).mesh;
    const Kor::Geometry::Mesh inFrame = Process(*plane, Parameters(), frame).mesh;
    // Vertices are compared by index, so both meshes need the same number of them, in the same
    // order, before the loop reads both.
    ASSERT_EQ(inFrame.vertices_.size(), inWorld.vertices_.size());
    ASSERT_GT(inWorld.vertices_.size(), 1000u);
    double largest = 0;
    for (int i = 0; i < static_cast<int>(inWorld.vertices_.size()); ++i) {
        // The frame maps its own coordinates to the world, so applying it to a vertex of inFrame
        // must give the vertex of inWorld.
        const cv::Vec3d mapped = frame.rotation * Vertex(inFrame, i) + frame.translation;
        largest = std::max(largest, cv::norm(mapped - Vertex(inWorld, i)));
    }
    EXPECT_LT(largest, 1e-3);
}

// Without the outlier test, capture processing is matching, triangulation, clipping and the grid
// mesh one after the other: the mesh must be the very one those give when called in turn, and
// every step logs its line with its count, in that order.
TEST_F(ProcessCaptureSmall, EqualsMatchingTriangulatingClippingAndMeshingInTurn) {
    const ScannedCapture& capture = *plane;
    const Kor::Camera& leftCamera = capture.Camera(0);
    const Kor::Camera& rightCamera = capture.Camera(1);
    const Kor::RigidTransform frame(Kor::RotateAxesYXZ(5, -10, 20), cv::Vec3d(10, -20, 300));
    CaptureParameters parameters = Parameters();
    // The outlier test has no counterpart in the steps called below, so it is switched off for
    // both sides.
    parameters.outlierWindowRadius = 0;
    // A cylinder about the world's z axis, and a box in it blanked out.
    const Kor::RigidTransform world = frame.Invert();
    parameters.pointClipping = {PointClippingParameters(ClipType::OutsideCylinder, -60, 60, -60, 60, 0, 1000, world),
                                PointClippingParameters(ClipType::InsideCube, -15, 15, -10, 10, 0, 1000, world)};

    // Both captures must resolve the fringes, so the lower of their two highest frequencies
    // counts, separately for x (0) and y (1).
    const SamplingGrid grid = ComputeSamplingGrid(
        leftCamera, rightCamera, parameters, std::min(capture.left->MaxFrequency(0), capture.right->MaxFrequency(0)),
        std::min(capture.left->MaxFrequency(1), capture.right->MaxFrequency(1)));
    std::vector<cv::Point2f> leftPositions, rightPositions;
    std::vector<cv::Point_<unsigned short>> gridPoints;
    GetProjections(
        leftPositions, rightPositions, gridPoints, capture.left->PhaseX(), capture.left->PhaseY(), capture.left->Mask(),
        capture.right->PhaseX(), capture.right->PhaseY(), capture.right->Mask(), grid.size, grid.maximumTriangleSize,
        Kor::FieldOfView(leftCamera.focalLength[0], leftCamera.resolution.width),
        Kor::FieldOfView(rightCamera.focalLength[0], rightCamera.resolution.width), parameters.projectorFieldOfView,
        parameters.edgeDetection, parameters.phaseFilter, parameters.adaptiveSampling, [](const std::string&) {});
    const cv::Mat homogeneous = Triangulate(leftPositions, rightPositions, leftCamera, rightCamera, frame);
    // The division must round exactly as capture processing does, because the vertices are
    // compared below for equality and not within a tolerance.
    const std::vector<cv::Vec3f> points = Kor::Testing::DividedByW(homogeneous);
    // Every point starts as kept and the regions are applied one after the other to the same
    // flags, so a point has to pass all of them.
    std::vector<bool> keep(points.size(), true);
    for (const PointClippingParameters& region : parameters.pointClipping) {
        ClipPoints(keep, points, region.transform, region.type);
    }
    const auto clipped = std::count(keep.begin(), keep.end(), false);
    // Makes sure that the regions really remove points; otherwise the comparison would say nothing
    // about clipping.
    ASSERT_GT(clipped, 100);
    // A cell holds the index of its point, or -1 when it has none. Clipped points keep their place
    // in points and are only left out of the grid, so the indices of the others do not shift.
    cv::Mat indices(grid.size, CV_32S, cv::Scalar(-1));
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (keep[i]) {
            indices.at<std::int32_t>(gridPoints[i].y, gridPoints[i].x) = static_cast<std::int32_t>(i);
        }
    }
    const Kor::Geometry::Mesh inTurn = CreateMesh(points, indices, parameters.maximumEdgeLength);
    ASSERT_GT(inTurn.triangles_.size(), 1000u);

    // The capture starts only now, after the steps called by hand, whose own log lines would
    // otherwise be mixed with those of ProcessCapture.
    const Kor::Testing::LogCapture log;
    const Kor::Geometry::Mesh processed = Process(capture, parameters, frame).mesh;
    EXPECT_EQ(processed.vertices_, inTurn.vertices_);
    EXPECT_EQ(processed.triangles_, inTurn.triangles_);
    EXPECT_EQ(processed.vertex_normals_, inTurn.vertex_normals_);
    EXPECT_EQ(processed.triangle_normals_, inTurn.triangle_normals_);
    const std::string matches = std::to_string(leftPositions.size());
    // The list is compared as a whole, so an additional, missing or reordered line fails. The
    // counts come from the steps in turn, which ties each line to its real result.
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{
                               "Sample image points ", "Sample image points ", "Match " + matches + "  image points ",
                               "Triangulate " + matches + " points ", "Clipped " + std::to_string(clipped) + " points ",
                               "Created mesh with " + std::to_string(inTurn.vertices_.size()) + " vertices and " +
                                   std::to_string(inTurn.triangles_.size()) + " triangles. "}));
}

const double nan = std::numeric_limits<double>::quiet_NaN();
const double inf = std::numeric_limits<double>::infinity();

// Private copies of the settings and cameras, so a row can spoil them without touching the shared
// scan. The captures themselves are not copied, and the flag picks an unfinalized one in place of
// the left.
struct Inputs {
    CaptureParameters parameters;
    Kor::Camera left;
    Kor::Camera right;
    bool unfinalized = false;
};

// The function changes one thing in otherwise valid inputs, so the message can be traced to that
// change.
struct BadCase {
    const char* name;
    std::function<void(Inputs&)> spoil;
    const char* message;
};

void PrintTo(const BadCase& c, std::ostream* stream) { *stream << c.name; }

class ProcessCaptureRefuses : public ProcessCaptureSmall, public ::testing::WithParamInterface<BadCase> {};

// Every malformed setting is refused before any step starts (no progress sent), so none can
// allocate or loop without bound.
TEST_P(ProcessCaptureRefuses, MalformedSettingsBeforeAnyWork) {
    // Starts from settings and cameras that other tests process successfully; the row then adds
    // its fault.
    Inputs setup{Parameters(), plane->Camera(0), plane->Camera(1)};
    GetParam().spoil(setup);
    const Capture unfinalized(0.0f, 0.996f, 0.01f, true);
    int steps = 0;
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] {
                  ProcessCapture(setup.unfinalized ? unfinalized : *plane->left, *plane->right, setup.left,
                                 setup.right, {}, setup.parameters, [&](const std::string&) { ++steps; });
              }),
              GetParam().message);
    // Progress is sent as a step begins, so a count of zero shows that the refusal came before the
    // first one.
    EXPECT_EQ(steps, 0);
}

// Several rows expect the same text, so the messages are named once here, ahead of the table that
// uses them.
const char* const cameraLeft = "The left camera parameters are invalid.";
const char* const cameraRight = "The right camera parameters are invalid.";
const char* const gridTooLarge = "Cannot process capture.  The sampling grid is too large.";
const char* const tooSmall = "The projector pixel sampling is too small.";
const char* const fieldOfView = "The projector field of view must be greater than zero and less than 180.";

// Two rows with a bad edge detection setting turn the phase filter on with this, and another
// selects Random sampling, so that such settings are tried with either step in use.
void FilterOn(Inputs& s) { s.parameters.phaseFilter.kernelRadius = 2; }

INSTANTIATE_TEST_SUITE_P(
    Table, ProcessCaptureRefuses,
    ::testing::Values(
        BadCase{"Unfinalized", [](Inputs& s) { s.unfinalized = true; },
                "Cannot process capture.  The captures have not been finalized."},
        BadCase{"NaNFocalLength", [](Inputs& s) { s.left.focalLength[0] = nan; }, cameraLeft},
        BadCase{"InfiniteFocalLength", [](Inputs& s) { s.left.focalLength[1] = inf; }, cameraLeft},
        BadCase{"NaNPrincipalPoint", [](Inputs& s) { s.right.principalPoint[1] = nan; }, cameraRight},
        BadCase{"InfinitePrincipalPoint", [](Inputs& s) { s.right.principalPoint[0] = inf; }, cameraRight},
        BadCase{"NaNCoefficient", [](Inputs& s) { s.right.distortion = {0, nan, 0, 0, 0}; }, cameraRight},
        BadCase{"ThreeCoefficients", [](Inputs& s) { s.left.distortion = {0, 0, 0}; }, cameraLeft},
        BadCase{"NaNRotation", [](Inputs& s) { s.right.rotation[2] = nan; }, cameraRight},
        BadCase{"InfiniteTranslation", [](Inputs& s) { s.left.translation[0] = -inf; }, cameraLeft},
        BadCase{"CaptureSizeOfCamera1", [](Inputs& s) { s.left.resolution.width += 1; },
                "The capture size does not match the camera 1."},
        BadCase{"CaptureSizeOfCamera2", [](Inputs& s) { s.right.resolution.height -= 1; },
                "The capture size does not match the camera 2."},
        BadCase{"NoProjector", [](Inputs& s) { s.parameters.projectorSize.height = 0; },
                "The projector size must be greater than zero."},
        BadCase{"ProjectorFieldOfView0", [](Inputs& s) { s.parameters.projectorFieldOfView = 0; }, fieldOfView},
        BadCase{"ProjectorFieldOfView180", [](Inputs& s) { s.parameters.projectorFieldOfView = 180; }, fieldOfView},
        BadCase{"ProjectorFieldOfViewNaN", [](Inputs& s) { s.parameters.projectorFieldOfView = NAN; }, fieldOfView},
        BadCase{"NoSampleRate",
                [](Inputs& s) {
                    // Each rate may be zero when the other is not; only both together leave the
                    // grid without a size.
                    s.parameters.imageSampleRate = 0;
                    s.parameters.projectorSampleRate = 0;
                },
                "At least one of imageSampleRate or projectorSampleRate must be greater than zero"},
        BadCase{"ProjectorSampleRate0.001",
                [](Inputs& s) {
                    // With the image rate at 0 the projector's rate sets the grid, so the value
                    // under test cannot be overruled. At 0.001 the 256 projector columns would
                    // come to 0.256 of a cell.
                    s.parameters.imageSampleRate = 0;
                    s.parameters.projectorSampleRate = 0.001f;
                },
                tooSmall},
        BadCase{"ProjectorSampleRate1e-9",
                [](Inputs& s) {
                    s.parameters.imageSampleRate = 0;
                    s.parameters.projectorSampleRate = 1e-9f;
                },
                tooSmall},
        BadCase{"ImageSampleRate1e6", [](Inputs& s) { s.parameters.imageSampleRate = 1e6f; }, gridTooLarge},
        BadCase{"ImageSampleRateInfinite", [](Inputs& s) { s.parameters.imageSampleRate = INFINITY; }, gridTooLarge},
        BadCase{"ProjectorSampleRateInfinite",
                [](Inputs& s) {
                    s.parameters.imageSampleRate = 0;
                    s.parameters.projectorSampleRate = INFINITY;
                },
                gridTooLarge},
        BadCase{"GridWiderThan16Bits",
                [](Inputs& s) {
                    s.parameters.imageSampleRate = 0;
                    s.parameters.projectorSampleRate = 257;  // 256 projector columns: 65792 cells
                },
                gridTooLarge},
        BadCase{"GridOfTooManyCells",
                [](Inputs& s) {
                    s.parameters.imageSampleRate = 0;
                    // Both sides would fit in 16 bits, so this row tests the total instead: 15360
                    // * 9600 is over 147 million cells.
                    s.parameters.projectorSampleRate = 60;  // 15360 x 9600 cells
                },
                gridTooLarge},
        BadCase{"KernelRadius1e7", [](Inputs& s) { s.parameters.phaseFilter.kernelRadius = 10000000; },
                "Phase filter kernel radius 10000000 is unsupported."},
        BadCase{"BlurRadius1e6",
                [](Inputs& s) {
                    FilterOn(s);
                    s.parameters.edgeDetection.gaussianBlurRadius = 1000000;
                },
                "Gaussian blur radius 1000000 is unsupported."},
        BadCase{"LaplacianRadius0WithFilter",
                [](Inputs& s) {
                    FilterOn(s);
                    s.parameters.edgeDetection.laplacianKernelRadius = 0;
                },
                "Laplacian kernel radius 0 is unsupported."},
        BadCase{"LaplacianRadius6WithSampling",
                [](Inputs& s) {
                    // Reaches the check of the Laplacian radius through adaptive sampling, with
                    // the phase filter left as it was.
                    s.parameters.adaptiveSampling.type = AdaptiveSamplingParameters::Type::Random;
                    s.parameters.edgeDetection.laplacianKernelRadius = 6;
                },
                "Laplacian kernel radius 6 is unsupported."},
        BadCase{"OutlierRadius1e5", [](Inputs& s) { s.parameters.outlierWindowRadius = 100000; },
                "Outlier window radius 100000 is unsupported."}),
    [](const ::testing::TestParamInfo<BadCase>& info) {
        // GoogleTest accepts only letters, digits and underscores in test names, so
        // "ProjectorSampleRate0.001" becomes "ProjectorSampleRate0_001". Names must still differ
        // from each other after the change.
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), '.', '_');
        std::replace(name.begin(), name.end(), '-', '_');
        return name;
    });

// A single changed element reaches one coordinate of the mapped point: row 0, 1 or 2 changes x, y
// or z, and row 3 changes w.
cv::Matx44d IdentityWith(int row, int column, double value) {
    cv::Matx44d m = cv::Matx44d::eye();
    m(row, column) = value;
    return m;
}

// A setting that is not a number fails every comparison it meets, so the capture is processed as
// with the setting that those comparisons stand for.
struct NotANumberCase {
    const char* name;
    std::function<void(CaptureParameters&)> spoil;
    std::function<void(CaptureParameters&)> sameAs;
};

void PrintTo(const NotANumberCase& c, std::ostream* stream) {
    *stream << c.name;
}

class ProcessCaptureRunsOn : public ProcessCaptureSmall, public ::testing::WithParamInterface<NotANumberCase> {};

TEST_P(ProcessCaptureRunsOn, WithSettingsThatAreNotNumbers) {
    CaptureParameters spoilt = Parameters();
    GetParam().spoil(spoilt);
    CaptureParameters alike = Parameters();
    GetParam().sameAs(alike);
    // The expected result comes from a real run and not from stored numbers, so the row states
    // only which ordinary setting is equivalent. An empty mesh is a valid answer here, as in the
    // row for the edge length.
    const Processed expected = Process(*plane, alike);
    const Processed processed = Process(*plane, spoilt);
    EXPECT_EQ(processed.progress, expected.progress);
    EXPECT_EQ(processed.mesh.vertices_, expected.mesh.vertices_);
    EXPECT_EQ(processed.mesh.triangles_, expected.mesh.triangles_);
}

INSTANTIATE_TEST_SUITE_P(
    Table, ProcessCaptureRunsOn,
    ::testing::Values(
        // Not above 0: the projector's sample rate sets the grid.
        NotANumberCase{"ImageSampleRateNaN", [](CaptureParameters& p) { p.imageSampleRate = NAN; },
                       [](CaptureParameters& p) { p.imageSampleRate = 0; }},
        // Not above 0: no outlier test.
        NotANumberCase{"NeighbourRadiusNaN", [](CaptureParameters& p) { p.outlierRemoval.neighbourRadius = NAN; },
                       [](CaptureParameters& p) { p.outlierRemoval.neighbourRadius = 0; }},
        // No edge is as short: no triangle, and so no vertex.
        NotANumberCase{"MaximumEdgeLengthNaN", [](CaptureParameters& p) { p.maximumEdgeLength = NAN; },
                       [](CaptureParameters& p) { p.maximumEdgeLength = -1; }},
        // No point is inside the region: a blanked region removes none, a kept region all.
        NotANumberCase{"InsideRegionOfNaN",
                       [](CaptureParameters& p) {
                           // NaN in row 1 makes the mapped y of a point NaN, whatever its
                           // position, so no point can lie between the limits of the cube.
                           p.pointClipping = {PointClippingParameters(ClipType::InsideCube, IdentityWith(1, 2, nan))};
                       },
                       [](CaptureParameters& p) { p.pointClipping.clear(); }},
        NotANumberCase{"OutsideRegionOfNaN",
                       [](CaptureParameters& p) {
                           p.pointClipping = {
                               PointClippingParameters(ClipType::OutsideSphere, IdentityWith(0, 3, nan))};
                       },
                       [](CaptureParameters& p) {
                           // The zero matrix sends every point to zero coordinates and a zero w.
                           // Since 0 < 0 is false, no point is inside the sphere, and a region
                           // that keeps only its inside removes them all, as with NaN.
                           p.pointClipping = {PointClippingParameters(ClipType::OutsideSphere, cv::Matx44d::zeros())};
                       }},
        // An infinite w puts every point inside the sphere.
        NotANumberCase{"OutsideRegionOfInfiniteSize",
                       [](CaptureParameters& p) {
                           p.pointClipping = {
                               PointClippingParameters(ClipType::OutsideSphere, IdentityWith(3, 3, inf))};
                       },
                       [](CaptureParameters& p) { p.pointClipping.clear(); }}),
    [](const ::testing::TestParamInfo<NotANumberCase>& info) { return std::string(info.param.name); });

// A region of an unknown type fails the clipping step, after the steps before it reported.
struct ClipTypeCase {
    const char* name;
    std::vector<PointClippingParameters> regions;
};

void PrintTo(const ClipTypeCase& c, std::ostream* stream) {
    *stream << c.name;
}

class ProcessCaptureClipping : public ProcessCaptureSmall, public ::testing::WithParamInterface<ClipTypeCase> {};

TEST_P(ProcessCaptureClipping, FailsForAnUnknownRegionTypeAtItsStep) {
    CaptureParameters parameters = Parameters();
    parameters.pointClipping = GetParam().regions;
    std::vector<std::string> progress;
    // The log is captured in addition to the progress texts, because a progress text tells that a
    // step began and the log line that it ended.
    const Kor::Testing::LogCapture log;
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] {
                  ProcessCapture(*plane->left, *plane->right, plane->Camera(0), plane->Camera(1), {}, parameters,
                                 [&](const std::string& text) { progress.push_back(text); });
              }),
              "Unhandled point clipping type.");
    // The clipping step is still announced, and nothing follows it.
    EXPECT_EQ(progress,
              (std::vector<std::string>{"Matching images points.", "Matching images points.", "Matching images points.",
                                        "Triangulating points", "Clipping points"}));
    const std::vector<std::string> lines = log.Texts();
    // rfind with position 0 matches only at the start of the line, so this asks for a line that
    // begins with "Triangulate ", whatever its count. The next check uses the same test to show
    // that no "Clipped " line was written.
    EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.rfind("Triangulate ", 0) == 0; }),
              lines.end());
    EXPECT_EQ(std::find_if(lines.begin(), lines.end(),
                           [](const std::string& line) { return line.rfind("Clipped ", 0) == 0; }),
              lines.end());
}

// In the last row the known region removes nothing, so the call gets as far as the unknown type
// behind it. Values above and below the enumeration are both tried.
INSTANTIATE_TEST_SUITE_P(
    Table, ProcessCaptureClipping,
    ::testing::Values(ClipTypeCase{"Type6", {PointClippingParameters(static_cast<ClipType>(6), cv::Matx44d::eye())}},
                      ClipTypeCase{"TypeNegative",
                                   {PointClippingParameters(static_cast<ClipType>(-1), cv::Matx44d::eye())}},
                      ClipTypeCase{"AfterAKnownRegion",
                                   {PointClippingParameters(ClipType::InsideCube, cv::Matx44d::zeros()),
                                    PointClippingParameters(static_cast<ClipType>(9), cv::Matx44d::eye())}}),
    [](const ::testing::TestParamInfo<ClipTypeCase>& info) { return std::string(info.param.name); });

// Grid points hold 16-bit columns and rows: a grid of 65536 of either fits, one more does not.
TEST(SamplingGrid, TakesSixteenBitsOfColumnsOrRows) {
    const Kor::Camera camera;
    CaptureParameters parameters;
    parameters.imageSampleRate = 0;
    parameters.projectorSampleRate = 256;
    parameters.projectorSize = {256, 1};
    // 256 cells for each of 256 columns make 65536, whose indices 0 to 65535 just fill 16 bits.
    // The single row becomes 256, and the next case swaps the two sides.
    EXPECT_EQ(ComputeSamplingGrid(camera, camera, parameters, 4, 4).size, cv::Size(65536, 256));
    parameters.projectorSize = {1, 256};
    EXPECT_EQ(ComputeSamplingGrid(camera, camera, parameters, 4, 4).size, cv::Size(256, 65536));
    // This is 256 + 1/256, which a float holds exactly, so 256 rows give 65537 cells: the smallest
    // excess over the limit.
    parameters.projectorSampleRate = 256.00390625f;
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { ComputeSamplingGrid(camera, camera, parameters, 4, 4); }),
              "Cannot process capture.  The sampling grid is too large.");
}

TEST_F(ProcessCaptureSmall, AGridWithoutCellsHasNoMatches) {
    CaptureParameters parameters = Parameters();
    // The rate is above zero, so it passes the check of the settings, but the grid rounds down to
    // no cells. The failure then comes from triangulation, which finds nothing to work on.
    parameters.imageSampleRate = 1e-6f;
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { Process(*plane, parameters); }),
              "Cannot triangulate points.  There are no point matches.");
}

// A named change to the settings that brings further steps into the comparison, or leaves one out.
struct StepsCase {
    const char* name;
    std::function<void(CaptureParameters&)> set;
};

void PrintTo(const StepsCase& c, std::ostream* stream) {
    *stream << c.name;
}

// Uses the stair instead of the plane, so the steps also meet a depth jump and the gaps it leaves
// in the grid. The scan is made once per suite and only read.
class ProcessCaptureOnProcessors : public ::testing::TestWithParam<StepsCase> {
protected:
    static void SetUpTestSuite() { stair = std::make_unique<ScannedCapture>(Kor::Testing::SmallRig(), Scene::Stair()); }
    static void TearDownTestSuite() { stair.reset(); }

    static std::unique_ptr<ScannedCapture> stair;
};

std::unique_ptr<ScannedCapture> ProcessCaptureOnProcessors::stair;

// Every step runs in bands on all processors; the mesh must come out the same to the last bit
// however many there are, also where a count does not divide the rows or points evenly.
TEST_P(ProcessCaptureOnProcessors, GivesTheSameMeshOnAnyNumberOfProcessors) {
    CaptureParameters parameters = LowParameters(stair->scanner.GetRig());
    parameters.outlierRemoval.neighbourRadius = 12;
    parameters.maximumEdgeLength = 10;
    // Applied after the general limits, so a row may override them.
    GetParam().set(parameters);
    Kor::Geometry::Mesh alone;
    {
        // The block ends the single-processor setting before the other counts are set, and the
        // mesh outlives it as the reference.
        const Kor::Testing::ScopedProcessorCount count(1);
        alone = Process(*stair, parameters).mesh;
    }
    // A nearly empty mesh would be equal on any number of processors and prove nothing.
    ASSERT_GT(alone.triangles_.size(), 500u);
    for (const int processors : {2, 3, 7, 16}) {
        const Kor::Testing::ScopedProcessorCount count(processors);
        const Kor::Geometry::Mesh mesh = Process(*stair, parameters).mesh;
        // Equality without a tolerance also covers the order of the vertices and triangles, so
        // bands must join their results in a fixed order and not as they finish.
        EXPECT_EQ(mesh.vertices_, alone.vertices_) << processors << " processors";
        EXPECT_EQ(mesh.triangles_, alone.triangles_) << processors << " processors";
        EXPECT_EQ(mesh.vertex_normals_, alone.vertex_normals_) << processors << " processors";
        EXPECT_EQ(mesh.triangle_normals_, alone.triangle_normals_) << processors << " processors";
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, ProcessCaptureOnProcessors,
                         ::testing::Values(StepsCase{"Plain", [](CaptureParameters&) {}},
                                           StepsCase{"FilteredAndSampledRegularly",
                                                     [](CaptureParameters& p) {
                                                         p.phaseFilter.kernelRadius = 2;
                                                         p.adaptiveSampling.type =
                                                             AdaptiveSamplingParameters::Type::Regular;
                                                         // Combines the phase filter with regular sampling,
                                                         // so the edge image and both steps that depend on it
                                                         // are divided into bands too.
                                                         p.adaptiveSampling.rate = 0.25;
                                                     }},
                                           StepsCase{"ClippedWithoutOutlierTest",
                                                     [](CaptureParameters& p) {
                                                         p.outlierWindowRadius = 0;
                                                         p.pointClipping = {PointClippingParameters(
                                                             ClipType::InsideCube, -15, 15, -10, 10, 0, 1000,
                                                             Kor::RigidTransform())};
                                                     }}),
                         [](const ::testing::TestParamInfo<StepsCase>& info) { return info.param.name; });

// The captures of a scan share their working memory: each must come out as if processed alone,
// whether the capture before it left more points and a fuller grid or fewer.
TEST(ProcessCaptureInSharedBuffers, EachCaptureComesOutAsIfProcessedAlone) {
    const ScannedCapture stair(Kor::Testing::SmallRig(), Scene::Stair());
    const ScannedCapture ball(Kor::Testing::SmallRig(), Scene::Ball());
    CaptureParameters parameters = LowParameters(stair.scanner.GetRig());
    parameters.outlierRemoval.neighbourRadius = 12;
    parameters.maximumEdgeLength = 10;
    // These references come from calls without shared buffers, so nothing can carry over from one
    // capture to the other.
    const Kor::Geometry::Mesh stairAlone = Process(stair, parameters).mesh;
    const Kor::Geometry::Mesh ballAlone = Process(ball, parameters).mesh;
    ASSERT_GT(ballAlone.triangles_.size(), 100u);
    // Equal sizes could hide values left behind by the capture before, so the two scenes must give
    // different numbers of vertices.
    ASSERT_NE(stairAlone.vertices_.size(), ballAlone.vertices_.size());

    // The order covers growth and shrinkage: whichever scene is the larger, one step follows a
    // larger capture and one a smaller. The entries refer to the objects above and copy nothing.
    const struct {
        const char* name;
        const ScannedCapture& capture;
        const Kor::Geometry::Mesh& alone;
    } sequence[] = {{"first capture", stair, stairAlone},
                    {"after a capture of other size", ball, ballAlone},
                    {"after that one", stair, stairAlone}};
    // One object serves all three calls. Declared inside the loop it would start empty each time
    // and the test would lose its point.
    CaptureBuffers buffers;
    for (const auto& step : sequence) {
        const Kor::Geometry::Mesh mesh = ProcessCapture(
            *step.capture.left, *step.capture.right, step.capture.Camera(0), step.capture.Camera(1), {}, parameters,
            [](const std::string&) {}, buffers);
        EXPECT_EQ(mesh.vertices_, step.alone.vertices_) << step.name;
        EXPECT_EQ(mesh.triangles_, step.alone.triangles_) << step.name;
        EXPECT_EQ(mesh.vertex_normals_, step.alone.vertex_normals_) << step.name;
        EXPECT_EQ(mesh.triangle_normals_, step.alone.triangle_normals_) << step.name;
    }
}

// The grid follows the projector and the sample rates; tolerances follow the finest fringes.
TEST(SamplingGrid, FollowsTheRatesAndTheFinestFringes) {
    CaptureParameters parameters;  // projector 854 x 480, 46 degrees
    Kor::Camera camera;
    // A camera with the projector's focal length sees a projector pixel as one image pixel, so the
    // rates for image and projector agree and the expected sizes are easy to follow.
    const double projectorFocal = Kor::FocalLength(46.0f, 854);
    camera.focalLength = {projectorFocal, projectorFocal};
    Kor::Camera wider = camera;
    wider.focalLength = {2 * projectorFocal, 2 * projectorFocal};
    const double k = 0.18377629847393068;

    parameters.imageSampleRate = 0.5f;
    SamplingGrid grid = ComputeSamplingGrid(camera, camera, parameters, 5, 4);
    // Half a cell per pixel turns 854 x 480 into 427 x 240.
    EXPECT_EQ(grid.size, cv::Size(427, 240));
    // The tolerance halves with each finer frequency: index 5 goes with 2^-13 here and index 4
    // with 2^-12 on the next line.
    EXPECT_DOUBLE_EQ(grid.toleranceX, 427 * std::ldexp(1.0, -13) * k);
    EXPECT_DOUBLE_EQ(grid.toleranceY, 240 * std::ldexp(1.0, -12) * k);
    // The larger of the two tolerances counts. Here it is y, since 240 / 4096 is about 0.059 and
    // 427 / 8192 about 0.052, though the grid has more columns than rows.
    EXPECT_DOUBLE_EQ(grid.maximumTriangleSize, 4 * (0.5 + grid.toleranceY));

    // The larger focal length of the 2 cameras counts.
    parameters.imageSampleRate = 0;
    parameters.projectorSampleRate = 2;
    grid = ComputeSamplingGrid(camera, wider, parameters, 6, 6);
    EXPECT_EQ(grid.size, cv::Size(1708, 960));
    // Two cells per projector pixel, seen at twice the projector's focal length, make one cell per
    // image pixel. The smaller focal length would give 2.
    EXPECT_NEAR(grid.imageSampleRate, 1.0, 1e-12);
    // Both directions now use frequency 6, so the longer side has the larger tolerance and x
    // replaces y in the sum.
    EXPECT_DOUBLE_EQ(grid.maximumTriangleSize, 4 * (grid.imageSampleRate + 1708 * std::ldexp(1.0, -14) * k));
}

} // namespace
