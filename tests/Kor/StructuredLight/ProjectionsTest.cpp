#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include "Kor/StructuredLight/AdaptiveSampling.h"
#include "Kor/StructuredLight/PhaseFilter.h"
#include "Kor/StructuredLight/Projections.h"
#include "Support/ProcessorCount.h"
#include "Support/ThrownMessage.h"

namespace {

using namespace Kor::StructuredLight;

// The phases of a camera whose pixel (x, y) sees grid position A (x, y) + b.
struct AffineView {
    cv::Matx22d a;
    cv::Vec2d b;
    cv::Size camera;
    cv::Size grid;
    cv::Mat phaseX, phaseY, mask;

    AffineView(const cv::Matx22d& a, const cv::Vec2d& b, cv::Size camera, cv::Size grid)
        : a(a), b(b), camera(camera), grid(grid), phaseX(camera, CV_32F), phaseY(camera, CV_32F),
          mask(camera, CV_8U, cv::Scalar(255)) {
        for (int y = 0; y < camera.height; ++y) {
            for (int x = 0; x < camera.width; ++x) {
                const cv::Vec2d g = a * cv::Vec2d(x, y) + b;
                phaseX.at<float>(y, x) = static_cast<float>(g[0] / grid.width);
                phaseY.at<float>(y, x) = static_cast<float>(g[1] / grid.height);
            }
        }
    }

    // The camera position that sees a grid point.
    cv::Point2d Pixel(int column, int row) const {
        const cv::Vec2d p = a.inv() * (cv::Vec2d(column, row) - b);
        return {p[0], p[1]};
    }
    bool WellInside(const cv::Point2d& p) const {
        return p.x > 1 && p.y > 1 && p.x < camera.width - 2 && p.y < camera.height - 2;
    }
};

const AffineView leftView({1.3, 0.2, -0.1, 1.1}, {3.37, 4.71}, {30, 20}, {50, 40});
const AffineView rightView({0.9, -0.15, 0.12, 1.25}, {9.13, 2.29}, {36, 24}, {50, 40});

TEST(SampleProjections, FindsTheCameraPositionOfEveryCoveredGridPoint) {
    cv::Mat samples, counts;
    SampleProjections(samples, counts, leftView.phaseX, leftView.phaseY, leftView.mask, leftView.grid, 25);
    ASSERT_EQ(samples.type(), CV_32FC2);
    ASSERT_EQ(counts.type(), CV_32SC1);
    int inside = 0, once = 0;
    for (int r = 0; r < 40; ++r) {
        for (int k = 0; k < 50; ++k) {
            const cv::Point2d pixel = leftView.Pixel(k, r);
            const int count = counts.at<int>(r, k);
            if (pixel.x < -0.01 || pixel.y < -0.01 || pixel.x > 29.01 || pixel.y > 19.01) {
                EXPECT_EQ(count, 0) << k << ", " << r;
            }
            if (!leftView.WellInside(pixel)) {
                continue;
            }
            ++inside;
            if (count == 1) {
                ++once;
                const cv::Point2f sample = samples.at<cv::Point2f>(r, k);
                EXPECT_NEAR(sample.x, pixel.x, 1e-4);
                EXPECT_NEAR(sample.y, pixel.y, 1e-4);
            }
        }
    }
    EXPECT_GT(inside, 300);
    EXPECT_GE(once, inside * 0.98);
}

// A 2 x 2 camera whose pixels land on grid positions (0, 0), (2, 0), (0, 2) and (2, 2).
struct SmallCase {
    const char* name;
    int rows;
    double maximumSquared;
    std::vector<int> counts;  // the 4 x 4 grid, row by row
};

void PrintTo(const SmallCase& c, std::ostream* stream) { *stream << c.name; }

class SmallCamera : public ::testing::TestWithParam<SmallCase> {};

// Grid points on the shared diagonal count twice; the candidate ranges are half-open; a
// triangle as large as the limit is used.
TEST_P(SmallCamera, CountsEachCoveringTriangle) {
    const SmallCase& c = GetParam();
    const AffineView view({2, 0, 0, 2}, {0, 0}, {2, c.rows}, {4, 4});
    cv::Mat samples, counts;
    SampleProjections(samples, counts, view.phaseX, view.phaseY, view.mask, view.grid, c.maximumSquared);
    EXPECT_EQ(std::vector<int>(counts.begin<int>(), counts.end<int>()), c.counts);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SmallCamera,
    ::testing::Values(SmallCase{"SharedDiagonal", 2, 8, {1, 1, 0, 0, 1, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
                      SmallCase{"TrianglesTooLarge", 2, 7.999, std::vector<int>(16, 0)},
                      SmallCase{"OneRow", 1, 100, std::vector<int>(16, 0)}),
    [](const ::testing::TestParamInfo<SmallCase>& info) { return info.param.name; });

TEST(SampleProjections, SkipsTrianglesWithAnInvalidCorner) {
    AffineView view({2, 0, 0, 2}, {0, 0}, {2, 2}, {4, 4});
    view.mask.at<std::uint8_t>(0, 0) = 0;  // corner a: only the second triangle remains
    cv::Mat samples, counts;
    SampleProjections(samples, counts, view.phaseX, view.phaseY, view.mask, view.grid, 100);
    EXPECT_EQ(std::vector<int>(counts.begin<int>(), counts.end<int>()),
              (std::vector<int>{0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
}

// A camera surface folded over itself: two pixel blocks, one mirrored, land on the same grid
// points. Every grid point they cover counts both, and keeps the position of the triangle that
// comes later in one pass over the camera (rows from the top, then columns from the left), also
// where the two lie in rows far apart that different threads rasterize.
struct FoldCase {
    const char* name;
    cv::Size camera;
    int firstBlockColumn; // the first block's top row is row 0
    int secondBlockRow;   // the mirrored block's top row; rows between the two blocks see nothing
    int secondBlockColumn;
    cv::Point2f later; // the camera position grid point (1, 2) must keep
};

void PrintTo(const FoldCase& c, std::ostream* stream) {
    *stream << c.name;
}

class FoldedCamera : public ::testing::TestWithParam<FoldCase> {};

TEST_P(FoldedCamera, KeepsTheLaterTrianglesPositionWhereTwoCover) {
    const FoldCase& c = GetParam();
    const cv::Size grid(8, 8);
    cv::Mat phaseX(c.camera, CV_32F, cv::Scalar(0)), phaseY(c.camera, CV_32F, cv::Scalar(0));
    cv::Mat mask(c.camera, CV_8U, cv::Scalar(0));
    // Block pixel (u, v) in [0, 1]^2 lands on grid position 4 (u, v), the second block mirrored
    // along u.
    const auto place = [&](int row, int column, bool mirrored) {
        for (int v = 0; v < 2; ++v) {
            for (int u = 0; u < 2; ++u) {
                const double x = 4.0 * (mirrored ? 1 - u : u);
                phaseX.at<float>(row + v, column + u) = static_cast<float>(x / grid.width);
                phaseY.at<float>(row + v, column + u) = static_cast<float>(4.0 * v / grid.height);
                mask.at<std::uint8_t>(row + v, column + u) = 255;
            }
        }
    };
    place(0, c.firstBlockColumn, false);
    place(c.secondBlockRow, c.secondBlockColumn, true);
    for (const int processors : {1, 2, 4, 7}) {
        const Kor::Testing::ScopedProcessorCount count(processors);
        cv::Mat samples, counts;
        SampleProjections(samples, counts, phaseX, phaseY, mask, grid, 100);
        // Off the blocks' diagonals every covered grid point is seen by one triangle of each block.
        for (const cv::Point point : {cv::Point(1, 2), cv::Point(1, 0), cv::Point(3, 0), cv::Point(2, 3)}) {
            EXPECT_EQ(counts.at<int>(point), 2) << point << ", " << processors << " processors";
        }
        EXPECT_EQ(counts.at<int>(2, 2), 4) << "on the diagonal of both blocks";
        EXPECT_EQ(counts.at<int>(4, 4), 0) << "the candidate ranges are half-open";
        const cv::Point2f sample = samples.at<cv::Point2f>(2, 1);
        EXPECT_NEAR(sample.x, c.later.x, 1e-5) << processors << " processors";
        EXPECT_NEAR(sample.y, c.later.y, 1e-5) << processors << " processors";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, FoldedCamera,
                         ::testing::Values(FoldCase{"BesideInOneRow", {4, 2}, 0, 0, 2, {2.75f, 0.5f}},
                                           FoldCase{"RowsApart", {2, 40}, 0, 30, 0, {0.75f, 30.5f}},
                                           FoldCase{"LaterRowFurtherLeft", {4, 40}, 2, 30, 0, {0.75f, 30.5f}}),
                         [](const ::testing::TestParamInfo<FoldCase>& info) { return info.param.name; });

TEST(GetProjections, MatchesGridPointsSeenOnceByBothCameras) {
    AffineView right = rightView;
    right.mask.colRange(0, 18).setTo(0);  // the right camera sees only part of what the left sees
    std::vector<cv::Point2f> leftPositions, rightPositions;
    std::vector<cv::Point_<unsigned short>> gridPoints(3, {7, 7});
    std::vector<std::string> progress;
    GetProjections(leftPositions, rightPositions, gridPoints, leftView.phaseX, leftView.phaseY, leftView.mask,
                   right.phaseX, right.phaseY, right.mask, leftView.grid, 5, 45, 45, 40, {}, {}, {},
                   [&](const std::string& text) { progress.push_back(text); });
    EXPECT_EQ(progress, std::vector<std::string>(3, "Matching images points."));
    ASSERT_EQ(leftPositions.size(), gridPoints.size());
    ASSERT_EQ(rightPositions.size(), gridPoints.size());
    ASSERT_GT(gridPoints.size(), 100u);
    for (std::size_t i = 0; i < gridPoints.size(); ++i) {
        const int k = gridPoints[i].x, r = gridPoints[i].y;
        if (i > 0) {
            EXPECT_LT(gridPoints[i - 1].y * 50 + gridPoints[i - 1].x, r * 50 + k) << "row-major order";
        }
        EXPECT_LT(cv::norm(cv::Point2d(leftPositions[i]) - leftView.Pixel(k, r)), 1e-3);
        EXPECT_LT(cv::norm(cv::Point2d(rightPositions[i]) - right.Pixel(k, r)), 1e-3);
        EXPECT_GE(right.Pixel(k, r).x, 17.99) << "matched where the right camera saw nothing";
    }

    std::vector<cv::Point2f> shortLeft, shortRight;
    GetProjections(shortLeft, shortRight, leftView.phaseX, leftView.phaseY, leftView.mask, right.phaseX,
                   right.phaseY, right.mask, leftView.grid, 5);
    EXPECT_EQ(shortLeft, leftPositions);
    EXPECT_EQ(shortRight, rightPositions);
}

// Grid 3 x 2; every point is seen once by both cameras except (2, 0), seen twice by camera 2.
TEST(AdaptiveSampling, KeepsEdgeMatchesAndWhatTheMaskSelects) {
    cv::Mat samples1(2, 3, CV_32FC2), samples2(2, 3, CV_32FC2);
    for (int r = 0; r < 2; ++r) {
        for (int k = 0; k < 3; ++k) {
            samples1.at<cv::Point2f>(r, k) = cv::Point2f(k + 0.5f, r + 0.25f);
            samples2.at<cv::Point2f>(r, k) = cv::Point2f(2.9f - k, 1.5f - r);
        }
    }
    const cv::Mat counts1(2, 3, CV_32S, cv::Scalar(1));
    cv::Mat counts2(2, 3, CV_32S, cv::Scalar(1));
    counts2.at<int>(0, 2) = 2;
    cv::Mat edges1(2, 3, CV_8U, cv::Scalar(0)), edges2(2, 3, CV_8U, cv::Scalar(0));
    edges1.at<std::uint8_t>(1, 1) = 255;  // seen by camera 1 at grid point (1, 1)
    edges2.at<std::uint8_t>(1, 2) = 255;  // seen by camera 2 at grid point (0, 0)
    edges1.at<std::uint8_t>(0, 2) = 255;  // grid point (2, 0): seen twice by camera 2, never a match

    struct Case {
        AdaptiveSamplingParameters::Type type;
        double rate;
        std::vector<cv::Point_<unsigned short>> expected;
    };
    using Point = cv::Point_<unsigned short>;
    const std::vector<Case> cases = {
        {AdaptiveSamplingParameters::Type::Regular, 0, {Point(0, 0), Point(1, 1)}},
        {AdaptiveSamplingParameters::Type::Random, 0, {Point(0, 0), Point(1, 1)}},
        {AdaptiveSamplingParameters::Type::Regular, 1, {Point(0, 0), Point(1, 0), Point(0, 1), Point(1, 1), Point(2, 1)}},
        {AdaptiveSamplingParameters::Type::Random, 1, {Point(0, 0), Point(1, 0), Point(0, 1), Point(1, 1), Point(2, 1)}},
    };
    for (const Case& c : cases) {
        std::vector<cv::Point2f> left, right;
        std::vector<Point> gridPoints;
        MatchProjectionsWithAdaptiveSampling(left, right, gridPoints, samples1, counts1, samples2, counts2, edges1,
                                             edges2, {c.type, c.rate});
        EXPECT_EQ(gridPoints, c.expected) << static_cast<int>(c.type) << ", rate " << c.rate;
        ASSERT_EQ(left.size(), gridPoints.size());
        for (std::size_t i = 0; i < left.size(); ++i) {
            EXPECT_EQ(left[i], samples1.at<cv::Point2f>(gridPoints[i].y, gridPoints[i].x));
            EXPECT_EQ(right[i], samples2.at<cv::Point2f>(gridPoints[i].y, gridPoints[i].x));
        }
    }
}

// Grid points are 16-bit: a wider grid would wrap their columns and scramble the mesh.
TEST(GetProjections, RefusesGridsBeyondSixteenBitPoints) {
    std::vector<cv::Point2f> left, right;
    std::vector<cv::Point_<unsigned short>> gridPoints;
    const cv::Mat phase(4, 4, CV_32F, cv::Scalar(0.5)), mask(4, 4, CV_8U, cv::Scalar(255));
    for (const cv::Size grid : {cv::Size(65537, 1), cv::Size(1, 65537)}) {
        EXPECT_EQ(Kor::Testing::ThrownMessage([&] {
                      GetProjections(left, right, gridPoints, phase, phase, mask, phase, phase, mask, grid, 5, 45, 45,
                                     40, {}, {}, {}, [](const std::string&) {});
                  }),
                  "Cannot match projections.  The sampling grid is too large.");
    }
}

// Columns and rows 0 to 65535 fit in 16 bits: a grid of 65536 is matched up to its last point.
TEST(GetProjections, MatchesUpToTheLastSixteenBitPoint) {
    using Point = cv::Point_<unsigned short>;
    // A camera of 4 x 4 pixels that sees the grid's last two columns or rows, a quarter pixel
    // off its pixel corners so that every grid point lies inside one triangle.
    const struct {
        cv::Size grid;
        cv::Vec2d offset;
        std::vector<Point> expected;
    } cases[] = {
        {{65536, 2}, {65533.25, -0.75}, {Point(65534, 0), Point(65535, 0), Point(65534, 1), Point(65535, 1)}},
        {{2, 65536}, {-0.75, 65533.25}, {Point(0, 65534), Point(1, 65534), Point(0, 65535), Point(1, 65535)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grid);
        const AffineView view(cv::Matx22d::eye(), c.offset, {4, 4}, c.grid);
        std::vector<cv::Point2f> left, right;
        std::vector<Point> gridPoints;
        GetProjections(left, right, gridPoints, view.phaseX, view.phaseY, view.mask, view.phaseX, view.phaseY,
                       view.mask, c.grid, 5, 45, 45, 40, {}, {}, {}, [](const std::string&) {});
        EXPECT_EQ(gridPoints, c.expected);
        ASSERT_EQ(left.size(), c.expected.size());
        ASSERT_EQ(right.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            const cv::Point2d pixel = view.Pixel(c.expected[i].x, c.expected[i].y);
            EXPECT_LT(cv::norm(cv::Point2d(left[i]) - pixel), 1e-4) << i;
            EXPECT_LT(cv::norm(cv::Point2d(right[i]) - pixel), 1e-4) << i;
        }
    }
}

// Phase images of another type or size than their mask would be read past their end: both steps
// that read them refuse them first.
struct PhaseImagesCase {
    const char* name;
    std::function<void(cv::Mat& phaseX, cv::Mat& phaseY, cv::Mat& mask)> spoil;
};

void PrintTo(const PhaseImagesCase& c, std::ostream* stream) {
    *stream << c.name;
}

class PhaseImagesOfAnotherShape : public ::testing::TestWithParam<PhaseImagesCase> {};

TEST_P(PhaseImagesOfAnotherShape, AreRefusedBeforeAnyRead) {
    cv::Mat phaseX(6, 8, CV_32F, cv::Scalar(0.5)), phaseY(6, 8, CV_32F, cv::Scalar(0.5));
    cv::Mat mask(6, 8, CV_8U, cv::Scalar(255));
    GetParam().spoil(phaseX, phaseY, mask);
    cv::Mat samples, counts, filteredX, filteredY;
    EXPECT_EQ(Kor::Testing::ThrownMessage(
                  [&] { SampleProjections(samples, counts, phaseX, phaseY, mask, cv::Size(16, 16), 25); }),
              "Cannot sample projections.  The phase images must be single-precision images of the mask's size.");
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] {
                  PhaseFilter(filteredX, filteredY, phaseX, phaseY, mask, {2, 0});
              }),
              "Cannot filter phases.  The phase images must be single-precision images of the mask's size.");
}

INSTANTIATE_TEST_SUITE_P(
    Table, PhaseImagesOfAnotherShape,
    ::testing::Values(
        PhaseImagesCase{"PhaseYWithFewerRows", [](cv::Mat&, cv::Mat& y, cv::Mat&) { y = y.rowRange(0, 5).clone(); }},
        PhaseImagesCase{"PhaseXWithFewerColumns", [](cv::Mat& x, cv::Mat&, cv::Mat&) { x = x.colRange(0, 7).clone(); }},
        PhaseImagesCase{"MaskLargerThanThePhases",
                        [](cv::Mat&, cv::Mat&, cv::Mat& mask) { mask = cv::Mat(7, 9, CV_8U, cv::Scalar(255)); }},
        PhaseImagesCase{"PhaseXOfDoubles", [](cv::Mat& x, cv::Mat&, cv::Mat&) { x.convertTo(x, CV_64F); }},
        PhaseImagesCase{"PhaseYOfTwoChannels",
                        [](cv::Mat&, cv::Mat& y, cv::Mat&) { y = cv::Mat(6, 8, CV_32FC2, cv::Scalar(0.5, 0.5)); }},
        PhaseImagesCase{"MaskOf16Bits", [](cv::Mat&, cv::Mat&, cv::Mat& mask) { mask.convertTo(mask, CV_16U); }}),
    [](const ::testing::TestParamInfo<PhaseImagesCase>& info) { return std::string(info.param.name); });

} // namespace
