/*
 * Advises huge pages before the bands' first writes touch the memory, then fills disjoint row
 * ranges in parallel.
 */
#include "Kor/Core/FillInBands.h"

#include <cstdint>

#include "Kor/Core/HugePages.h"
#include "Kor/Core/ParallelBands.h"

namespace Kor {

void FillInBands(cv::Mat& image, const cv::Scalar& value) {
    // With more than two dimensions rows is -1, which gives no bands to share out.
    if (image.dims > 2) {
        image = value;
        return;
    }
    if (image.isContinuous()) {
        PreferHugePages(image.data, image.total() * image.elemSize());
    }
    ParallelBands(static_cast<std::uint64_t>(image.rows), [&](std::uint64_t begin, std::uint64_t end) {
        image.rowRange(static_cast<int>(begin), static_cast<int>(end)) = value;
    });
}

} // namespace Kor
