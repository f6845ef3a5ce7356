#pragma once

#include <limits>
#include <vector>

namespace Kor {

// Accumulates error values below a limit; values at or above it are only counted as rejected.
struct ErrorStats {
    ErrorStats() = default;
    explicit ErrorStats(double limit) : limit(limit) {}

    void Add(double error) {
        if (error < limit) {
            values.push_back(error);
            sumOfSquares += error * error;
            sum += error;
            if (error > maximum) {
                maximum = error;
            }
            if (error < minimum) {
                minimum = error;
            }
            standardDeviation = -1.0;
        } else {
            ++rejected;
        }
    }

    double limit = std::numeric_limits<double>::max();
    double sumOfSquares = 0.0;
    double sum = 0.0;
    double minimum = std::numeric_limits<double>::max();
    double maximum = -1.0;
    // Computed on demand by readers that hold a const reference, hence mutable.
    mutable double standardDeviation = -1.0;
    int rejected = 0;
    mutable std::vector<double> values;
};

} // namespace Kor
