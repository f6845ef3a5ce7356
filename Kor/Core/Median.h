#pragma once

#include <algorithm>
#include <vector>

#include "Kor/Core/Exception.h"

namespace Kor {

// The element at index n / 2 of the sorted values: for an even count the upper of the two
// middle values, not their average.
template <typename T>
T Median(const std::vector<T>& values) {
    if (values.empty()) {
        KOR_THROW("Cannot take the median of an empty list.");
    }
    std::vector<T> copy = values;
    const auto middle = copy.begin() + static_cast<std::ptrdiff_t>(copy.size() / 2);
    std::nth_element(copy.begin(), middle, copy.end());
    return *middle;
}

} // namespace Kor
