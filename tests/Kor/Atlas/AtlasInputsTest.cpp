/*
 * Feeds atlas creation a small valid scene with one input spoiled at a time and checks how it
 * fails, then runs it once on good input. InputCases supplies the faults as functions that edit a
 * Scene, and the parameterised test applies each one after WritePhotos has put the photos on disk,
 * since many faults damage those files. The error text, the mesh normals, the output folder and
 * the number of live GL names are then compared with what they should be. The last test pins the
 * progress texts and the shape of the result.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "Kor/Atlas/Atlas.h"
#include "LiveGLNames.h"
#include "MeshFixtures.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"
#include "tests/Kor/GL/GLTest.h"

namespace {

namespace fs = std::filesystem;
using Kor::Geometry::AnyMesh;

// A box of 10 units photographed by two cameras; every case spoils one thing of it.
struct Scene {
    AnyMesh mesh = Kor::Testing::Box({-5, -5, -5}, {5, 5, 5}, 2);
    std::vector<Kor::Camera> cameras{
        Kor::Testing::LookAtCamera({0, 20, 40}, {0, 0, 0}, {0, 1, 0}, 64, 48, 60),
        Kor::Testing::LookAtCamera({40, 10, -10}, {0, 0, 0}, {0, 1, 0}, 64, 48, 60)};
    // Empty until WritePhotos fills it with one path per camera, in camera order; the faults that
    // index it rely on that.
    std::vector<std::string> files;
    int bands = 2;
};

void WritePhotos(Scene& scene, const Kor::Testing::TemporaryDirectory& folder) {
    for (std::size_t i = 0; i < scene.cameras.size(); ++i) {
        scene.files.push_back(folder / ("photo" + std::to_string(i) + ".png"));
        // cv::Mat takes rows before columns, so this picture is 64 wide and 48 high, the size
        // given to the cameras. Its type, CV_8UC3, is one of the two that typeAssertion names.
        cv::imwrite(scene.files.back(), cv::Mat(48, 64, CV_8UC3, cv::Scalar(40, 90, 200)));
    }
}

struct InputCase {
    std::string name;
    // Runs once the photos are written, so it may change the files on disk as well as the scene in
    // memory.
    std::function<void(Scene&, const Kor::Testing::TemporaryDirectory&)> spoil;
    std::string message;        // the whole message, or a part of it when partOnly
    bool partOnly;
    bool folderMade;            // whether the output folder exists afterwards
};

// GoogleTest takes this as the suffix of the test's name, so each case name must be unique and
// hold no spaces or punctuation.
std::string Name(const testing::TestParamInfo<InputCase>& info) { return info.param.name; }

// Shared by the five cases with an unreadable or wrongly typed photo. An empty cv::Mat reports
// type CV_8UC1, so an image that did not load fails this check just as a grey one does.
const std::string typeAssertion = "Assertion failed: (texture.type() == CV_8UC3) || (texture.type() == CV_8UC4)";

// The first two cases carry two faults each and so fix the order of the checks: triangles before
// cameras, and matching counts before bands. Cases up to TriangleIndexEqualToTheVertexCount expect
// no output folder; from TriangleWithItsFirstCornerTwice on, the failure comes after the folder
// was made.
std::vector<InputCase> InputCases() {
    return {
        {"NoTriangleComesBeforeNoCamera", [](Scene& s, auto&) { s.mesh.triangles.clear(); s.cameras.clear(); },
         "Cannot create texture atlas.  The mesh does not have any triangles.", false, false},
        {"CountsDifferBeforeBandsAreChecked", [](Scene& s, auto&) { s.files.push_back(s.files[0]); s.bands = 0; },
         "Cannot create texture atlas.  The number of cameras and texture images do not match.", false, false},
        {"NoBand", [](Scene& s, auto&) { s.bands = 0; },
         "Cannot create texture atlas.  At least one frequency band must be used for blending the camera textures.",
         false, false},
        {"FocalLengthNotANumber",
         [](Scene& s, auto&) { s.cameras[1].focalLength[0] = std::numeric_limits<double>::quiet_NaN(); },
         "Cannot create texture atlas.  All cameras must be valid.", false, false},
        {"TriangleIndexEqualToTheVertexCount",
         [](Scene& s, auto&) { s.mesh.triangles[3][1] = static_cast<std::uint32_t>(s.mesh.positions.size()); },
         "Cannot create texture atlas.  A face refers to a vertex that does not exist.", false, false},
        {"TriangleWithItsFirstCornerTwice", [](Scene& s, auto&) { s.mesh.triangles[5][1] = s.mesh.triangles[5][0]; },
         "Assertion failed: t0 != t1 && t0 != t2", false, true},
        {"MissingPhoto", [](Scene& s, auto&) { fs::remove(s.files[1]); }, typeAssertion, false, true},
        {"EmptyPhoto", [](Scene& s, auto&) { fs::resize_file(s.files[0], 0); }, typeAssertion, false, true},
        {"TruncatedPhoto", [](Scene& s, auto&) { fs::resize_file(s.files[1], fs::file_size(s.files[1]) / 2); },
         typeAssertion, false, true},
        {"SixteenBitPhoto",
         [](Scene& s, auto&) { cv::imwrite(s.files[0], cv::Mat(48, 64, CV_16UC3, cv::Scalar::all(30000))); },
         typeAssertion, false, true},
        {"GreyPhoto", [](Scene& s, auto&) { cv::imwrite(s.files[0], cv::Mat(48, 64, CV_8UC1, cv::Scalar(9))); },
         typeAssertion, false, true},
        // Headers of images too large for any texture: refused before their pixels are decoded.
        {"PngDeclaringSixtyThousandPixelsSquare",
         [](Scene& s, auto&) {
             static const char header[] = "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\xea\x60\0\0\xea\x60\x08\x02\0\0\0";
             // The explicit length keeps the zero bytes inside the header, where a plain C string
             // would stop at the first one; the minus 1 drops the terminator that the literal
             // adds. Zeros stand in place of image data.
             Kor::Testing::WriteFileBytes(s.files[0], std::string(header, sizeof header - 1) + std::string(4096, '\0'));
         },
         "of 60000 x 60000 pixels exceeds the maximum texture size", true, true},
        {"JpegDeclaringFortyThousandPixelsSquare",
         [](Scene& s, auto&) {
             // A hex escape takes in every hex digit that follows it, so a plain character from
             // 0-9 or a-f must not be put straight after one.
             static const char header[] = "\xff\xd8\xff\xe0\0\x04\0\0\xff\xc0\0\x11\x08\x9c\x40\x9c\x40\x03";
             Kor::Testing::WriteFileBytes(s.files[1], std::string(header, sizeof header - 1) + std::string(4096, '\0'));
         },
         "of 40000 x 40000 pixels exceeds the maximum texture size", true, true},
        {"CameraOfAHundredThousandPixelsSquare",
         [](Scene& s, auto&) {
             // Only the camera grows; the photo on disk stays 64 by 48, so this failure comes from
             // GL and not from the check on the photo's size.
             s.cameras[0] = Kor::Testing::LookAtCamera({0, 20, 40}, {0, 0, 0}, {0, 1, 0}, 100000, 100000, 90000);
         },
         "generated error: GL_INVALID_VALUE", true, true},
        {"FourteenDistortionCoefficients",
         [](Scene& s, auto&) { s.cameras[1].distortion.assign(14, 0.0); },
         "The number of distortion parameters (14 exceeds the maximum size (8).", false, true},
    };
}

// GLTest already brings in testing::Test, so the parameter comes through WithParamInterface;
// TestWithParam would add a second testing::Test base.
class AtlasInputTest : public Kor::Testing::GLTest, public testing::WithParamInterface<InputCase> {};

// Bad meshes, photos and cameras end in a clean error; the mesh keeps its own normals and no
// GL name is left behind.
TEST_P(AtlasInputTest, FailsCleanlyAndKeepsTheMeshNormals) {
    const InputCase& c = GetParam();
    const Kor::Testing::TemporaryDirectory folder;
    Scene scene;
    WritePhotos(scene, folder);
    c.spoil(scene, folder);
    // Copied after the fault is applied and before the call, so a difference later can only come
    // from atlas creation.
    const std::vector<AnyMesh::Vector3> ownNormals = scene.mesh.normals;
    const int namesBefore = Kor::Testing::LiveGLNames();
    const std::string message = Kor::Testing::ThrownMessage([&] {
        // Neither "out" nor "out/Atlas" exists yet, so the folder check below shows whether the
        // call got as far as making them.
        Kor::Atlas::Create(scene.mesh, folder / "out/Atlas", scene.cameras, scene.files, 256, scene.bands,
                           [](const std::string&) {});
    });
    if (c.partOnly) {
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    } else {
        EXPECT_EQ(message, c.message);
    }
    EXPECT_EQ(scene.mesh.normals, ownNormals);
    EXPECT_EQ(fs::exists(folder / "out/Atlas"), c.folderMade);
    EXPECT_EQ(Kor::Testing::LiveGLNames(), namesBefore);
}

INSTANTIATE_TEST_SUITE_P(Atlas, AtlasInputTest, testing::ValuesIn(InputCases()), Name);

class AtlasRunTest : public Kor::Testing::GLTest {};

// A mesh without normals leaves without normals; the progress texts come in the order of the
// work, and the output folder is made but left empty.
TEST_F(AtlasRunTest, ProgressTextsAndAnUntouchedMeshWithoutNormals) {
    const Kor::Testing::TemporaryDirectory folder;
    Scene scene;
    WritePhotos(scene, folder);
    scene.mesh.normals.clear();
    std::vector<std::string> texts;
    const cv::Mat atlas = Kor::Atlas::Create(scene.mesh, folder / "out/Atlas", scene.cameras, scene.files, 256, 4,
                                             [&texts](const std::string& text) { texts.push_back(text); });
    // With two photos this gives 1 + 13 + 2 + 7 + 1 = 24 texts; only the "Adding texture" part
    // names the photos, one text for each.
    std::vector<std::string> expected{"Preparing mesh"};
    expected.insert(expected.end(), 13, "Texturizing mesh");
    expected.insert(expected.end(), {"Adding texture 1 of 2", "Adding texture 2 of 2"});
    expected.insert(expected.end(), 7, "Combining texture");
    expected.push_back("Finalizing texture");
    EXPECT_EQ(texts, expected);
    EXPECT_TRUE(scene.mesh.normals.empty());
    EXPECT_EQ(atlas.type(), CV_8UC4);
    EXPECT_EQ(atlas.rows, atlas.cols);
    // One coordinate pair per triangle corner, not per vertex, so a vertex can have different
    // coordinates in each triangle that uses it.
    EXPECT_EQ(scene.mesh.faceUVs.size(), 3 * scene.mesh.triangles.size());
    EXPECT_TRUE(fs::is_directory(folder / "out/Atlas"));
    EXPECT_TRUE(fs::is_empty(folder / "out/Atlas"));
}

} // namespace
