// Each pass of the blending engine against the plain steps it stands for, on float textures:
// the results must be the same 32-bit floats, not merely close.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "Kor/Atlas/PyramidEngine.h"
#include "Kor/GL/Process2D.h"
#include "PassByPassPyramid.h"
#include "tests/Kor/GL/GLTest.h"

namespace {

using Kor::Atlas::PyramidEngine;
using Kor::GL::Texture;

// Colours and weights at random, the weights kept off zero so that every division counts.
Texture RandomTexture(cv::Size size, int seed, double largest) {
    cv::Mat image(size, CV_32FC4);
    cv::RNG random(static_cast<std::uint64_t>(seed));
    // The range scales with largest, so 3.0 gives values from 0.03 up to 3.0, and 0.0 collapses it
    // to a texture of plain zeros. The fixed seed makes every run see the same texels.
    random.fill(image, cv::RNG::UNIFORM, 0.01 * largest, largest);
    Texture texture;
    texture.Create(size.width, size.height, image.data, GL_RGBA, GL_FLOAT, GL_RGBA32F, GL_LINEAR, GL_LINEAR,
                   GL_CLAMP_TO_EDGE);
    return texture;
}

// The engine's programs, the plain steps and their inputs: a level, the next coarser level, the
// sums accumulated at both, and zeros.
struct Rig {
    // Runs while the test's GL context is still current, because the rig is a local of the test
    // body. Unbinding comes first, since GL puts off deleting a program that is still in use.
    ~Rig() {
        glUseProgram(0);
        for (Kor::GL::Program* program : {&down._program, &band._program, &blend._program, &normalize._program,
                                          &addUp._program, &addUpCoarsest._program}) {
            program->Destroy();
        }
        quad.Destroy();
    }

    // The engine's pass, set up by use, drawn into a new float texture of the given size.
    Texture Draw(cv::Size size, const std::function<void()>& use) {
        // Nothing here binds the framebuffer, so the clear and the draw rely on Create leaving it
        // bound.
        PyramidEngine::FBO target;
        target.Create(size.width, size.height, GL_RGBA32F);
        glClearColor(0, 0, 0, 0);
        glClear(GL_COLOR_BUFFER_BIT);
        // The viewport follows the target, not the input: Reduce reads 64 x 32 texels but draws 32
        // x 16.
        glViewport(0, 0, size.width, size.height);
        use();
        quad.Draw();
        // Only the framebuffer goes; its texture lives on and passes to the caller. The explicit
        // move is needed because a member of a local is not moved implicitly on return.
        target._fbo.Destroy();
        return std::move(target._texture);
    }

    // Both sizes must stay declared before the textures, whose initialisers read them in
    // declaration order. Coarse is half of fine in each direction, as between neighbouring levels.
    const cv::Size fine{64, 32};
    const cv::Size coarse{32, 16};
    Texture level = RandomTexture(fine, 1, 1.0);
    Texture coarser = RandomTexture(coarse, 2, 1.0);
    Texture sums = RandomTexture(fine, 3, 3.0);
    Texture coarserSums = RandomTexture(coarse, 4, 3.0);
    Texture zeros = RandomTexture(fine, 5, 0.0);
    Kor::Testing::PassByPassPyramid steps{2};
    PyramidEngine::DownProgram down;
    PyramidEngine::BandProgram band;
    PyramidEngine::BlendProgram blend;
    PyramidEngine::NormalizeProgram normalize;
    PyramidEngine::AddUpProgram addUp{false};
    PyramidEngine::AddUpProgram addUpCoarsest{true};
    Kor::GL::Process2D::VertexArrayObject quad;
};

// Two routes to one result: both functions draw from the same rig, and their textures must agree
// in size and bits.
struct PassCase {
    std::string name;
    std::function<Texture(Rig&)> engine;
    std::function<Texture(Rig&)> steps;
};

std::vector<PassCase> Cases() {
    // Where the engine fuses steps, the plain side chains them: accumulating a band onto zeros
    // leaves just its weighted texels, and sums are normalised before they are added up.
    return {
        {"Reduce", [](Rig& r) { return r.Draw(r.coarse, [&r] { r.down.Use(r.level); }); },
         [](Rig& r) { return r.steps.Reduce(r.level); }},
        {"BandTimesWeight", [](Rig& r) { return r.Draw(r.fine, [&r] { r.band.Use(r.level, r.coarser); }); },
         [](Rig& r) { return r.steps.Accumulate(r.zeros, r.steps.Band(r.level, r.coarser)); }},
        {"AccumulateTheCoarsestLevel", [](Rig& r) { return r.Draw(r.fine, [&r] { r.blend.Use(r.sums, r.level); }); },
         [](Rig& r) { return r.steps.Accumulate(r.sums, r.level); }},
        {"NormalizeOneBand", [](Rig& r) { return r.Draw(r.fine, [&r] { r.normalize.Use(r.sums); }); },
         [](Rig& r) { return r.steps.Normalize(r.sums); }},
        {"AddUpALevelAddedUpBefore", [](Rig& r) { return r.Draw(r.fine, [&r] { r.addUp.Use(r.sums, r.coarser); }); },
         [](Rig& r) { return r.steps.AddUp(r.steps.Normalize(r.sums), r.coarser); }},
        {"AddUpTheCoarsestSums",
         [](Rig& r) { return r.Draw(r.fine, [&r] { r.addUpCoarsest.Use(r.sums, r.coarserSums); }); },
         [](Rig& r) { return r.steps.AddUp(r.steps.Normalize(r.sums), r.steps.Normalize(r.coarserSums)); }},
    };
}

class PyramidPassesTest : public Kor::Testing::GLTest, public testing::WithParamInterface<PassCase> {};

TEST_P(PyramidPassesTest, GivesTheFloatsOfThePlainStepsToTheBit) {
    // Built here and not in Cases(), which runs at registration, before the fixture has set up GL.
    Rig rig;
    cv::Mat actual, expected;
    GetParam().engine(rig).Read(actual, GL_RGBA, GL_FLOAT);
    GetParam().steps(rig).Read(expected, GL_RGBA, GL_FLOAT);
    ASSERT_EQ(actual.size(), expected.size());
    int differing = 0;
    std::string first;
    for (int y = 0; y < actual.rows; ++y) {
        // Counts floats, four per texel: x = 130 is channel 2 of texel 32.
        for (int x = 0; x < actual.cols * 4; ++x) {
            const float a = actual.ptr<float>(y)[x], e = expected.ptr<float>(y)[x];
            // Comparing bytes tells 0.0 from -0.0 and accepts identical NaNs, unlike ==. The count
            // rises only on a difference, and only the first one is described.
            if (std::memcmp(&a, &e, sizeof a) != 0 && differing++ == 0) {
                first = "texel (" + std::to_string(x / 4) + ", " + std::to_string(y) + ") channel " +
                        std::to_string(x % 4) + ": " + std::to_string(a) + " for " + std::to_string(e);
            }
        }
    }
    EXPECT_EQ(differing, 0) << "the first at " << first;
}

INSTANTIATE_TEST_SUITE_P(PyramidEngine, PyramidPassesTest, testing::ValuesIn(Cases()),
                         [](const testing::TestParamInfo<PassCase>& info) { return info.param.name; });

} // namespace
