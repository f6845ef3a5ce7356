#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "ImageFixtures.h"
#include "Kor/ImageProcessing/ImageProcessing.h"

namespace {

using Kor::ImageProcessing::WhiteBalance;
using Kor::Testing::ExamplePhoto;
using Kor::Testing::Identical;
using Kor::Testing::LargestDifference;

// The quantiles and minimum range with which finished textures are balanced.
constexpr double kLow = 0.005;
constexpr double kHigh = 0.995;

cv::Mat Balanced(const cv::Mat& image, const cv::Mat& mask = {}) {
    cv::Mat output;
    WhiteBalance(output, image, kLow, kHigh, 0, mask);
    return output;
}

// OpenCV's thread count for one scope, restored at its end.
class OpenCVThreads {
public:
    explicit OpenCVThreads(int count) : m_before(cv::getNumThreads()) { cv::setNumThreads(count); }
    ~OpenCVThreads() { cv::setNumThreads(m_before); }
    OpenCVThreads(const OpenCVThreads&) = delete;
    OpenCVThreads& operator=(const OpenCVThreads&) = delete;

private:
    int m_before;
};

// A colour cast of known channel gains (below 1, so that nothing clips) is taken out again.
TEST(WhiteBalance, RemovesAColourCastFromAPhoto) {
    const cv::Mat photo = ExamplePhoto("aloeL.jpg");
    ASSERT_EQ(photo.type(), CV_8UC3);
    cv::Mat cast;
    cv::multiply(photo, cv::Scalar(0.95, 0.8, 0.65), cast);
    ASSERT_GT(LargestDifference(Balanced(photo), cast), 40) << "the cast is strong";
    EXPECT_LE(LargestDifference(Balanced(cast), Balanced(photo)), 2);
}

TEST(WhiteBalance, GivesOneResultWhereverItIsWritten) {
    const cv::Mat photo = ExamplePhoto("aloeL.jpg");
    cv::Mat single;
    {
        OpenCVThreads threads(1);
        single = Balanced(photo);
    }
    EXPECT_TRUE(Identical(Balanced(photo), single)) << "one thread and all threads differ";

    cv::Mat inPlace = photo.clone();
    const uchar* buffer = inPlace.data;
    WhiteBalance(inPlace, inPlace, kLow, kHigh, 0, {});
    EXPECT_TRUE(Identical(inPlace, single)) << "input and output the same image";
    EXPECT_EQ(inPlace.data, buffer) << "the image's own buffer is reused";

    // A region of interest is balanced as the copy of that region would be.
    const cv::Rect region(37, 21, 200, 150);
    cv::Mat view = photo(region);
    EXPECT_TRUE(Identical(Balanced(view), Balanced(view.clone())));
}

// Every colour channel comes out as its own contrast stretch would make it, and alpha unchanged.
TEST(WhiteBalance, StretchesEachColourChannelOnItsOwn) {
    const cv::Mat photo = ExamplePhoto("aloeL.jpg");
    cv::Mat withAlpha;
    cv::cvtColor(photo, withAlpha, cv::COLOR_BGR2BGRA);
    cv::Mat alpha(photo.size(), CV_8UC1, cv::Scalar(0));
    cv::circle(alpha, {photo.cols / 2, photo.rows / 2}, photo.rows / 3, cv::Scalar(255), cv::FILLED);
    cv::insertChannel(alpha, withAlpha, 3);
    struct Case {
        std::string name;
        cv::Mat image;
        double low;
        double high;
        double minimumRange;
    };
    const std::vector<Case> cases = {
        {"colour", photo, kLow, kHigh, 0},
        {"colour, wide quantiles", photo, 0.1, 0.6, 0},
        {"colour, minimum range above every channel's", photo, 0, 1, 255},
        {"opaque pixels of an image with alpha", withAlpha, kLow, kHigh, 0},
    };
    for (const Case& c : cases) {
        std::vector<cv::Mat> channels;
        cv::split(c.image, channels);
        const cv::Mat counted = c.image.channels() == 4 ? channels[3] : cv::Mat();
        for (int k = 0; k < 3; ++k) {
            Kor::ImageProcessing::Normalize(channels[static_cast<std::size_t>(k)],
                                            channels[static_cast<std::size_t>(k)], c.low, c.high, c.minimumRange,
                                            counted);
        }
        cv::Mat expected;
        cv::merge(channels, expected);
        cv::Mat output;
        WhiteBalance(output, c.image, c.low, c.high, c.minimumRange, {});
        EXPECT_TRUE(Identical(output, expected)) << c.name;
    }
}

// Which pixels are counted: all of a colour image, the opaque ones of an image with alpha unless
// a mask says otherwise. Counted pixels span 100..200 in every channel; the others are black or
// white and would hold the range at 0..255 if they were counted.
TEST(WhiteBalance, CountsThePixelsTheMaskOrAlphaSelects) {
    const std::vector<int> levels = {0, 100, 160, 200, 255};
    const std::vector<int> alpha = {0, 255, 1, 255, 0};
    cv::Mat colour(1, 5, CV_8UC3);
    cv::Mat withAlpha(1, 5, CV_8UC4);
    for (int i = 0; i < 5; ++i) {
        const auto v = static_cast<uchar>(levels[static_cast<std::size_t>(i)]);
        colour.at<cv::Vec3b>(0, i) = cv::Vec3b(v, v, v);
        withAlpha.at<cv::Vec4b>(0, i) = cv::Vec4b(v, v, v, static_cast<uchar>(alpha[static_cast<std::size_t>(i)]));
    }
    const cv::Mat opaque = Kor::Testing::Row(alpha);
    const cv::Mat onlyMiddle = Kor::Testing::Row({0, 0, 1, 0, 0});
    struct Case {
        std::string name;
        cv::Mat image;
        cv::Mat mask;
        std::vector<int> expected; // per pixel, the same in every colour channel
    };
    const std::vector<Case> cases = {
        {"colour, every pixel", colour, {}, {0, 100, 160, 200, 255}},
        {"colour and a mask", colour, opaque, {0, 0, 153, 255, 255}},
        {"alpha is the mask", withAlpha, {}, {0, 0, 153, 255, 255}},
        {"a mask overrides alpha, one intensity is copied", withAlpha, onlyMiddle, {0, 100, 160, 200, 255}},
    };
    for (const Case& c : cases) {
        const cv::Mat output = Balanced(c.image, c.mask);
        ASSERT_EQ(output.type(), c.image.type()) << c.name;
        std::vector<cv::Mat> channels;
        cv::split(output, channels);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(Kor::Testing::Values(channels[static_cast<std::size_t>(k)]), c.expected)
                << c.name << ", channel " << k;
        }
        if (c.image.channels() == 4) {
            EXPECT_EQ(Kor::Testing::Values(channels[3]), alpha) << c.name << ": alpha is kept";
        }
    }
}

} // namespace
