#pragma once

#include <vector>

namespace Kor::Measure::HeatMap {

// Summary numbers of a list of distances.
struct Statistics {
    Statistics() = default;
    // Computed from the distances and multiplied by the scale. An empty list gives all zeros.
    Statistics(const std::vector<float>& distances, float scale);

    void Scale(float factor);

    float min = 0.0f;
    float max = 0.0f;
    float median = 0.0f;  // the upper of the two middle values for an even count
    float mean = 0.0f;
    float stddev = 0.0f;  // population deviation: divided by the count
};

} // namespace Kor::Measure::HeatMap
