// The per-capture cost of a scan at the Low, Medium and High sizes, stage by stage: storing the
// 42 pattern images as PNG files as they arrive, decoding them (reading the files and the GPU
// phase decoding of both cameras), turning the decoded pair into a mesh, and writing the mesh.
// A ball fills a good part of the view of the synthetic rig; the camera images have the
// processing size, so nothing is resized. The stage times come from the scan's own timing log
// lines and the times at which its messages arrive.
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glog/logging.h>

#include "Kor/Sorn/Scan/Scan.h"
#include "Support/SyntheticScanner/RigCalibration.h"
#include "Support/SyntheticScanner/SyntheticScanner.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Milliseconds(Clock::duration duration) { return std::chrono::duration<double, std::milli>(duration).count(); }

// The arrival time of every log message and the milliseconds that timing lines state.
class StageClock : public google::LogSink {
public:
    StageClock() { google::AddLogSink(this); }
    ~StageClock() override { google::RemoveLogSink(this); }

    void send(google::LogSeverity, const char*, const char*, int, const struct ::tm*, const char* message,
              size_t length) override {
        const std::string text(message, length);
        std::lock_guard<std::mutex> lock(_mutex);
        _arrivals.emplace_back(text, Clock::now());
        const bool decoding = text.rfind("Process scan images", 0) == 0 || text.rfind("Finalize scan capture", 0) == 0;
        const auto open = text.rfind('[');
        if (decoding && open != std::string::npos) {
            _stated += std::stod(text.substr(open + 1));
        }
    }

    // When the first message that starts with the text arrived.
    Clock::time_point Arrival(const std::string& start) const {
        std::lock_guard<std::mutex> lock(_mutex);
        for (const auto& [text, time] : _arrivals) {
            if (text.compare(0, start.size(), start) == 0) {
                return time;
            }
        }
        return {};
    }
    // The sum of the milliseconds that the decoding's timing lines state.
    double StatedMilliseconds() const { return _stated; }

private:
    mutable std::mutex _mutex;
    std::vector<std::pair<std::string, Clock::time_point>> _arrivals;
    double _stated = 0;
};

const std::map<int, cv::Size> sizes = {{0, {528, 392}}, {1, {1052, 780}}, {2, {2104, 1560}}};

void BM_ScanCapture(benchmark::State& state) {
    const auto quality = static_cast<Kor::Sorn::Settings::Quality>(state.range(0));
    Kor::Testing::Rig rig = Kor::Testing::ScanRig();
    for (Kor::Camera& camera : rig.cameras) {
        camera.Resize(sizes.at(quality));
    }
    const Kor::Testing::SyntheticScanner scanner(rig, Kor::Testing::Scene::Ball());
    const fs::path root = fs::temp_directory_path() / ("kor-scan-bench-" + std::to_string(quality));
    fs::remove_all(root);
    fs::create_directories(root / "Scans");
    Kor::Testing::WriteCameraCalibration(rig, 500, (root / "Cameras.json").string());
    Kor::Sorn::Settings::Scan settings;
    settings.capture.emplace();
    settings.capture->quality = quality;
    settings.capture->texture = false;
    settings.capture->calibrationCard = false;

    double pngWrite = 0, decode = 0, processCapture = 0, plyWrite = 0, plyBytes = 0;
    for (auto _ : state) {
        fs::remove_all(root / "Scans");
        Kor::Sorn::Scan scan(500, 500, (root / "Scans").string(), (root / "Temporary").string(),
                             (root / "Cards.json").string(), (root / "Cameras.json").string(),
                             (root / "Turntable.json").string(), settings);
        std::vector<std::pair<Kor::Sorn::Scan::Pattern, std::array<cv::Mat, 2>>> images;
        for (const Kor::Sorn::Scan::Pattern& pattern : scan.PatternSequence()) {
            images.push_back({pattern, {scanner.Render(0, pattern[0], pattern[1], pattern[2]),
                                        scanner.Render(1, pattern[0], pattern[1], pattern[2])}});
        }
        const Clock::time_point storing = Clock::now();
        for (const auto& [pattern, pair] : images) {
            for (int camera = 0; camera < 2; ++camera) {
                scan.AddImage(pair[static_cast<std::size_t>(camera)], camera, pattern[0], pattern[1], pattern[2], 0,
                              0.0);
            }
        }
        pngWrite += Milliseconds(Clock::now() - storing);

        StageClock clock;
        scan.Process([](const std::string&) {});
        const Clock::time_point end = Clock::now();
        decode += clock.StatedMilliseconds();
        processCapture += Milliseconds(clock.Arrival("Point cloud size") - clock.Arrival("Finalize scan capture 1"));
        plyWrite += Milliseconds(end - clock.Arrival("Saving scan /"));
        plyBytes = static_cast<double>(fs::file_size(scan.CaptureFilename(0)));
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["pngWriteMs"] = pngWrite / n;
    state.counters["decodeMs"] = decode / n;
    state.counters["processCaptureMs"] = processCapture / n;
    state.counters["plyWriteMs"] = plyWrite / n;
    state.counters["plyBytes"] = plyBytes;
    fs::remove_all(root);
}

BENCHMARK(BM_ScanCapture)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace
