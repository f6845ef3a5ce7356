// The GPU blending against a plain CPU evaluation of the same multi-band rule: a Gaussian
// pyramid per camera with the 5 x 5 binomial filter (edges clamped), bands weighted by the
// low-passed weight and summed over cameras, each level divided by its summed weight, then
// added up from the coarsest. The result must agree within one 8-bit step per channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "Kor/Atlas/PyramidEngine.h"
#include "PassByPassPyramid.h"
#include "tests/Kor/GL/GLTest.h"

namespace {

using Kor::Atlas::PyramidEngine;

cv::Vec4f At(const cv::Mat& image, int x, int y) {
    return image.at<cv::Vec4f>(std::clamp(y, 0, image.rows - 1), std::clamp(x, 0, image.cols - 1));
}

cv::Mat Reduce(const cv::Mat& finer) {
    static const float b[5] = {1, 4, 6, 4, 1};
    cv::Mat coarser(finer.rows / 2, finer.cols / 2, CV_32FC4);
    for (int y = 0; y < coarser.rows; ++y) {
        for (int x = 0; x < coarser.cols; ++x) {
            cv::Vec4f sum(0, 0, 0, 0);
            for (int r = 0; r < 5; ++r) {
                for (int c = 0; c < 5; ++c) {
                    sum += At(finer, 2 * x + c - 2, 2 * y + r - 2) * (b[r] * b[c] / 256);
                }
            }
            coarser.at<cv::Vec4f>(y, x) = sum;
        }
    }
    return coarser;
}

// The colour of the coarser level expanded to twice its size (alpha 0).
cv::Mat Expand(const cv::Mat& coarser) {
    const auto weights = [](int i) {
        return i % 2 == 0 ? std::array<float, 3>{0.125f, 0.75f, 0.125f} : std::array<float, 3>{0.0f, 0.5f, 0.5f};
    };
    cv::Mat finer(coarser.rows * 2, coarser.cols * 2, CV_32FC4);
    for (int y = 0; y < finer.rows; ++y) {
        for (int x = 0; x < finer.cols; ++x) {
            cv::Vec4f sum(0, 0, 0, 0);
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) {
                    sum += At(coarser, x / 2 + c - 1, y / 2 + r - 1) * (weights(x)[c] * weights(y)[r]);
                }
            }
            sum[3] = 0;
            finer.at<cv::Vec4f>(y, x) = sum;
        }
    }
    return finer;
}

void Normalize(cv::Mat& level) {
    level.forEach<cv::Vec4f>([](cv::Vec4f& texel, const int*) {
        if (texel[3] > 0) {
            texel *= 1 / texel[3];
        }
    });
}

cv::Mat ReferenceBlend(const std::vector<cv::Mat>& images, std::size_t levels) {
    std::vector<cv::Mat> sums(levels);
    for (const cv::Mat& image : images) {
        cv::Mat level = image;
        for (std::size_t n = 0; n < levels; ++n) {
            cv::Mat band = level.clone();
            cv::Mat coarser;
            if (n + 1 < levels) {
                coarser = Reduce(level);
                band -= Expand(coarser);
            }
            band.forEach<cv::Vec4f>([](cv::Vec4f& texel, const int*) {
                for (int c = 0; c < 3; ++c) {
                    texel[c] *= texel[3];
                }
            });
            if (sums[n].empty()) {
                sums[n] = band;
            } else {
                sums[n] += band;
            }
            level = coarser;
        }
    }
    for (cv::Mat& sum : sums) {
        Normalize(sum);
    }
    for (std::size_t k = levels - 1; k-- > 0;) {
        sums[k] += Expand(sums[k + 1]);
    }
    return sums[0];
}

// A smooth colour field under the camera's own exposure.
cv::Mat Colours(const cv::Size& size, float exposure) {
    cv::Mat image(size, CV_32FC4);
    image.forEach<cv::Vec4f>([&](cv::Vec4f& texel, const int* position) {
        const float x = static_cast<float>(position[1]) / static_cast<float>(size.width);
        const float y = static_cast<float>(position[0]) / static_cast<float>(size.height);
        texel = cv::Vec4f(0.2f + 0.6f * x, 0.5f + 0.4f * std::sin(7 * y), 0.3f + 0.3f * x * y, 0) * exposure;
    });
    return image;
}

struct Case {
    std::string name;
    std::size_t levels;
    cv::Size size;
    std::vector<float> exposures; // one camera each
    // The camera's weight at (x, y) of an image of the case's size.
    float (*weight)(int camera, int x, int y, cv::Size size);
    bool eightBit; // the images go to GL as 8-bit textures instead of float
};

float Halves(int camera, int x, int, cv::Size size) {
    return (x < size.width / 2) == (camera == 0) ? 1.0f : 0.0f;
}

float Overlapping(int camera, int x, int y, cv::Size size) {
    const int left = camera * size.width / 4, top = (camera % 2) * size.height / 4;
    return x >= left && x < left + size.width * 5 / 8 && y >= top && y < top + size.height * 5 / 8 ? 1.0f : 0.0f;
}

float Graded(int camera, int x, int y, cv::Size size) {
    const float along = static_cast<float>(camera == 0 ? x : size.width - 1 - x) / static_cast<float>(size.width);
    // A band of texels that no camera sees.
    return y >= size.height / 3 && y < size.height / 3 + 3 ? 0.0f : 0.1f + 0.9f * along * along;
}

std::vector<Case> Cases() {
    return {{"FourBandsTwoHalves", 4, {64, 64}, {0.7f, 1.2f}, Halves, false},
            {"ThreeBandsThreeOverlapsOfAWideImage", 3, {96, 48}, {0.8f, 1.1f, 0.95f}, Overlapping, false},
            {"FourBandsGradedWeightsAndAnUnseenBand", 4, {48, 64}, {0.9f, 1.15f}, Graded, false},
            {"OneBandGradedWeights", 1, {32, 32}, {0.9f, 1.15f}, Graded, false},
            {"EightBitImages", 4, {64, 32}, {0.8f, 1.1f, 0.95f}, Overlapping, true}};
}

std::string Name(const testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

class PyramidReferenceTest : public Kor::Testing::GLTest, public testing::WithParamInterface<Case> {
protected:
    // The case's image of one camera, as GL will read it, and its texture.
    cv::Mat Image(std::size_t camera, Kor::GL::Texture& texture) const {
        const Case& c = GetParam();
        cv::Mat image = Colours(c.size, c.exposures[camera]);
        image.forEach<cv::Vec4f>([&](cv::Vec4f& texel, const int* position) {
            texel[3] = c.weight(static_cast<int>(camera), position[1], position[0], c.size);
        });
        if (c.eightBit) {
            cv::Mat bytes;
            image.convertTo(bytes, CV_8UC4, 255);
            bytes.convertTo(image, CV_32FC4, 1.0 / 255);
            texture.Create(c.size.width, c.size.height, bytes.data, GL_RGBA, GL_UNSIGNED_BYTE, GL_RGBA8, GL_LINEAR,
                           GL_LINEAR, GL_CLAMP_TO_EDGE);
        } else {
            texture.Create(c.size.width, c.size.height, image.data, GL_RGBA, GL_FLOAT, GL_RGBA32F, GL_LINEAR, GL_LINEAR,
                           GL_CLAMP_TO_EDGE);
        }
        return image;
    }
};

// The largest difference of two 8-bit images and where it lies.
std::string WorstDifference(const cv::Mat& actual, const cv::Mat& expected, double& worst) {
    cv::Mat difference;
    cv::absdiff(actual, expected, difference);
    cv::Point where;
    cv::minMaxLoc(difference.reshape(1, difference.rows), nullptr, &worst, nullptr, &where);
    return "at column " + std::to_string(where.x / 4) + ", row " + std::to_string(where.y) + ", channel " +
           std::to_string(where.x % 4);
}

TEST_P(PyramidReferenceTest, AgreesWithTheCPUBlendWithinOneStep) {
    const Case& c = GetParam();
    std::vector<cv::Mat> images;
    PyramidEngine engine(c.levels);
    for (std::size_t camera = 0; camera < c.exposures.size(); ++camera) {
        Kor::GL::Texture texture;
        images.push_back(Image(camera, texture));
        engine.Blend(texture);
    }
    cv::Mat result;
    engine.Reconstruct([](const std::string&) {}).Read(result, GL_RGBA, GL_UNSIGNED_BYTE);
    // The engines of a thread share one GL state: the blending must not stay on, and the
    // textures must be read through their own filters again.
    EXPECT_FALSE(glIsEnabled(GL_BLEND));
    for (const GLenum unit : {GL_TEXTURE0, GL_TEXTURE1}) {
        glActiveTexture(unit);
        GLint sampler = -1;
        glGetIntegerv(GL_SAMPLER_BINDING, &sampler);
        EXPECT_EQ(sampler, 0) << "texture unit " << unit - GL_TEXTURE0;
    }
    glActiveTexture(GL_TEXTURE0);

    cv::Mat expected;
    ReferenceBlend(images, c.levels).convertTo(expected, CV_8UC4, 255);
    double worst = 0;
    const std::string where = WorstDifference(result, expected, worst);
    EXPECT_LE(worst, 1.0) << where;
}

// Every level in 32-bit float, summed tap by tap in the kernel's order: the engine's fused passes
// give what one pass per step gives, to the bit.
TEST_P(PyramidReferenceTest, MatchesTheBlendingPassByPassToTheBit) {
    const Case& c = GetParam();
    PyramidEngine engine(c.levels);
    Kor::Testing::PassByPassPyramid reference(c.levels);
    // Two runs: the second must not see the first's cameras.
    for (int run = 0; run < 2; ++run) {
        for (std::size_t camera = 0; camera < c.exposures.size(); ++camera) {
            Kor::GL::Texture texture;
            Image(run == 0 ? camera : c.exposures.size() - 1 - camera, texture);
            reference.Blend(texture);
            engine.Blend(texture);
        }
        cv::Mat result;
        engine.Reconstruct([](const std::string&) {}).Read(result, GL_RGBA, GL_UNSIGNED_BYTE);
        double worst = 0;
        const std::string where = WorstDifference(result, reference.Reconstruct(), worst);
        EXPECT_EQ(worst, 0.0) << "run " << run << " " << where;
    }
}

INSTANTIATE_TEST_SUITE_P(PyramidEngine, PyramidReferenceTest, testing::ValuesIn(Cases()), Name);

} // namespace
