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

inline bool Decodable(std::uint8_t a, std::uint8_t b, std::uint8_t c, IntensityLimits limits) {
    const float lowest = std::min(a, std::min(b, c));
    const float highest = std::max(a, std::max(b, c));
    return !(lowest < limits.minimum || highest > limits.maximum || highest - lowest < limits.range);
}

struct Rows {
    cv::Mat& phase;
    cv::Mat& progress;
    const cv::Mat& image0;
    const cv::Mat& image1;
    const cv::Mat& image2;
};

// Hands every pixel of rows [begin, end) to pixel(phase, progress, a, b, c), with its
// intensities a, b and c in the images of phase index 0, 1 and 2.
template <typename Pixel>
void ForEachPixel(int begin, int end, const Rows& rows, Pixel&& pixel) {
    for (int y = begin; y < end; ++y) {
        auto* phaseRow = rows.phase.ptr<float>(y);
        auto* progressRow = rows.progress.ptr<std::uint8_t>(y);
        const auto* row0 = rows.image0.ptr<std::uint8_t>(y);
        const auto* row1 = rows.image1.ptr<std::uint8_t>(y);
        const auto* row2 = rows.image2.ptr<std::uint8_t>(y);
        for (int x = 0; x < rows.phase.cols; ++x) {
            pixel(phaseRow[x], progressRow[x], row0[x], row1[x], row2[x]);
        }
    }
}

// Decodes rows [begin, end) of the first images of an orientation (frequency index 0): every
// pixel gets its phase and progress, 0 where the limits refuse it, so that nothing needs zeroing
// beforehand and no values of an earlier capture remain.
void FirstImagesKernel(int begin, int end, const Rows& rows, IntensityLimits limits,
                       const WrappedPhaseTable& wrappedPhase) {
    ForEachPixel(begin, end, rows,
                 [&](float& phase, std::uint8_t& progress, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
                     const bool decodable = Decodable(a, b, c, limits);
                     phase = decodable ? wrappedPhase(a, b, c) : 0.0f;
                     progress = decodable ? 1 : 0;
                 });
}

// Decodes rows [begin, end): only pixels decoded through the previous frequency index and
// whose intensities pass the limits move on to this one.
void AddImagesKernel(int begin, int end, const Rows& rows, int frequency, int previousFrequency, IntensityLimits limits,
                     const WrappedPhaseTable& wrappedPhase) {
    const auto expected = static_cast<std::uint8_t>(previousFrequency + 1);
    const auto decoded = static_cast<std::uint8_t>(frequency + 1);
    ForEachPixel(begin, end, rows,
                 [&](float& phase, std::uint8_t& progress, std::uint8_t a, std::uint8_t b, std::uint8_t c) {
                     if (progress == expected && Decodable(a, b, c, limits)) {
                         phase = UnwrapPhase(wrappedPhase(a, b, c), phase, frequency);
                         progress = decoded;
                     }
                 });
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
    const Rows rows{phase, progress, image0, image1, image2};
    ParallelPieces(static_cast<std::uint64_t>(phase.rows), rowsPerPiece, [&](std::uint64_t begin, std::uint64_t end) {
        if (previousFrequency < 0) {
            FirstImagesKernel(static_cast<int>(begin), static_cast<int>(end), rows, limits, wrappedPhase);
        } else {
            AddImagesKernel(static_cast<int>(begin), static_cast<int>(end), rows, frequency, previousFrequency, limits,
                            wrappedPhase);
        }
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
