#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "Kor/Atlas/DilateEngine.h"
#include "LiveGLNames.h"
#include "Support/ThrownMessage.h"
#include "tests/Kor/GL/GLTest.h"

namespace {

using Kor::Atlas::DilateEngine;

const cv::Vec4b hole(0, 0, 0, 0);
const cv::Vec4b red(0, 0, 255, 255);
const cv::Vec4b blue(255, 0, 0, 255);

struct Texel {
    cv::Point at;
    cv::Vec4b value;
};

struct RuleCase {
    std::string name;
    bool gpu;
    int iterations;
    std::vector<Texel> filled;     // on a 9 x 9 image of holes
    std::vector<Texel> expected;
    int tolerance;                 // GL's rounding of a mean to 8 bits is its own
};

std::string Name(const testing::TestParamInfo<RuleCase>& info) { return info.param.name; }

class DilateRuleTest : public Kor::Testing::GLTest, public testing::WithParamInterface<RuleCase> {};

TEST_P(DilateRuleTest, TexelsAfterThePasses) {
    const RuleCase& c = GetParam();
    cv::Mat input(9, 9, CV_8UC4, cv::Scalar::all(0));
    for (const Texel& texel : c.filled) {
        input.at<cv::Vec4b>(texel.at) = texel.value;
    }
    DilateEngine engine;
    cv::Mat output;
    engine.Run(input, output, c.iterations, c.gpu);
    ASSERT_EQ(output.size(), input.size());
    ASSERT_EQ(output.type(), CV_8UC4);
    for (const Texel& texel : c.expected) {
        const cv::Vec4b actual = output.at<cv::Vec4b>(texel.at);
        for (int k = 0; k < 4; ++k) {
            EXPECT_NEAR(actual[k], texel.value[k], c.tolerance) << texel.at << " channel " << k;
        }
    }
}

std::vector<RuleCase> RuleCases() {
    std::vector<RuleCase> cases;
    for (const bool gpu : {true, false}) {
        const std::string path = gpu ? "Gpu" : "Cpu";
        const int tolerance = gpu ? 1 : 0;
        cases.push_back({path + "OnePassGrowsOneRing", gpu, 1, {{{4, 4}, red}},
                         {{{3, 3}, red}, {{4, 3}, red}, {{5, 5}, red}, {{3, 5}, red}, {{2, 4}, hole}, {{6, 6}, hole}},
                         tolerance});
        cases.push_back({path + "TwoPassesGrowTwoRings", gpu, 2, {{{4, 4}, red}},
                         {{{2, 2}, red}, {{6, 2}, red}, {{2, 6}, red}, {{6, 6}, red}, {{1, 4}, hole}, {{7, 7}, hole}},
                         tolerance});
        cases.push_back({path + "FourNeighboursAreAveraged", gpu, 1, {{{3, 4}, red}, {{5, 4}, blue}},
                         {{{4, 4}, gpu ? cv::Vec4b(128, 0, 128, 255) : cv::Vec4b(128, 0, 128, 255)}}, tolerance});
        cases.push_back({path + "AFourNeighbourOutweighsDiagonals", gpu, 1,
                         {{{4, 3}, red}, {{3, 3}, blue}, {{5, 3}, blue}, {{5, 5}, blue}},
                         {{{4, 4}, red}}, tolerance});
        cases.push_back({path + "DiagonalsWhenNoFourNeighbour", gpu, 1, {{{3, 3}, red}, {{5, 5}, blue}},
                         {{{4, 4}, cv::Vec4b(128, 0, 128, 255)}}, tolerance});
    }
    // The CPU rule rounds a half to even: 10.5 gives 10, 11.5 gives 12.
    cases.push_back({"CpuHalvesRoundToEven", false, 1,
                     {{{1, 2}, {10, 11, 0, 255}}, {{3, 2}, {11, 12, 0, 255}}},
                     {{{2, 2}, {10, 12, 0, 255}}}, 0});
    // Partly transparent texels count as filled for the CPU rule, as holes for the GPU rule.
    cases.push_back({"CpuKeepsAPartlyTransparentTexel", false, 1, {{{4, 4}, {9, 9, 9, 1}}, {{5, 4}, red}},
                     {{{4, 4}, {9, 9, 9, 1}}}, 0});
    cases.push_back({"GpuFillsAPartlyTransparentTexel", true, 1, {{{4, 4}, {9, 9, 9, 1}}, {{5, 4}, red}},
                     {{{4, 4}, red}}, 1});
    // The outermost rows and columns: never filled by the CPU rule, filled by the GPU rule.
    cases.push_back({"CpuLeavesTheBorder", false, 3, {{{1, 1}, red}}, {{{0, 0}, hole}, {{0, 1}, hole}, {{2, 2}, red}}, 0});
    cases.push_back({"GpuFillsTheBorder", true, 1, {{{1, 1}, red}}, {{{0, 0}, red}, {{0, 1}, red}, {{2, 2}, red}}, 1});
    return cases;
}

INSTANTIATE_TEST_SUITE_P(DilateEngine, DilateRuleTest, testing::ValuesIn(RuleCases()), Name);

struct SeenTexelsCase {
    std::string name;
    cv::Size size;
};

std::string SeenTexelsName(const testing::TestParamInfo<SeenTexelsCase>& info) { return info.param.name; }

// A hole every few texels along both axes, the rest seen; every hole has its four direct
// neighbours seen, unless they lie past the image's edge.
bool IsHole(int x, int y) {
    return (7 * y + 3 * x) % 5 == 0;
}

// Random colours with the holes of IsHole.
cv::Mat HoledImage(const cv::Size& size) {
    cv::Mat input(size, CV_8UC4);
    cv::RNG random(51);
    random.fill(input, cv::RNG::UNIFORM, cv::Scalar::all(0), cv::Scalar::all(256));
    input.forEach<cv::Vec4b>([&](cv::Vec4b& texel, const int* position) {
        texel = IsHole(position[1], position[0]) ? hole : cv::Vec4b(texel[0], texel[1], texel[2], 255);
    });
    return input;
}

// The holed image of the case's size, and its fill after one pass on the GPU.
class DilateSeenTexelsTest : public Kor::Testing::GLTest, public testing::WithParamInterface<SeenTexelsCase> {
protected:
    void SetUp() override {
        GLTest::SetUp();
        input = HoledImage(GetParam().size);
        DilateEngine engine;
        engine.Run(input, output, 1, true);
        ASSERT_EQ(output.size(), input.size());
    }

    cv::Mat input;
    cv::Mat output;
};

// The fill only ever writes holes: a seen texel keeps its colour to the bit, also far from the
// origin of an atlas-sized image and beside holes and texels of very different colours.
TEST_P(DilateSeenTexelsTest, SeenTexelsKeepTheirColourExactly) {
    int changed = 0;
    std::string first;
    for (int y = 0; y < input.rows; ++y) {
        for (int x = 0; x < input.cols; ++x) {
            const cv::Vec4b before = input.at<cv::Vec4b>(y, x), after = output.at<cv::Vec4b>(y, x);
            if (!IsHole(x, y) && after != before && changed++ == 0) {
                first = "(" + std::to_string(x) + ", " + std::to_string(y) + ")";
            }
        }
    }
    EXPECT_EQ(changed, 0) << "the first changed one at " << first;
}

// A hole takes the mean of its seen direct neighbours rounded to the nearest step (a mean
// halfway between two steps may take either), everywhere in an atlas-sized image: a fill that
// let a neighbour's neighbour leak in, or that read between texels far from the origin, is off
// by a step at some holes.
TEST_P(DilateSeenTexelsTest, HolesTakeTheRoundedMeanOfTheirSeenNeighbours) {
    const cv::Point direct[4] = {{0, -1}, {0, 1}, {-1, 0}, {1, 0}};
    int wrong = 0;
    std::string first;
    for (int y = 0; y < input.rows; ++y) {
        for (int x = 0; x < input.cols; ++x) {
            if (!IsHole(x, y)) {
                continue;
            }
            cv::Vec4d sum(0, 0, 0, 0);
            int count = 0;
            for (const cv::Point& step : direct) {
                const cv::Point at(x + step.x, y + step.y);
                if (at.inside(cv::Rect(0, 0, input.cols, input.rows)) && !IsHole(at.x, at.y)) {
                    sum += cv::Vec4d(input.at<cv::Vec4b>(at));
                    ++count;
                }
            }
            ASSERT_GT(count, 0);
            const cv::Vec4b actual = output.at<cv::Vec4b>(y, x);
            for (int k = 0; k < 4; ++k) {
                if (std::abs(actual[k] - sum[k] / count) > 0.5 + 1e-6 && wrong++ == 0) {
                    first = "(" + std::to_string(x) + ", " + std::to_string(y) + ") channel " + std::to_string(k) +
                            ": " + std::to_string(actual[k]) + " for a mean of " + std::to_string(sum[k] / count);
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0) << "the first at " << first;
}

INSTANTIATE_TEST_SUITE_P(DilateEngine, DilateSeenTexelsTest,
                         testing::Values(SeenTexelsCase{"SmallSquare", {64, 64}},
                                         SeenTexelsCase{"AtlasWideStrip", {4096, 16}},
                                         SeenTexelsCase{"AtlasTallStrip", {16, 4096}}),
                         SeenTexelsName);

class DilateEngineTest : public Kor::Testing::GLTest {};

TEST_F(DilateEngineTest, ImagesThatCannotBeDilatedAreRefused) {
    DilateEngine engine;
    cv::Mat output;
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { engine.Run(cv::Mat(4, 4, CV_8UC3), output, 1, true); }),
              "Cannot dilate image.  The source image must be 8-bit 4-channel.");
    EXPECT_EQ(Kor::Testing::ThrownMessage([&] { engine.Run(cv::Mat(4, 4, CV_8UC4), output, 0, false); }),
              "Cannot dilate image.  The number of iterations must be positive.");
}

// The texture form hands back the engine's target after an odd number of passes and the
// caller's own texture after an even number; either way each texture is freed exactly once.
TEST_F(DilateEngineTest, TexturePassesHandTheResultBackAndFreeEveryTextureOnce) {
    const int namesBefore = Kor::Testing::LiveGLNames();
    for (const int passes : {0, 4, 5}) {
        cv::Mat image(8, 8, CV_8UC4, cv::Scalar::all(0));
        image.at<cv::Vec4b>(4, 4) = red;
        Kor::GL::Texture texture;
        texture.Create(8, 8, image.data, GL_RGBA, GL_UNSIGNED_BYTE, GL_RGBA, GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE);
        const GLuint own = texture.Get();
        {
            DilateEngine engine;
            engine.Run(texture, passes);
        }
        EXPECT_EQ(texture.Get() == own, passes % 2 == 0) << passes << " passes";
        cv::Mat result;
        texture.Read(result, GL_RGBA, GL_UNSIGNED_BYTE);
        EXPECT_EQ(result.at<cv::Vec4b>(0, 0), passes >= 4 ? red : hole) << passes << " passes";
    }
    EXPECT_EQ(Kor::Testing::LiveGLNames(), namesBefore);
}

} // namespace
