// Decoding of full-size fringe captures (2104 x 1560 camera, 854 x 480 projector, frequency
// indexes 0 to 7, both orientations): our CPU and GPU paths against OpenCV's phase-shifting
// profilometry with its histogram phase unwrapping, timed and compared with the truth.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>
#include <opencv2/core.hpp>
#include <opencv2/structured_light.hpp>

#include "Kor/StructuredLight/Capture.h"
#include "Support/SyntheticScanner/DecodingAccuracy.h"
#include "Support/SyntheticScanner/SyntheticScanner.h"

namespace {

using Clock = std::chrono::steady_clock;
using Kor::Testing::SyntheticScanner;

// The OpenCV benchmark takes the last entry for both its images and its period count, so the
// highest index must stay at the end. The positions in this list are also the frequency positions
// in the stored images.
const std::vector<int> frequencies = {0, 1, 2, 3, 4, 5, 6, 7};
constexpr int camera = 0;

// Keeps the scanner beside its images because the benchmarks ask it for the true projector
// coordinates when they measure accuracy.
struct Fringes {
    std::unique_ptr<SyntheticScanner> scanner;
    // [orientation][frequency][phase]
    std::vector<std::vector<std::vector<cv::Mat>>> images;
};

// Renders the captures on the first call and hands out the same ones afterwards. The benchmarks
// call it before their timed loops, so the rendering enters no reported figure.
const Fringes& Data() {
    static const Fringes fringes = [] {
        Fringes result;
        result.scanner = std::make_unique<SyntheticScanner>(Kor::Testing::Rig::Default({2104, 1560}, {854, 480}),
                                                            Kor::Testing::Scene::Ball());
        result.images.resize(2);
        for (int orientation = 0; orientation < 2; ++orientation) {
            for (const int f : frequencies) {
                std::vector<cv::Mat> phases;
                // Three phases per frequency, as AddImages takes them, and as the shift of a third
                // of a period given to OpenCV requires.
                for (int phase = 0; phase < 3; ++phase) {
                    phases.push_back(result.scanner->Render(camera, orientation, f, phase));
                }
                result.images[orientation].push_back(std::move(phases));
            }
        }
        return result;
    }();
    return fringes;
}

double Milliseconds(Clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// Times AddImages and Finalize separately on one Capture that all iterations share, then compares
// the maps left by the last iteration with the truth. The flag selects the CPU or GPU path.
void DecodeWithCapture(benchmark::State& state, bool cpu) {
    const Fringes& data = Data();
    Kor::StructuredLight::Capture capture(0.0f, 0.996f, 0.01f, cpu);
    double addMilliseconds = 0;
    double finalizeMilliseconds = 0;
    int adds = 0;
    for (auto _ : state) {
        // The capture outlives the iteration, so it is reset before the same images are added
        // again.
        capture.Reset();
        for (int orientation = 0; orientation < 2; ++orientation) {
            for (size_t i = 0; i < frequencies.size(); ++i) {
                const auto& phases = data.images[orientation][i];
                const auto start = Clock::now();
                capture.AddImages(phases[0], phases[1], phases[2], orientation, frequencies[i]);
                addMilliseconds += Milliseconds(Clock::now() - start);
                // Counts calls, not iterations: 2 orientations times 8 frequencies give 16 per
                // iteration. AddImages_ms is therefore the mean of one call, while Finalize_ms is
                // the mean of one iteration.
                ++adds;
            }
        }
        const auto start = Clock::now();
        capture.Finalize(-1, -1);
        finalizeMilliseconds += Milliseconds(Clock::now() - start);
    }
    const auto accuracy = Kor::Testing::MeasureDecoding(capture.PhaseX(), capture.PhaseY(), capture.Mask(),
                                                        *data.scanner, camera);
    state.counters["AddImages_ms"] = addMilliseconds / adds;
    state.counters["Finalize_ms"] = finalizeMilliseconds / static_cast<double>(state.iterations());
    state.counters["rms_px"] = accuracy.rms;
    state.counters["rms99_px"] = accuracy.rmsOfBest99Percent;
    state.counters["coverage"] = static_cast<double>(accuracy.validLitPixels) / accuracy.litPixels;
    state.counters["outliers"] = static_cast<double>(accuracy.outlierPixels) / accuracy.litPixels;
}

void CPU(benchmark::State& state) { DecodeWithCapture(state, true); }
void GPU(benchmark::State& state) { DecodeWithCapture(state, false); }

// OpenCV decodes one frequency per orientation (the highest) and unwraps spatially, so its
// phase is known up to a whole number of periods and the sign: both are fitted to the truth
// here, which favours it. Its phase map mishandles images whose sizes are no optimal DFT sizes
// (it fails an assertion on 2104 x 1560), so it gets the central 2048 x 1536 of the captures.
void OpenCV(benchmark::State& state) {
    const Fringes& data = Data();
    // Centred in the capture: (2104 - 2048) / 2 = 28 columns and (1560 - 1536) / 2 = 12 rows are
    // cut from each side.
    const cv::Rect crop(28, 12, 2048, 1536);
    const cv::Size projector = data.scanner->GetRig().projector.resolution;
    // The frequency index is an exponent: index 7 gives 1 << 7 = 128 periods across the projector,
    // about 6.7 pixels each over 854 columns and 3.75 over 480 rows.
    const int periods = 1 << frequencies.back();
    double phaseMapMilliseconds = 0;
    double unwrapMilliseconds = 0;
    std::array<cv::Mat, 2> unwrapped;
    std::array<cv::Mat, 2> shadows;
    std::array<cv::Mat, 2> wrappedMaps;
    for (auto _ : state) {
        for (int orientation = 0; orientation < 2; ++orientation) {
            auto params = cv::makePtr<cv::structured_light::SinusoidalPattern::Params>();
            params->width = crop.width;
            params->height = crop.height;
            params->nbrOfPeriods = periods;
            params->shiftValue = static_cast<float>(2 * CV_PI / 3);
            params->methodId = cv::structured_light::PSP;
            params->horizontal = orientation == 1;
            const auto pattern = cv::structured_light::SinusoidalPattern::create(params);
            std::vector<cv::Mat> phases;
            for (const cv::Mat& image : data.images[orientation].back()) {
                // A crop alone is a view with the row stride of the full image; the clone gives
                // each phase its own continuous memory, and does so before the clock starts.
                phases.push_back(image(crop).clone());
            }
            cv::Mat wrapped;
            auto start = Clock::now();
            pattern->computePhaseMap(phases, wrapped, shadows[orientation]);
            phaseMapMilliseconds += Milliseconds(Clock::now() - start);
            // Keeps the phase as it was before unwrapping, for the separate wrapped error below.
            // The copy falls between the two timed spans.
            wrappedMaps[orientation] = wrapped.clone();
            start = Clock::now();
            pattern->unwrapPhaseMap(wrapped, unwrapped[orientation], phases[0].size(), shadows[orientation]);
            unwrapMilliseconds += Milliseconds(Clock::now() - start);
        }
    }
    // Cropped like the input images, so that the same x and y address one camera pixel in the
    // truth and in the decoded maps.
    const cv::Mat truth = data.scanner->ProjectorCoordinates(camera)(crop);
    double squaredSum = 0;
    int valid = 0;
    std::vector<double> allErrors;
    int lit = 0;
    for (int orientation = 0; orientation < 2; ++orientation) {
        const double extent = orientation == 0 ? projector.width : projector.height;
        // Projector pixels per radian of unwrapped phase: 854 / (2 pi * 128) is about 1.06 for
        // orientation 0.
        const double scale = extent / (2 * CV_PI * periods);
        // Fit sign and offset: median of truth - sign * scaled phase.
        double bestError = INFINITY;
        std::vector<double> bestErrors;
        for (const double sign : {1.0, -1.0}) {
            std::vector<double> offsets;
            std::vector<std::pair<double, double>> pairs;
            for (int y = 0; y < truth.rows; ++y) {
                for (int x = 0; x < truth.cols; ++x) {
                    const double expected = truth.at<cv::Vec2d>(y, x)[orientation] * extent;
                    // Only pixels that have a true coordinate and that OpenCV's shadow mask keeps
                    // are compared. This choice doesn't depend on the sign, so the error sums of
                    // the two signs cover the same pixels.
                    if (std::isnan(expected) || shadows[orientation].at<std::uint8_t>(y, x) == 0) {
                        continue;
                    }
                    const double decoded = sign * scale * unwrapped[orientation].at<float>(y, x);
                    offsets.push_back(expected - decoded);
                    pairs.emplace_back(expected, decoded);
                }
            }
            if (offsets.empty()) {
                continue;
            }
            // The median keeps pixels unwrapped to a wrong period from pulling the offset, as a
            // mean would let them. Only the middle element is needed, so a full sort is avoided;
            // the order of offsets is lost, but pairs holds its own values.
            std::nth_element(offsets.begin(), offsets.begin() + offsets.size() / 2, offsets.end());
            const double offset = offsets[offsets.size() / 2];
            std::vector<double> errors;
            double sum = 0;
            for (const auto& [expected, decoded] : pairs) {
                const double error = expected - decoded - offset;
                // Stored already squared, so the later sums, the sort and the trimming all work on
                // squared pixels.
                errors.push_back(error * error);
                sum += error * error;
            }
            if (sum < bestError) {
                bestError = sum;
                bestErrors = std::move(errors);
            }
        }
        for (const double error : bestErrors) {
            squaredSum += error;
        }
        allErrors.insert(allErrors.end(), bestErrors.begin(), bestErrors.end());
        valid += static_cast<int>(bestErrors.size());
    }
    for (int y = 0; y < truth.rows; ++y) {
        for (int x = 0; x < truth.cols; ++x) {
            // Each lit pixel counts twice because valid gathers both orientations; a pixel decoded
            // in both adds 2 to each count, which keeps coverage at 1 or below.
            lit += std::isnan(truth.at<cv::Vec2d>(y, x)[0]) ? 0 : 2;
        }
    }
    // The wrapped phase alone, before unwrapping: errors within one period, offset and sign fitted.
    double wrappedSum = 0;
    int wrappedCount = 0;
    for (int orientation = 0; orientation < 2; ++orientation) {
        const double extent = orientation == 0 ? projector.width : projector.height;
        // Brings an angle to within pi of zero, so that a difference of whole periods counts as no
        // error.
        const auto wrap = [](double angle) { return std::remainder(angle, 2 * CV_PI); };
        double best = INFINITY;
        int bestCount = 0;
        for (const double sign : {1.0, -1.0}) {
            std::vector<double> residuals;
            double sines = 0;
            double cosines = 0;
            for (int y = 0; y < truth.rows; ++y) {
                for (int x = 0; x < truth.cols; ++x) {
                    const double expected = truth.at<cv::Vec2d>(y, x)[orientation];
                    // The shadow mask isn't applied here, so this figure covers all lit pixels of
                    // the crop, unlike rms_px.
                    if (std::isnan(expected)) {
                        continue;
                    }
                    const double residual =
                        wrap(expected * 2 * CV_PI * periods - sign * wrappedMaps[orientation].at<float>(y, x));
                    residuals.push_back(residual);
                    sines += std::sin(residual);
                    cosines += std::cos(residual);
                }
            }
            // The circular mean of the residuals. A plain mean fails at the wrap: 3.1 and -3.1
            // would average to 0, although both lie next to pi, which is what this gives.
            const double offset = std::atan2(sines, cosines);
            double sum = 0;
            for (const double residual : residuals) {
                // Back to projector pixels. The error can't exceed half a period, about 3.3 pixels
                // for orientation 0.
                const double error = wrap(residual - offset) * extent / (2 * CV_PI * periods);
                sum += error * error;
            }
            if (sum < best) {
                best = sum;
                bestCount = static_cast<int>(residuals.size());
            }
        }
        wrappedSum += best;
        wrappedCount += bestCount;
    }
    // The count holds one entry per pixel and orientation, so the mean is per axis; doubling it
    // gives the mean of dx^2 + dy^2. A mean of 0.04 on each axis gives sqrt(0.08), about 0.28
    // pixels.
    state.counters["wrapped_rms_px"] = std::sqrt(2 * wrappedSum / wrappedCount);
    const double iterations = static_cast<double>(state.iterations());
    // Each iteration handles two orientations, so both times are per phase map.
    state.counters["PhaseMap_ms"] = phaseMapMilliseconds / (2 * iterations);
    state.counters["Unwrap_ms"] = unwrapMilliseconds / (2 * iterations);
    // Per orientation squared errors added, as sqrt(dx^2 + dy^2) for our decoders.
    state.counters["rms_px"] = valid > 0 ? std::sqrt(2 * squaredSum / valid) : NAN;
    state.counters["coverage"] = static_cast<double>(valid) / lit;
    std::sort(allErrors.begin(), allErrors.end());
    // Drops the largest hundredth of the sorted errors, rounding the kept count down: 250 become
    // 247. Single-axis errors of both orientations are pooled, so one axis of a pixel may go while
    // the other stays. One lone error would leave none, hence the empty check below.
    allErrors.resize(static_cast<size_t>(0.99 * static_cast<double>(allErrors.size())));
    double bestSum = 0;
    for (const double error : allErrors) {
        bestSum += error;
    }
    state.counters["rms99_px"] = allErrors.empty() ? NAN : std::sqrt(2 * bestSum / static_cast<double>(allErrors.size()));
}

// Fixed iteration counts stop the library from repeating these slow runs until it reaches its
// minimum time.
BENCHMARK(CPU)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(GPU)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(OpenCV)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace
