// The white balance and the sharpness rating on a 4096 x 4096 photo, each beside the OpenCV
// routine closest to it: xphoto's simple white balance, and the variance of the Laplacian. The
// argument is OpenCV's thread count (0: all), which the library's white balance follows too.

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/xphoto/white_balance.hpp>

#include "Kor/Core/UsableCpus.h"
#include "Kor/ImageProcessing/ImageFixtures.h" // of the tests
#include "Kor/ImageProcessing/ImageProcessing.h"

namespace {

constexpr int kSize = 4096;
constexpr double kLowQuantile = 0.005;
constexpr double kHighQuantile = 0.995;

// aloeL.jpg enlarged, with a colour cast to take out.
const cv::Mat& Photo() {
    static const cv::Mat photo = [] {
        cv::Mat large;
        cv::resize(Kor::Testing::ExamplePhoto("aloeL.jpg"), large, cv::Size(kSize, kSize), 0, 0, cv::INTER_CUBIC);
        cv::multiply(large, cv::Scalar(0.95, 0.8, 0.65), large);
        return large;
    }();
    return photo;
}

const cv::Mat& Grey() {
    static const cv::Mat grey = [] {
        cv::Mat converted;
        cv::cvtColor(Photo(), converted, cv::COLOR_BGR2GRAY);
        return converted;
    }();
    return grey;
}

// Also makes the test images before the timing starts.
void SetThreads(const benchmark::State& state) {
    Grey();
    const auto all = static_cast<int>(Kor::UsableCpuCount());
    cv::setNumThreads(state.range(0) > 0 ? static_cast<int>(state.range(0)) : all);
}

cv::Mat KorWhiteBalance(const cv::Mat& image) {
    cv::Mat output;
    Kor::ImageProcessing::WhiteBalance(output, image, kLowQuantile, kHighQuantile, 0, {});
    return output;
}

cv::Mat SimpleWhiteBalance(const cv::Mat& image) {
    const cv::Ptr<cv::xphoto::SimpleWB> balance = cv::xphoto::createSimpleWB();
    balance->setP(static_cast<float>(kLowQuantile * 100)); // the same share clipped at each end
    cv::Mat output;
    balance->balanceWhite(image, output);
    return output;
}

double LaplacianVariance(const cv::Mat& grey) {
    cv::Mat laplacian;
    cv::Laplacian(grey, laplacian, CV_64F);
    cv::Scalar mean, deviation;
    cv::meanStdDev(laplacian, mean, deviation);
    return deviation[0] * deviation[0];
}

void BM_WhiteBalance(benchmark::State& state) {
    SetThreads(state);
    cv::Mat output;
    for (auto _ : state) {
        output = KorWhiteBalance(Photo());
        benchmark::DoNotOptimize(output.data);
    }
    const cv::Mat reference = SimpleWhiteBalance(Photo());
    state.counters["max_difference_to_SimpleWB"] = cv::norm(output, reference, cv::NORM_INF);
    state.counters["mean_difference_to_SimpleWB"] = cv::norm(output, reference, cv::NORM_L1) / output.total() / 3;
}

void BM_SimpleWB(benchmark::State& state) {
    SetThreads(state);
    for (auto _ : state) {
        const cv::Mat output = SimpleWhiteBalance(Photo());
        benchmark::DoNotOptimize(output.data);
    }
}

// The sharpness of the photo, and how much a blur of sigma 2 lowers it, for both measures.
void BM_Sharpness(benchmark::State& state) {
    SetThreads(state);
    double sharpness = 0;
    for (auto _ : state) {
        sharpness = Kor::ImageProcessing::Sharpness(Grey());
        benchmark::DoNotOptimize(sharpness);
    }
    cv::Mat blurred;
    cv::GaussianBlur(Grey(), blurred, cv::Size(), 2);
    state.counters["value"] = sharpness;
    state.counters["blurred_to_sharp"] = Kor::ImageProcessing::Sharpness(blurred) / sharpness;
}

void BM_LaplacianVariance(benchmark::State& state) {
    SetThreads(state);
    double variance = 0;
    for (auto _ : state) {
        variance = LaplacianVariance(Grey());
        benchmark::DoNotOptimize(variance);
    }
    cv::Mat blurred;
    cv::GaussianBlur(Grey(), blurred, cv::Size(), 2);
    state.counters["value"] = variance;
    state.counters["blurred_to_sharp"] = LaplacianVariance(blurred) / variance;
}

BENCHMARK(BM_WhiteBalance)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SimpleWB)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Sharpness)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LaplacianVariance)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
