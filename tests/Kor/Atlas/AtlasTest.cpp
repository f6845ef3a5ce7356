#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Kor/Atlas/Atlas.h"
#include "Kor/Geometry/Asset/ReadWrite.h"
#include "LiveGLNames.h"
#include "MeshFixtures.h"
#include "SoftwareRenderer.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"
#include "tests/Kor/GL/GLTest.h"

namespace {

namespace fs = std::filesystem;
using Kor::Geometry::AnyMesh;
using Kor::Testing::Picture;
using Kor::Testing::TexturedMesh;

const fs::path duckFolder = "/usr/share/assimp/models/Collada";

// OpenCV reads no TGA: the duck's texture is an uncompressed 24-bit one, rows bottom-up unless
// the header says otherwise.
cv::Mat ReadTGA(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    unsigned char header[18] = {};
    if (!file.read(reinterpret_cast<char*>(header), sizeof header) || header[2] != 2 || header[16] != 24) {
        ADD_FAILURE() << path << " is not an uncompressed 24-bit TGA image.";
        return {};
    }
    file.seekg(header[0], std::ios::cur);
    const int width = header[12] | header[13] << 8, height = header[14] | header[15] << 8;
    cv::Mat image(height, width, CV_8UC3);
    if (!file.read(reinterpret_cast<char*>(image.data), static_cast<std::streamsize>(image.total() * 3))) {
        ADD_FAILURE() << path << " is truncated.";
        return {};
    }
    if ((header[17] & 0x20) == 0) {
        cv::flip(image, image, 0);
    }
    return image;
}

struct Duck {
    AnyMesh mesh;
    cv::Mat texture;
    std::vector<std::array<float, 2>> cornerUVs;
    cv::Vec3d centre;
    double radius = 0;
};

Duck ReadDuck() {
    // The duck with its polygons already split into triangles.
    const fs::path file = duckFolder / "duck_triangulate.dae";
    if (!fs::exists(file)) {
        ADD_FAILURE() << file << " is missing: install assimp-testmodels (scripts/install-dependencies.sh).";
        return {};
    }
    std::vector<AnyMesh> meshes;
    Kor::Geometry::Asset::Read(file.string(), meshes);
    Duck duck;
    duck.mesh = meshes.at(0);
    duck.mesh.Triangulate();
    duck.texture = ReadTGA(duckFolder / "duckCM.tga");
    for (const auto& triangle : duck.mesh.triangles) {
        for (const auto vertex : triangle) {
            duck.cornerUVs.push_back(duck.mesh.uvs.at(vertex));
        }
    }
    const auto [low, high] = duck.mesh.AxisAlignedBoundingBox();
    duck.centre = cv::Vec3d((low[0] + high[0]) / 2.0, (low[1] + high[1]) / 2.0, (low[2] + high[2]) / 2.0);
    duck.radius = cv::norm(cv::Vec3d(high[0] - low[0], high[1] - low[1], high[2] - low[2])) / 2;
    return duck;
}

// A camera on a sphere around the duck (y is up), azimuth and elevation in degrees.
Kor::Camera Around(const Duck& duck, double azimuth, double elevation, bool distorted) {
    const double a = azimuth * CV_PI / 180, e = elevation * CV_PI / 180;
    const double distance = 2.6 * duck.radius;
    const cv::Vec3d eye = duck.centre + distance * cv::Vec3d(std::cos(e) * std::sin(a), std::sin(e), std::cos(e) * std::cos(a));
    Kor::Camera camera = Kor::Testing::LookAtCamera(eye, duck.centre, {0, 1, 0}, 320, 240, 300);
    if (distorted) {
        camera.focalLength = {305, 298};
        camera.principalPoint = {163, 118};
        camera.distortion = {-0.12, 0.05, 0.001, -0.0015, -0.01};
    }
    return camera;
}

// Whether the duck's own texture is smooth around the surface point at the middle of the
// triangle's edge from corner k: a step there would be a seam, not a feature of the texture.
bool SmoothThere(const Duck& duck, std::size_t triangle, int k) {
    const auto& a = duck.cornerUVs[3 * triangle + k];
    const auto& b = duck.cornerUVs[3 * triangle + (k + 1) % 3];
    const int x = static_cast<int>((a[0] + b[0]) / 2 * duck.texture.cols);
    const int y = static_cast<int>((1 - (a[1] + b[1]) / 2) * duck.texture.rows);
    const cv::Rect window = cv::Rect(x - 12, y - 12, 25, 25) & cv::Rect(0, 0, duck.texture.cols, duck.texture.rows);
    if (window.area() == 0) {
        return false;
    }
    std::vector<cv::Mat> channels;
    cv::split(duck.texture(window), channels);
    for (const cv::Mat& channel : channels) {
        double low = 0, high = 0;
        cv::minMaxLoc(channel, &low, &high);
        if (high - low > 12) {
            return false;
        }
    }
    return true;
}

// Colour differences (0..255) across the borders between atlas charts: the middle of a shared
// edge looked up through the texture coordinates of each of the two triangles that meet there,
// where the duck's own texture is smooth on both sides.
std::vector<double> StepsAcrossChartBorders(const Duck& duck, const AnyMesh& mesh, const cv::Mat& bgra) {
    cv::Mat atlas;
    cv::cvtColor(bgra, atlas, cv::COLOR_BGRA2BGR);
    struct Side {
        std::size_t triangle;
        int corner;                        // the edge runs from this corner to the next
        std::array<float, 4> uvs;          // of the edge's ends, the lower position first
    };
    std::map<std::array<float, 6>, Side> edges;
    const auto lookUp = [&](const Side& side) {
        const auto& a = mesh.faceUVs[3 * side.triangle + side.corner];
        const auto& b = mesh.faceUVs[3 * side.triangle + (side.corner + 1) % 3];
        const float u = (a[0] + b[0]) / 2;
        const float v = (a[1] + b[1]) / 2;
        cv::Mat texel;
        cv::getRectSubPix(atlas, {1, 1}, cv::Point2f(u * atlas.cols - 0.5f, (1 - v) * atlas.rows - 0.5f), texel, CV_32F);
        return texel.at<cv::Vec3f>(0, 0);
    };
    std::vector<double> steps;
    for (std::size_t t = 0; t < mesh.triangles.size(); ++t) {
        for (int k = 0; k < 3; ++k) {
            auto pa = mesh.positions[mesh.triangles[t][k]], pb = mesh.positions[mesh.triangles[t][(k + 1) % 3]];
            auto ua = mesh.faceUVs[3 * t + k], ub = mesh.faceUVs[3 * t + (k + 1) % 3];
            if (pb < pa) {
                std::swap(pa, pb);
                std::swap(ua, ub);
            }
            const Side side{t, k, {ua[0], ua[1], ub[0], ub[1]}};
            const std::array<float, 6> key{pa[0], pa[1], pa[2], pb[0], pb[1], pb[2]};
            const auto found = edges.find(key);
            if (found == edges.end()) {
                edges.emplace(key, side);
                continue;
            }
            float apart = 0;
            for (int i = 0; i < 4; ++i) {
                apart += std::abs(side.uvs[i] - found->second.uvs[i]);
            }
            if (apart < 1e-5f || !SmoothThere(duck, t, k) || !SmoothThere(duck, found->second.triangle, found->second.corner)) {
                continue;   // the same chart on both sides, or a feature of the texture
            }
            const cv::Vec3f a = lookUp(side), b = lookUp(found->second);
            steps.push_back((std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2])) / 3);
        }
    }
    EXPECT_GT(steps.size(), 100u) << "chart borders";
    return steps;
}

class AtlasTest : public Kor::Testing::GLTest {};

// Eight photos of the duck with lens distortion and exposures 20 % apart; the textured result,
// seen through a camera that took no photo, must look like the duck itself.
TEST_F(AtlasTest, ADuckPhotographedFromEightSidesLooksRightFromANinth) {
    const Duck duck = ReadDuck();
    ASSERT_FALSE(duck.mesh.triangles.empty());
    ASSERT_FALSE(duck.texture.empty());
    ASSERT_EQ(duck.mesh.uvs.size(), duck.mesh.positions.size());
    const TexturedMesh truth{&duck.mesh, duck.cornerUVs, duck.texture};
    const Kor::Testing::TemporaryDirectory folder;
    // 20 % above and below a base exposure that leaves the brightest photo unclipped.
    const double base = 0.8;
    const std::vector<double> exposures{0.8, 1.2, 0.9, 1.1, 0.85, 1.15, 0.95, 1.05};
    std::vector<Kor::Camera> cameras;
    std::vector<std::string> files;
    for (std::size_t i = 0; i < exposures.size(); ++i) {
        cameras.push_back(Around(duck, 45.0 * i, i % 2 == 0 ? 35 : 10, true));
        const Picture photo = Kor::Testing::Photograph(truth, cameras.back(), base * exposures[i]);
        cv::Mat bytes;
        photo.colour.convertTo(bytes, CV_8UC3);
        files.push_back(folder / ("photo" + std::to_string(i) + ".png"));
        ASSERT_TRUE(cv::imwrite(files.back(), bytes));
    }
    AnyMesh mesh = duck.mesh;
    const std::vector<AnyMesh::Vector3> ownNormals = mesh.normals;
    const int namesBefore = Kor::Testing::LiveGLNames();
    std::vector<std::string> texts;
    const cv::Mat atlas = Kor::Atlas::Create(mesh, folder / "Atlas", cameras, files, 512, 4,
                                             [&texts](const std::string& text) { texts.push_back(text); });
    EXPECT_EQ(Kor::Testing::LiveGLNames(), namesBefore);
    EXPECT_EQ(mesh.normals, ownNormals);
    ASSERT_EQ(atlas.size(), cv::Size(512, 512));
    ASSERT_EQ(atlas.type(), CV_8UC4);
    ASSERT_EQ(mesh.faceUVs.size(), 3 * mesh.triangles.size());
    EXPECT_EQ(texts.size(), 1u + 13 + 8 + 7 + 1);
    EXPECT_TRUE(fs::is_empty(folder / "Atlas"));

    const std::vector<std::array<float, 2>> atlasUVs(mesh.faceUVs.begin(), mesh.faceUVs.end());
    const TexturedMesh textured{&mesh, atlasUVs, atlas};
    for (const auto& [azimuth, elevation] : {std::pair{22.5, 25.0}, std::pair{200.0, 20.0}}) {
        const Kor::Camera heldOut = Around(duck, azimuth, elevation, false);
        const double psnr = Kor::Testing::PSNR(Kor::Testing::Photograph(truth, heldOut, base),
                                               Kor::Testing::Photograph(textured, heldOut, 1.0));
        EXPECT_GE(psnr, 25.0) << "held-out view at azimuth " << azimuth;
    }
    // Most borders show no seam; the mean is raised by borders beside the beak and the eyes, where
    // the view chosen from corner visibility has part of the triangle hidden behind them.
    std::vector<double> steps = StepsAcrossChartBorders(duck, mesh, atlas);
    std::sort(steps.begin(), steps.end());
    EXPECT_LT(steps[steps.size() / 2], 4.0);
    EXPECT_LT(std::accumulate(steps.begin(), steps.end(), 0.0) / static_cast<double>(steps.size()), 8.0);
}

} // namespace
