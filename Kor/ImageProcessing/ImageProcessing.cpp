#include "Kor/ImageProcessing/ImageProcessing.h"

#include <algorithm>
#include <cmath>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/ParallelBands.h"

namespace Kor::ImageProcessing {

namespace {

constexpr int kBins = 256;

std::vector<int> Histogram(const cv::Mat& image, int channel, const cv::Mat& mask) {
    const int bins = kBins;
    const float range[] = {0.0f, 256.0f};
    const float* ranges[] = {range};
    cv::Mat counts;
    cv::calcHist(&image, 1, &channel, mask, counts, 1, &bins, ranges, true, false);
    std::vector<int> histogram(kBins);
    for (int i = 0; i < kBins; ++i) {
        histogram[i] = static_cast<int>(counts.at<float>(i));
    }
    return histogram;
}

// The pixel rank of a quantile among total pixels. Clamped before the conversion to int, so that
// quantiles outside [0, 1] (or not a number) cannot overflow it.
int Rank(double quantile, int total) {
    const double rank = std::round(quantile * total);
    if (!(rank > 0.0)) {
        return 0;
    }
    return rank >= total ? total : static_cast<int>(rank);
}

// The dynamic range of one channel of an 8-bit image.
std::pair<double, double> ChannelRange(const cv::Mat& image, int channel, double lowQuantile, double highQuantile,
                                       const cv::Mat& mask) {
    const std::vector<int> cumulative = CumulativeDistribution(Histogram(image, channel, mask));
    const int total = cumulative.back();
    const auto low = std::upper_bound(cumulative.begin(), cumulative.end(), Rank(lowQuantile, total));
    const auto high = std::lower_bound(low, cumulative.end(), Rank(highQuantile, total));
    return {static_cast<double>(low - cumulative.begin()), static_cast<double>(high - cumulative.begin())};
}

// The stretch of Normalize for a channel of that range: a conversion from low..high to 0..255
// when the range exceeds the minimum, else a copy.
struct Stretch {
    bool applies = false;
    double scale = 1;
    double offset = 0;
};

Stretch StretchOf(const std::pair<double, double>& range, double minimumRange) {
    const double width = range.second - range.first;
    if (!(width > minimumRange)) {
        return {};
    }
    const double scale = 255.0 / width;
    return {true, scale, -range.first * scale};
}

} // namespace

std::pair<double, double> DynamicRange(const cv::Mat& image, double lowQuantile, double highQuantile,
                                       const cv::Mat& mask) {
    if (image.type() != CV_8UC1) {
        KOR_THROW("Cannot compute image dynamic range.  The image must be 8-bit grayscale.");
    }
    return ChannelRange(image, 0, lowQuantile, highQuantile, mask);
}

void Normalize(cv::Mat& output, const cv::Mat& input, double lowQuantile, double highQuantile, double minimumRange,
               const cv::Mat& mask) {
    const Stretch stretch = StretchOf(DynamicRange(input, lowQuantile, highQuantile, mask), minimumRange);
    if (stretch.applies) {
        input.convertTo(output, input.type(), stretch.scale, stretch.offset);
    } else {
        input.copyTo(output);
    }
}

void WhiteBalance(cv::Mat& output, const cv::Mat& input, double lowQuantile, double highQuantile, double minimumRange,
                  const cv::Mat& mask) {
    if (input.depth() != CV_8U || (input.channels() != 3 && input.channels() != 4)) {
        KOR_THROW("Cannot white balance image.  The image must be 8-bit with 3 or 4 channels.");
    }
    cv::Mat counted = mask;
    if (input.channels() == 4 && counted.empty()) {
        cv::extractChannel(input, counted, 3);
    }
    // The histograms are taken from the interleaved image and the stretches applied through one
    // lookup table, each entry made by the conversion Normalize uses, so that every channel
    // comes out as Normalize would make it with two passes over the image instead of a split,
    // a stretch per channel and a merge. Every channel is measured on its own, so the band split
    // cannot change the result; the thread count follows OpenCV's, which its loops use as well,
    // within the CPUs the process may use (OpenCV does not read every kind of CPU quota).
    constexpr unsigned kColours = 3;
    std::vector<Stretch> stretches(kColours);
    const auto openCVThreads = static_cast<unsigned>(std::max(0, cv::getNumThreads()));
    const unsigned bands = std::min({kColours, BandCount(), BandCount(openCVThreads)});
    ParallelBands(
        kColours,
        [&](std::uint64_t begin, std::uint64_t end) {
            for (std::uint64_t i = begin; i < end; ++i) {
                const auto range = ChannelRange(input, static_cast<int>(i), lowQuantile, highQuantile, counted);
                stretches[i] = StretchOf(range, minimumRange);
            }
        },
        bands);
    cv::Mat identity(1, kBins, CV_8UC1);
    for (int v = 0; v < kBins; ++v) {
        identity.at<uchar>(0, v) = static_cast<uchar>(v);
    }
    std::vector<cv::Mat> tables(static_cast<std::size_t>(input.channels()));
    for (std::size_t i = 0; i < tables.size(); ++i) {
        if (i < kColours && stretches[i].applies) {
            identity.convertTo(tables[i], CV_8UC1, stretches[i].scale, stretches[i].offset);
        } else {
            tables[i] = identity;
        }
    }
    cv::Mat table;
    cv::merge(tables, table);
    // Nothing reaches the output before here; the lookup may write over its own input.
    cv::LUT(input, table, output);
}

std::vector<cv::Mat> LaplacePyramid(cv::Mat& image, std::size_t levelCount) {
    std::vector<cv::Mat> levels(levelCount);
    if (levelCount == 0) {
        return levels;
    }
    levels[0] = image;
    for (std::size_t n = 1; n < levelCount; ++n) {
        cv::pyrDown(levels[n - 1], levels[n]);
        cv::Mat expanded;
        cv::pyrUp(levels[n], expanded, levels[n - 1].size());
        cv::subtract(levels[n - 1], expanded, levels[n - 1]);
    }
    return levels;
}

double Sharpness(const cv::Mat& image) {
    if (image.empty()) {
        KOR_THROW("Cannot compute image sharpness.  The image is empty.");
    }
    cv::Mat grey;
    switch (image.type()) {
    case CV_8UC1:
        grey = image;
        break;
    case CV_8UC3:
        cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
        break;
    case CV_8UC4:
        cv::cvtColor(image, grey, cv::COLOR_BGRA2GRAY);
        break;
    default:
        KOR_THROW("Cannot compute image sharpness.  The image must be 8-bit with 1, 3 or 4 channels.");
    }
    // One band per octave of the shorter side above 64 pixels, at least 1 and at most 4.
    const double octaves = std::log2(std::min(grey.rows, grey.cols) / 64.0);
    const int bands = static_cast<int>(std::clamp(std::round(octaves), 1.0, 4.0));
    cv::Mat signedGrey;
    grey.convertTo(signedGrey, CV_16S);
    const std::vector<cv::Mat> pyramid = LaplacePyramid(signedGrey, static_cast<std::size_t>(bands) + 1);
    double contrast = 0.0;
    for (int k = 0; k < bands; ++k) {
        cv::Scalar mean;
        cv::Scalar deviation;
        cv::meanStdDev(pyramid[static_cast<std::size_t>(k)], mean, deviation);
        contrast += deviation[0];
    }
    const double brightness = cv::mean(grey)[0];
    return 255.0 * contrast / (bands * std::max(brightness, 1e-7));
}

} // namespace Kor::ImageProcessing
