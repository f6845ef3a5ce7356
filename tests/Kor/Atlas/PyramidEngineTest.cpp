#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "Kor/Atlas/PyramidEngine.h"
#include "LiveGLNames.h"
#include "Support/ThrownMessage.h"
#include "TextureFormat.h"
#include "tests/Kor/GL/GLTest.h"

namespace {

using Kor::Atlas::PyramidEngine;

// An atlas-space image as the render engine hands it over: colour and weight in float.
Kor::GL::Texture FloatTexture(const cv::Mat& image) {
    Kor::GL::Texture texture;
    texture.Create(image.cols, image.rows, image.data, GL_RGBA, GL_FLOAT, GL_RGBA32F, GL_LINEAR, GL_LINEAR,
                   GL_CLAMP_TO_EDGE);
    return texture;
}

cv::Mat Image(int size, const cv::Scalar& colour, const std::function<float(int, int)>& weight) {
    cv::Mat image(size, size, CV_32FC4);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            image.at<cv::Vec4f>(y, x) = cv::Vec4f(static_cast<float>(colour[0]), static_cast<float>(colour[1]),
                                                  static_cast<float>(colour[2]), weight(x, y));
        }
    }
    return image;
}

float One(int, int) { return 1.0f; }

// Blends the images in one run and reads the 8-bit result back as float 0..1.
cv::Mat BlendRun(PyramidEngine& engine, const std::vector<cv::Mat>& images, int* progressCalls = nullptr) {
    for (const cv::Mat& image : images) {
        Kor::GL::Texture texture = FloatTexture(image);
        engine.Blend(texture);
    }
    int calls = 0;
    const Kor::GL::Texture& result = engine.Reconstruct([&calls](const std::string& text) {
        EXPECT_EQ(text, "Combining texture");
        ++calls;
    });
    if (progressCalls != nullptr) {
        *progressCalls = calls;
    }
    cv::Mat bytes, values;
    result.Read(bytes, GL_RGBA, GL_UNSIGNED_BYTE);
    bytes.convertTo(values, CV_32FC4, 1.0 / 255);
    return values;
}

class PyramidEngineTest : public Kor::Testing::GLTest {};

// With equal weights everywhere the bands add back up to the image itself.
TEST_F(PyramidEngineTest, EqualWeightsReproduceTheImageInSevenProgressSteps) {
    cv::Mat image(64, 64, CV_32FC4);
    cv::RNG random(7);
    random.fill(image, cv::RNG::UNIFORM, 0.0, 1.0);
    image.forEach<cv::Vec4f>([](cv::Vec4f& texel, const int*) { texel[3] = 1.0f; });
    PyramidEngine engine(4);
    int calls = 0;
    const cv::Mat result = BlendRun(engine, {image, image}, &calls);
    EXPECT_EQ(calls, 7);
    EXPECT_LE(cv::norm(result, image, cv::NORM_INF), 1.0 / 255 + 1e-4);
}

// One band divides the weighted colours texel by texel, without any filtering.
TEST_F(PyramidEngineTest, OneBandIsTheWeightedMeanPerTexel) {
    const auto left = [](int x, int) { return x < 16 ? 1.0f : 0.25f; };
    const auto right = [](int x, int) { return x < 16 ? 0.0f : 0.75f; };
    PyramidEngine engine(1);
    int calls = 0;
    const cv::Mat result =
        BlendRun(engine, {Image(32, {0.2, 0.4, 0.8}, left), Image(32, {0.6, 0.0, 0.4}, right)}, &calls);
    EXPECT_EQ(calls, 1);
    const cv::Vec4f mixed(0.2f * 0.25f + 0.6f * 0.75f, 0.4f * 0.25f, 0.8f * 0.25f + 0.4f * 0.75f, 1.0f);
    for (int y = 0; y < 32; y += 5) {
        for (int x = 0; x < 32; ++x) {
            const cv::Vec4f expected = x < 16 ? cv::Vec4f(0.2f, 0.4f, 0.8f, 1.0f) : mixed;
            EXPECT_LE(cv::norm(result.at<cv::Vec4f>(y, x) - expected, cv::NORM_INF), 1.0 / 255) << x << ", " << y;
        }
    }
}

// Two exposures meeting at a border: far from it each keeps its own colour, at it the step is
// spread over several texels instead of one seam, and a texel nobody saw stays transparent.
TEST_F(PyramidEngineTest, ABorderBetweenTwoExposuresBecomesASmoothTransition) {
    const auto left = [](int x, int y) { return y == 0 ? 0.0f : (x < 32 ? 1.0f : 0.0f); };
    const auto right = [](int x, int y) { return y == 0 ? 0.0f : (x < 32 ? 0.0f : 1.0f); };
    PyramidEngine engine(4);
    const cv::Mat result = BlendRun(engine, {Image(64, {0.3, 0.3, 0.3}, left), Image(64, {0.6, 0.6, 0.6}, right)});
    const int row = 32;
    EXPECT_NEAR(result.at<cv::Vec4f>(row, 0)[0], 0.3, 0.01);
    EXPECT_NEAR(result.at<cv::Vec4f>(row, 63)[0], 0.6, 0.01);
    float largestStep = 0.0f;
    for (int x = 1; x < 64; ++x) {
        largestStep = std::max(largestStep, std::abs(result.at<cv::Vec4f>(row, x)[0] - result.at<cv::Vec4f>(row, x - 1)[0]));
        EXPECT_GE(result.at<cv::Vec4f>(row, x)[0], result.at<cv::Vec4f>(row, x - 1)[0] - 3.0f / 255) << x;
    }
    EXPECT_LT(largestStep, 0.15f);
    EXPECT_EQ(result.at<cv::Vec4f>(0, 10)[3], 0.0f);
    EXPECT_EQ(result.at<cv::Vec4f>(row, 10)[3], 1.0f);
}

struct RunSizes {
    std::string name;
    int first;
    int second;
};

class PyramidNewRunTest : public PyramidEngineTest, public testing::WithParamInterface<RunSizes> {};

// The engine keeps its levels from run to run: a new run of the same size clears them, one of
// another size gets levels of its own.
TEST_P(PyramidNewRunTest, ANewRunAfterReconstructForgetsTheFormerCameras) {
    const RunSizes& sizes = GetParam();
    PyramidEngine engine(3);
    BlendRun(engine, {Image(sizes.first, {1.0, 0.0, 0.0}, One), Image(sizes.first, {0.0, 1.0, 0.0}, One)});
    const cv::Mat second = BlendRun(engine, {Image(sizes.second, {0.0, 0.0, 1.0}, One)});
    ASSERT_EQ(second.rows, sizes.second);
    ASSERT_EQ(second.cols, sizes.second);
    const cv::Mat blue(second.size(), CV_32FC4, cv::Scalar(0, 0, 1, 1));
    EXPECT_LE(cv::norm(second, blue, cv::NORM_INF), 1.0 / 255);
}

INSTANTIATE_TEST_SUITE_P(PyramidEngine, PyramidNewRunTest,
                         testing::Values(RunSizes{"SameSize", 32, 32}, RunSizes{"Smaller", 64, 32},
                                         RunSizes{"Larger", 32, 64}),
                         [](const testing::TestParamInfo<RunSizes>& info) { return info.param.name; });

struct RefusalCase {
    std::string name;
    std::size_t levels;
    std::vector<cv::Size> sizes;   // one Blend each, then a Reconstruct
    std::string message;
};

std::string Name(const testing::TestParamInfo<RefusalCase>& info) { return info.param.name; }

class PyramidRefusalTest : public PyramidEngineTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(PyramidRefusalTest, RefusesWithTheMessageAndLeaksNoGLName) {
    const RefusalCase& c = GetParam();
    const int namesBefore = Kor::Testing::LiveGLNames();
    const std::string message = Kor::Testing::ThrownMessage([&] {
        PyramidEngine engine(c.levels);
        for (const cv::Size& size : c.sizes) {
            Kor::GL::Texture texture;
            if (size.area() > 0) {
                // 8 bits per channel keep the large case small; the engine only checks sizes.
                texture.Create(size.width, size.height, nullptr, GL_RGBA, GL_UNSIGNED_BYTE, GL_RGBA8, GL_LINEAR,
                               GL_LINEAR, GL_CLAMP_TO_EDGE);
            }
            engine.Blend(texture);
        }
        engine.Reconstruct([](const std::string&) {});
    });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(Kor::Testing::LiveGLNames(), namesBefore);
}

INSTANTIATE_TEST_SUITE_P(
    PyramidEngine, PyramidRefusalTest,
    testing::Values(
        RefusalCase{"NoLevel", 0, {}, "Cannot create pyramid engine.  The number of pyramid levels must be greater than zero."},
        RefusalCase{"SideNotAMultipleOfTheCoarsestLevel", 4, {{4088, 4096}},
                    "Assertion failed: ((image.Width() % sizeMultiple) == 0) && ((image.Height() % sizeMultiple) == 0)"},
        RefusalCase{"EmptyTexture", 4, {{0, 0}}, "Assertion failed: (image.Width() > 0) && (image.Height() > 0)"},
        // However many levels a texture could hold, an image that is no multiple of the coarsest
        // level's size fails the size test; only a size that no int holds is refused before it.
        RefusalCase{"MoreLevelsThanTheTextureSizeAllows", 15, {{64, 64}},
                    "Assertion failed: ((image.Width() % sizeMultiple) == 0) && ((image.Height() % sizeMultiple) == 0)"},
        RefusalCase{"LevelsOfTheLargestIntegerSize", 30, {{64, 64}},
                    "Assertion failed: ((image.Width() % sizeMultiple) == 0) && ((image.Height() % sizeMultiple) == 0)"},
        RefusalCase{"LevelsJustBeyondAnInteger", 31, {{64, 64}},
                    "Cannot blend the camera textures.  The number of pyramid levels is too large for the maximum "
                    "texture size."},
        RefusalCase{"LevelsBeyondAnInteger", 40, {{64, 64}},
                    "Cannot blend the camera textures.  The number of pyramid levels is too large for the maximum "
                    "texture size."},
        RefusalCase{"ImagesOfDifferentSizes", 2, {{64, 64}, {32, 32}},
                    "Cannot blend the camera textures.  Every image of one blending run must have the size of the first."},
        RefusalCase{"ReconstructWithoutImages", 2, {}, "Cannot reconstruct the image pyramid.  The image pyramid is empty."}),
    Name);

// The engine exchanges textures with its caller: what it hands back is the caller's to free,
// everything else the engine frees, each exactly once.
TEST_F(PyramidEngineTest, EveryTextureIsFreedExactlyOnce) {
    const int namesBefore = Kor::Testing::LiveGLNames();
    {
        PyramidEngine engine(4);
        BlendRun(engine, {Image(64, {0.1, 0.2, 0.3}, One), Image(64, {0.3, 0.2, 0.1}, One)});
    }
    EXPECT_EQ(Kor::Testing::LiveGLNames(), namesBefore);
}

struct ExchangeCase {
    std::string name;
    std::size_t levels;
    GLint internalFormat; // of the caller's texture
    bool ownTextureBack;
};

class PyramidExchangeTest : public PyramidEngineTest, public testing::WithParamInterface<ExchangeCase> {};

// With more than one level the caller's texture becomes the engine's and the record comes back
// with another float texture of the same size, which the caller renders the next image into;
// with one level it keeps its own, unchanged.
TEST_P(PyramidExchangeTest, BlendExchangesTheTextureWithItsCaller) {
    const ExchangeCase& c = GetParam();
    const cv::Mat image = Image(32, {0.25, 0.5, 0.75}, One);
    const int namesBefore = Kor::Testing::LiveGLNames();
    {
        PyramidEngine engine(c.levels);
        Kor::GL::Texture texture;
        texture.Create(32, 32, image.data, GL_RGBA, GL_FLOAT, c.internalFormat, GL_LINEAR, GL_LINEAR, GL_CLAMP_TO_EDGE);
        std::vector<GLuint> passed;
        for (int camera = 0; camera < 3; ++camera) {
            passed.push_back(texture.Get());
            engine.Blend(texture);
            ASSERT_NE(texture.Get(), 0u);
            EXPECT_EQ(texture.Get() == passed.back(), c.ownTextureBack) << "camera " << camera;
            EXPECT_TRUE(glIsTexture(passed.back())) << "camera " << camera;
            EXPECT_EQ(texture.Width(), 32);
            EXPECT_EQ(texture.Height(), 32);
            const GLint expected = c.ownTextureBack ? c.internalFormat : GL_RGBA32F;
            EXPECT_EQ(Kor::Testing::TextureParameter(texture, GL_TEXTURE_INTERNAL_FORMAT), expected) << camera;
            EXPECT_EQ(texture.InternalFormat(), expected) << camera;
            if (c.ownTextureBack) {
                cv::Mat after;
                texture.Read(after, GL_RGBA, GL_FLOAT);
                EXPECT_EQ(cv::norm(after, image, cv::NORM_INF), 0.0);
            } else {
                // The next camera goes into the texture handed back.
                texture.Bind();
                glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, 32, 32, GL_RGBA, GL_FLOAT, image.data);
                texture.Unbind();
            }
        }
        const cv::Mat expected(32, 32, CV_32FC4, cv::Scalar(0.25, 0.5, 0.75, 1));
        cv::Mat bytes, result;
        engine.Reconstruct([](const std::string&) {}).Read(bytes, GL_RGBA, GL_UNSIGNED_BYTE);
        bytes.convertTo(result, CV_32FC4, 1.0 / 255);
        EXPECT_LE(cv::norm(result, expected, cv::NORM_INF), 0.5 / 255 + 1e-6);
    }
    EXPECT_EQ(Kor::Testing::LiveGLNames(), namesBefore);
}

INSTANTIATE_TEST_SUITE_P(PyramidEngine, PyramidExchangeTest,
                         testing::Values(ExchangeCase{"OneLevel", 1, GL_RGBA32F, true},
                                         ExchangeCase{"TwoLevels", 2, GL_RGBA32F, false},
                                         ExchangeCase{"FourLevels", 4, GL_RGBA32F, false},
                                         ExchangeCase{"FourLevelsOfAnEightBitImage", 4, GL_RGBA8, false}),
                         [](const testing::TestParamInfo<ExchangeCase>& info) { return info.param.name; });

class PyramidReconstructTest : public PyramidEngineTest, public testing::WithParamInterface<std::size_t> {};

// Reconstruct hands back the engine's own 8-bit texture, the same record run after run, and
// reports one step per level normalised and one per level added up.
TEST_P(PyramidReconstructTest, HandsBackTheEnginesEightBitTextureAfterOneStepPerPass) {
    const std::size_t levels = GetParam();
    GLuint name = 0;
    {
        PyramidEngine engine(levels);
        const Kor::GL::Texture* record = nullptr;
        for (const cv::Scalar& colour : {cv::Scalar(1, 0, 0), cv::Scalar(0, 0.5, 1)}) {
            Kor::GL::Texture texture = FloatTexture(Image(64, colour, One));
            engine.Blend(texture);
            std::vector<std::string> steps;
            Kor::GL::Texture& result = engine.Reconstruct([&steps](const std::string& text) { steps.push_back(text); });
            EXPECT_EQ(steps, std::vector<std::string>(2 * levels - 1, "Combining texture"));
            if (record != nullptr) {
                EXPECT_EQ(&result, record);
            }
            record = &result;
            EXPECT_EQ(Kor::Testing::TextureParameter(result, GL_TEXTURE_RED_SIZE), 8);
            EXPECT_EQ(Kor::Testing::TextureParameter(result, GL_TEXTURE_RED_TYPE), GL_UNSIGNED_NORMALIZED);
            cv::Mat bytes;
            result.Read(bytes, GL_RGBA, GL_UNSIGNED_BYTE);
            EXPECT_EQ(bytes.at<cv::Vec4b>(20, 30),
                      cv::Vec4b(static_cast<uchar>(colour[0] * 255 + 0.5), static_cast<uchar>(colour[1] * 255 + 0.5),
                                static_cast<uchar>(colour[2] * 255 + 0.5), 255));
            name = result.Get();
        }
        EXPECT_TRUE(glIsTexture(name));
        EXPECT_EQ(Kor::Testing::ThrownMessage([&] { engine.Reconstruct([](const std::string&) {}); }),
                  "Cannot reconstruct the image pyramid.  The image pyramid is empty.");
    }
    EXPECT_FALSE(glIsTexture(name));
}

INSTANTIATE_TEST_SUITE_P(PyramidEngine, PyramidReconstructTest, testing::Values(1, 2, 3, 5));

} // namespace
