/*
 * Plans the turntable's captures and looks up the angles recorded for them. A sweep or count too
 * small for two captures returns early, with only the start angle set.
 */
#include "Kor/Sorn/Scan/ScanSchedule.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace Kor::Sorn {
namespace {

constexpr int fullTurn = 360;
constexpr int minimumStep = 5;
constexpr int minimumSweep = 6;

} // namespace

TurntableSchedule PlanTurntable(int sweep, int scans, double offsetAngle) {
    TurntableSchedule schedule;
    schedule.startAngle = offsetAngle;
    if (sweep < minimumSweep || scans < 1) {
        return schedule;
    }
    sweep = std::min(sweep, fullTurn);
    // Keeps steps at 5 degrees or more: a sweep of 30 allows at most 6 captures.
    const int count = std::min(scans, sweep / minimumStep);
    if (count < 2) {
        return schedule;
    }
    schedule.captureCount = count;
    if (sweep == fullTurn) {
        schedule.stepAngle = static_cast<double>(fullTurn) / count;
    } else {
        // The sweep is centred on the offset with a capture at both ends: 90 degrees and 4
        // captures give -45, -15, 15 and 45.
        schedule.startAngle += -sweep * 0.5;
        schedule.stepAngle = static_cast<double>(sweep) / (count - 1);
    }
    return schedule;
}

double RecordedTurntableAngle(const std::vector<double>& angles, int capture) {
    if (capture < 0 || static_cast<std::size_t>(capture) >= angles.size()) {
        throw std::out_of_range("Capture " + std::to_string(capture) +
                                " has no recorded turntable angle: none of its images arrived.");
    }
    return angles[static_cast<std::size_t>(capture)];
}

} // namespace Kor::Sorn
