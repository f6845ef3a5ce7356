#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <open3d/geometry/BoundingVolume.h>

#include "DepthImages.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Measure/DepthMap.h"
#include "Support/ExampleData.h"
#include "Support/RayCastDepth.h"

namespace {

using Kor::Geometry::Mesh;

// glmark2's watertight bunny, wound counter-clockwise seen from outside, scaled to 150 mm along
// its longest side and centred on the origin.
Mesh Bunny() {
    Mesh bunny(Kor::Testing::PackageFilePath("/usr/share/glmark2/models/bunny.obj", "glmark2-data"));
    const Eigen::Vector3d extent = bunny.GetAxisAlignedBoundingBox().GetExtent();
    bunny.Translate(-bunny.GetAxisAlignedBoundingBox().GetCenter());
    bunny.Scale(150 / extent.maxCoeff(), Eigen::Vector3d::Zero());
    return bunny;
}

// Four views from around, above and below, each with its own intrinsics.
std::vector<Kor::Camera> Cameras() {
    const cv::Vec3d down(0, -1, 0);
    const cv::Vec3d directions[] = {{0, 0.2, 1}, {1, 0.1, -0.2}, {-0.6, 0.5, -0.6}, {0.3, -0.7, 0.6}};
    std::vector<Kor::Camera> cameras;
    for (int i = 0; i < 4; ++i) {
        cameras.push_back(Kor::Testing::LookingCamera({160, 120}, {230.0 + 10 * i, 225.0 + 5 * i},
                                                      {79.3 + i, 61.7 - i}, 400 * cv::normalize(directions[i]),
                                                      {0, 0, 0}, down));
    }
    return cameras;
}

TEST(DepthMapOfARealScan, BothRenderersAgreeWithEmbreeRayCasts) {
    const Mesh bunny = Bunny();
    ASSERT_GT(bunny.triangles_.size(), 60000u);
    const Kor::Testing::RayCastScene scene(bunny);
    for (const Kor::Camera& camera : Cameras()) {
        const cv::Mat reference = scene.Depth(camera);
        for (const bool useGL : {false, true}) {
            SCOPED_TRACE("camera at " + std::to_string(camera.translation[0]) + ", " +
                         std::to_string(camera.translation[1]) + ", " + std::to_string(camera.translation[2]) +
                         (useGL ? " on GL" : " on the CPU"));
            const auto agreement = Kor::Testing::Compare(Kor::Measure::DepthMap(camera, bunny, useGL), reference, 1e-4);
            EXPECT_GT(agreement.referenceHits, 3000) << agreement;
            EXPECT_LT(agreement.largestRelativeError, 1e-4) << agreement;
            EXPECT_EQ(agreement.maskDifferences, 0) << agreement;
            // Differences are rare even at edges: they come from rays passing within rounding of
            // a silhouette, not from a systematic shift.
            EXPECT_LT(agreement.edgeDifferences, agreement.referenceHits / 100) << agreement;
        }
    }
}

} // namespace
