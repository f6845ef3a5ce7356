#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "Kor/Atlas/Canonical.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Atlas::Canonical;
using Bounds = std::pair<std::array<float, 3>, std::array<float, 3>>;

struct LayoutCase {
    std::string name;
    Bounds bounds;
    int maximumSize;
    int side;
    double scale;
    std::vector<cv::Rect> ports;
};

std::string Name(const testing::TestParamInfo<LayoutCase>& info) { return info.param.name; }

class CanonicalLayoutTest : public testing::TestWithParam<LayoutCase> {};

// Density 8 texels per unit and a margin of 8, as the atlas pipeline lays out every mesh.
TEST_P(CanonicalLayoutTest, SideScaleAndPortsAreExact) {
    const LayoutCase& c = GetParam();
    const Canonical layout(c.bounds, 8.0, c.maximumSize, 8);
    EXPECT_EQ(layout.size, cv::Size(c.side, c.side));
    EXPECT_NEAR(layout.scale, c.scale, 1e-12);
    EXPECT_EQ(layout.margin, 8);
    ASSERT_EQ(layout.views.size(), c.ports.size());
    for (std::size_t v = 0; v < c.ports.size(); ++v) {
        EXPECT_EQ(layout.views[v].port, c.ports[v]) << "view " << v;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Canonical, CanonicalLayoutTest,
    testing::Values(
        LayoutCase{"WantedDensityFits", {{0, 0, 0}, {100, 50, 30}}, 4096, 2048, 8.0,
                   {{0, 1632, 816, 416}, {816, 1632, 816, 416}, {0, 1376, 816, 256},
                    {816, 1376, 816, 256}, {0, 960, 256, 416}, {256, 960, 256, 416}}},
        LayoutCase{"WidthBindsAndDensityDrops", {{0, 0, 0}, {1000, 300, 200}}, 4096, 4096, 2.032,
                   {{0, 3470, 2048, 626}, {2048, 3470, 2048, 626}, {0, 3048, 2048, 422},
                    {2048, 3048, 2048, 422}, {0, 2422, 422, 626}, {422, 2422, 422, 626}}},
        LayoutCase{"HeightBindsAndRowsFillTheAtlas", {{0, 0, 0}, {300, 400, 200}}, 4096, 4096, 4.048,
                   {{0, 2461, 1230, 1635}, {1230, 2461, 1230, 1635}, {0, 1635, 1230, 826},
                    {1230, 1635, 1230, 826}, {0, 0, 826, 1635}, {826, 0, 826, 1635}}},
        // 5000 is lowered to 4096, which the wanted density of the box would exceed.
        LayoutCase{"MaximumNotAPowerOfTwo", {{0, 0, 0}, {1000, 300, 200}}, 5000, 4096, 2.032,
                   {{0, 3470, 2048, 626}, {2048, 3470, 2048, 626}, {0, 3048, 2048, 422},
                    {2048, 3048, 2048, 422}, {0, 2422, 422, 626}, {422, 2422, 422, 626}}},
        // A flat box keeps views of twice the margin across its missing extent.
        LayoutCase{"FlatBox", {{0, 0, 0}, {20, 10, 0}}, 4096, 512, 8.0,
                   {{0, 416, 176, 96}, {176, 416, 176, 96}, {0, 400, 176, 16}, {176, 400, 176, 16},
                    {0, 304, 16, 96}, {16, 304, 16, 96}}},
        // The required 256 texels are a power of two already: no rounding up, no capping.
        LayoutCase{"RequiredSideIsAPowerOfTwo", {{0, 0, 0}, {14, 6, 14}}, 4096, 256, 8.0,
                   {{0, 192, 128, 64}, {128, 192, 128, 64}, {0, 64, 128, 128}, {128, 64, 128, 128},
                    {0, 0, 128, 64}, {128, 0, 128, 64}}},
        // A small maximum lowers the density below the wanted one.
        LayoutCase{"SmallMaximum", {{0, 0, 0}, {100, 50, 30}}, 256, 256, (256 - 32) / 200.0,
                   {{0, 184, 128, 72}, {128, 184, 128, 72}, {0, 134, 128, 50}, {128, 134, 128, 50},
                    {0, 62, 50, 72}, {50, 62, 50, 72}}}),
    Name);

// The matrices must put every box corner inside its view's port, a margin away from its edges,
// with the whole box in front of the far plane and behind the near one, and the view looking
// along the direction its row of the layout stands for.
TEST(CanonicalViews, BoxCornersLandInsideTheirPortsAndDepthGrowsAlongTheViewDirection) {
    const Bounds bounds{{-3, 1, 2}, {7, 6, 5}};
    const Canonical layout(bounds, 8.0, 4096, 8);
    const std::vector<cv::Vec3d> directions{{0, 0, 1}, {0, 0, -1}, {0, 1, 0}, {0, -1, 0}, {1, 0, 0}, {-1, 0, 0}};
    ASSERT_EQ(layout.views.size(), 6u);
    for (std::size_t v = 0; v < 6; ++v) {
        const Canonical::View& view = layout.views[v];
        const cv::Matx44d m = view.projection * Canonical::View::view * view.modelView;
        double nearest = 2, farthest = -2;
        for (int corner = 0; corner < 8; ++corner) {
            const cv::Vec4d p((corner & 4) ? bounds.second[0] : bounds.first[0],
                              (corner & 2) ? bounds.second[1] : bounds.first[1],
                              (corner & 1) ? bounds.second[2] : bounds.first[2], 1);
            const cv::Vec4d clip = m * p;
            EXPECT_DOUBLE_EQ(clip[3], 1.0);
            const double x = view.port.x + (clip[0] * 0.5 + 0.5) * view.port.width;
            const double y = view.port.y + (clip[1] * 0.5 + 0.5) * view.port.height;
            EXPECT_GE(x, view.port.x + layout.margin - 1.0) << "view " << v;
            EXPECT_LE(x, view.port.x + view.port.width - layout.margin + 1.0) << "view " << v;
            EXPECT_GE(y, view.port.y + layout.margin - 1.0) << "view " << v;
            EXPECT_LE(y, view.port.y + view.port.height - layout.margin + 1.0) << "view " << v;
            EXPECT_GT(clip[2], -1.0);
            EXPECT_LT(clip[2], 1.0);
            nearest = std::min(nearest, clip[2]);
            farthest = std::max(farthest, clip[2]);
        }
        // Moving along the view direction goes deeper.
        const cv::Vec4d centre(2, 3.5, 3.5, 1);
        const cv::Vec3d d = directions[v];
        const cv::Vec4d deeper(2 + d[0], 3.5 + d[1], 3.5 + d[2], 1);
        EXPECT_GT((m * deeper)[2], (m * centre)[2]) << "view " << v;
        EXPECT_LT(nearest, farthest);
    }
}

TEST(CanonicalViews, AMaximumBelowOneIsRefused) {
    EXPECT_EQ(Kor::Testing::ThrownMessage([] { Canonical({{0, 0, 0}, {1, 1, 1}}, 8.0, 0, 8); }),
              "Cannot lay out the texture atlas.  The maximum atlas size must be at least 1.");
}

} // namespace
