#pragma once

#include <cstdint>
#include <vector>

namespace Kor::StructuredLight {

// WrappedPhase of 8-bit intensities, looked up rather than computed: its arithmetic depends on
// a, b and c only through b - a and b - c, exactly (small integers subtract exactly in float),
// so 511 x 511 values give every triple the very bits WrappedPhase gives it, for a tenth of
// an arctangent's time.
class WrappedPhaseTable {
public:
    // The table of the process, filled on first use.
    static const WrappedPhaseTable& Get();

    float operator()(std::uint8_t a, std::uint8_t b, std::uint8_t c) const {
        return _values[static_cast<std::size_t>((b - a + 255) * side + (b - c + 255))];
    }

private:
    static constexpr int side = 511;

    WrappedPhaseTable();

    std::vector<float> _values;
};

} // namespace Kor::StructuredLight
