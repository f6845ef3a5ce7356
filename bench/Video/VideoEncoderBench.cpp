// Encodes pairs of 1456 x 1088 "YU12" camera frames as the scanner streams them: JPEG of the whole
// frame and of a 640 x 480 area, on the encoder's two threads, against a single-thread loop of
// OpenCV's cvtColor and imencode on the same frames; RAW against plain memcpy of the same bytes.
// Each "Ours" benchmark reports its rate as a ratio of the yardstick run just before it, and the
// operator new calls per pair after the first pair. KOR_BENCH_VIDEO_PAIRS sets the pairs per run
// (default 300); KOR_BENCH_OPENCV_THREADS limits OpenCV's own worker threads for the encoder,
// which runs with OpenCV's default otherwise. The yardstick always runs with one.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "Kor/Sorn/System/VideoEncoder.h"
#include "Support/SyntheticFrames.h"

namespace {

std::atomic<std::uint64_t> allocations{0};

constexpr int width = 1456;
constexpr int height = 1088;

int Pairs() {
    const char* pairs = std::getenv("KOR_BENCH_VIDEO_PAIRS");
    return pairs != nullptr ? std::atoi(pairs) : 300;
}

struct Frames {
    Kor::Testing::SyntheticImage left = Kor::Testing::MakeYU12(width, height, width, 0);
    Kor::Testing::SyntheticImage right = Kor::Testing::MakeYU12(width, height, width, 30);
    Kor::Device::LibCamera::Frame first = Kor::Testing::FrameOf(left, 0);
    Kor::Device::LibCamera::Frame second = Kor::Testing::FrameOf(right, 1);
};

const Frames& TestFrames() {
    static const Frames frames = [] {
        // OpenCV's own worker threads, when limited, make the yardstick a single-thread loop.
        if (const char* threads = std::getenv("KOR_BENCH_OPENCV_THREADS")) {
            cv::setNumThreads(std::atoi(threads));
        }
        return Frames();
    }();
    return frames;
}

// Pairs per second of the last yardstick run, by name.
double& Yardstick(const std::string& name) {
    static std::map<std::string, double> rates;
    return rates[name];
}

template <typename EncodePair>
void Run(benchmark::State& state, const std::string& yardstick, bool ours, EncodePair&& encodePair) {
    encodePair(); // the first pair sizes every buffer
    const auto before = allocations.load();
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        encodePair();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double rate = static_cast<double>(state.iterations()) / seconds;
    state.counters["pairs/s"] = rate;
    state.counters["new/pair"] =
        static_cast<double>(allocations.load() - before) / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * 2 * TestFrames().left.image.size));
    if (ours) {
        state.counters["ratio"] = rate / Yardstick(yardstick);
    } else {
        Yardstick(yardstick) = rate;
    }
}

// OpenCV's worker threads limited to the calling one while the object lives.
class OneOpenCVThread {
public:
    OneOpenCVThread() : m_previous(cv::getNumThreads()) { cv::setNumThreads(1); }
    ~OneOpenCVThread() { cv::setNumThreads(m_previous); }
    OneOpenCVThread(const OneOpenCVThread&) = delete;
    OneOpenCVThread& operator=(const OneOpenCVThread&) = delete;

private:
    int m_previous;
};

void OpenCVJpeg(benchmark::State& state, const cv::Rect& area, const std::string& name) {
    const auto& frames = TestFrames();
    // Without it, cvtColor would spread each conversion over OpenCV's thread pool.
    const OneOpenCVThread oneThread;
    cv::Mat bgr;
    std::vector<std::uint8_t> jpeg;
    const auto encode = [&](const Kor::Testing::SyntheticImage& image) {
        const cv::Mat planes(height * 3 / 2, width, CV_8UC1, image.image.data);
        cv::cvtColor(planes, bgr, cv::COLOR_YUV2BGR_I420);
        cv::imencode(".jpg", bgr(area), jpeg);
    };
    Run(state, name, false, [&] {
        encode(frames.left);
        encode(frames.right);
    });
}

void OursJpeg(benchmark::State& state, const cv::Rect& area, const std::string& name) {
    const auto& frames = TestFrames();
    Kor::Sorn::VideoSettings settings;
    settings.codec = Kor::Sorn::Settings::Video::JPEG;
    settings.width = area.width;
    settings.height = area.height;
    Kor::Sorn::VideoEncoder encoder(settings);
    Kor::Sorn::VideoFrameBuffer out1, out2;
    Run(state, name, true, [&] { encoder.Encode(out1, out2, frames.first, frames.second); });
}

void MemcpyRaw(benchmark::State& state) {
    const auto& frames = TestFrames();
    std::vector<std::uint8_t> out1(frames.left.bytes.size()), out2(frames.right.bytes.size());
    Run(state, "raw", false, [&] {
        std::memcpy(out1.data(), frames.left.bytes.data(), out1.size());
        std::memcpy(out2.data(), frames.right.bytes.data(), out2.size());
        benchmark::DoNotOptimize(out1.data());
        benchmark::DoNotOptimize(out2.data());
    });
}

void OursRaw(benchmark::State& state) {
    const auto& frames = TestFrames();
    Kor::Sorn::VideoSettings settings;
    settings.codec = Kor::Sorn::Settings::Video::RAW;
    Kor::Sorn::VideoEncoder encoder(settings);
    Kor::Sorn::VideoFrameBuffer out1, out2;
    Run(state, "raw", true, [&] { encoder.Encode(out1, out2, frames.first, frames.second); });
}

const cv::Rect full(0, 0, width, height);
const cv::Rect crop(0, 0, 640, 480);

} // namespace

// Counts every allocation through operator new of this program. GCC takes the malloc and free
// inside these replacements for a mismatched pair once it inlines them.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* memory = std::malloc(size == 0 ? 1 : size)) {
        return memory;
    }
    throw std::bad_alloc();
}

void operator delete(void* memory) noexcept {
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept {
    std::free(memory);
}

BENCHMARK_CAPTURE(OpenCVJpeg, full, full, "full")->Iterations(Pairs())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(OursJpeg, full, full, "full")->Iterations(Pairs())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(OpenCVJpeg, crop640x480, crop, "crop")
    ->Iterations(Pairs())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK_CAPTURE(OursJpeg, crop640x480, crop, "crop")
    ->Iterations(Pairs())
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(MemcpyRaw)->Iterations(Pairs())->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(OursRaw)->Iterations(Pairs())->Unit(benchmark::kMillisecond)->UseRealTime();
