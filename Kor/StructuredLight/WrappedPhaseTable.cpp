#include "Kor/StructuredLight/WrappedPhaseTable.h"

#include "Kor/StructuredLight/PhaseDecoding.h"

namespace Kor::StructuredLight {

const WrappedPhaseTable& WrappedPhaseTable::Get() {
    static const WrappedPhaseTable table;
    return table;
}

WrappedPhaseTable::WrappedPhaseTable() : _values(static_cast<std::size_t>(side) * side) {
    // The triple (-u, 0, -v) stands for every triple with b - a = u and b - c = v: WrappedPhase
    // computes a - c = v - u and 2b - a - c = u + v from both, exactly, so its arctangent gets the
    // same arguments. Differences no 8-bit triple has are filled all the same and never read.
    for (int u = -255; u <= 255; ++u) {
        for (int v = -255; v <= 255; ++v) {
            _values[static_cast<std::size_t>((u + 255) * side + (v + 255))] =
                WrappedPhase(static_cast<float>(-u), 0.0f, static_cast<float>(-v));
        }
    }
}

} // namespace Kor::StructuredLight
