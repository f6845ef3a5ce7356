#include <algorithm>
#include <cstdint>

#include "Kor/Core/Exception.h"
#include "Kor/Core/ParallelBands.h"
#include "Kor/StructuredLight/Capture.h"
#include "Kor/StructuredLight/PhaseDecoding.h"
#include "Kor/StructuredLight/WrappedPhaseTable.h"

namespace Kor::StructuredLight {

namespace {

struct IntensityLimits {
    float minimum;
    float maximum;
    float range;
};

// Decodes rows [begin, end): only pixels decoded through the previous frequency index and
// whose intensities pass the limits move on to this one.
void AddImagesKernel(int begin, int end, cv::Mat& phase, cv::Mat& progress, const cv::Mat& image0,
                     const cv::Mat& image1, const cv::Mat& image2, int frequency, int previousFrequency,
                     IntensityLimits limits, const WrappedPhaseTable& wrappedPhase) {
    const auto expected = static_cast<std::uint8_t>(previousFrequency + 1);
    const auto decoded = static_cast<std::uint8_t>(frequency + 1);
    for (int y = begin; y < end; ++y) {
        auto* phaseRow = phase.ptr<float>(y);
        auto* progressRow = progress.ptr<std::uint8_t>(y);
        const auto* row0 = image0.ptr<std::uint8_t>(y);
        const auto* row1 = image1.ptr<std::uint8_t>(y);
        const auto* row2 = image2.ptr<std::uint8_t>(y);
        for (int x = 0; x < phase.cols; ++x) {
            if (progressRow[x] != expected) {
                continue;
            }
            const float a = row0[x];
            const float b = row1[x];
            const float c = row2[x];
            const float lowest = std::min({a, b, c});
            const float highest = std::max({a, b, c});
            if (lowest < limits.minimum || highest > limits.maximum || highest - lowest < limits.range) {
                continue;
            }
            phaseRow[x] = UnwrapPhase(wrappedPhase(row0[x], row1[x], row2[x]), phaseRow[x], frequency);
            progressRow[x] = decoded;
        }
    }
}

} // namespace

void Capture::AddImagesCPU(const cv::Mat& image0, const cv::Mat& image1, const cv::Mat& image2, int orientation,
                           int frequency) {
    if (_finalMask.empty()) {
        Create(image0.cols, image0.rows);
    }
    if (image0.cols != Width() || image0.rows != Height()) {
        KOR_THROW("Cannot add phase images.  The image sizes does not match.");
    }
    cv::Mat& phase = orientation == 0 ? _phaseX : _phaseY;
    cv::Mat& progress = orientation == 0 ? _maskX : _maskY;
    const int previousFrequency = _maxFrequency[orientation];
    const IntensityLimits limits{_minPhaseIntensity * 255.0f, _maxPhaseIntensity * 255.0f, _minPhaseRange * 255.0f};
    const WrappedPhaseTable& wrappedPhase = WrappedPhaseTable::Get();

    // Pixels off the object end at the first test: rows go in small pieces to whichever thread is
    // free, so that no thread waits on one that drew the rows through the object.
    constexpr std::uint64_t rowsPerPiece = 16;
    ParallelPieces(static_cast<std::uint64_t>(phase.rows), rowsPerPiece, [&](std::uint64_t begin, std::uint64_t end) {
        AddImagesKernel(static_cast<int>(begin), static_cast<int>(end), phase, progress, image0, image1, image2,
                        frequency, previousFrequency, limits, wrappedPhase);
    });
}

void Capture::FinalizeCPU(int minX, int minY) {
    ParallelBands(static_cast<std::uint64_t>(_finalMask.rows), [&](std::uint64_t begin, std::uint64_t end) {
        for (auto y = static_cast<int>(begin); y < static_cast<int>(end); ++y) {
            const auto* phaseX = _phaseX.ptr<float>(y);
            const auto* phaseY = _phaseY.ptr<float>(y);
            const auto* maskX = _maskX.ptr<std::uint8_t>(y);
            const auto* maskY = _maskY.ptr<std::uint8_t>(y);
            auto* mask = _finalMask.ptr<std::uint8_t>(y);
            for (int x = 0; x < _finalMask.cols; ++x) {
                const bool valid = maskX[x] >= minX + 1 && maskY[x] >= minY + 1 && phaseX[x] >= 0 && phaseX[x] <= 1 &&
                                   phaseY[x] >= 0 && phaseY[x] <= 1;
                mask[x] = valid ? 255 : 0;
            }
        }
    });
}

} // namespace Kor::StructuredLight
