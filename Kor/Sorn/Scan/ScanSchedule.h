#pragma once

#include <vector>

namespace Kor::Sorn {

// The turntable positions of a scan: capture i is taken at startAngle + i * stepAngle degrees.
struct TurntableSchedule {
    int captureCount = 1;
    double startAngle = 0;
    double stepAngle = 0;
};

// Spreads the requested number of captures over the sweep (degrees), at least 5 degrees apart
// and never more than 72 of them: a full turn without repeating its first position, any other
// sweep symmetric about the offset angle. Anything the table cannot do gives one capture at the
// offset.
TurntableSchedule PlanTurntable(int sweep, int scans, double offsetAngle);

// The turntable angle recorded with the images of a capture. A capture none of whose images
// arrived has none: std::out_of_range.
double RecordedTurntableAngle(const std::vector<double>& angles, int capture);

} // namespace Kor::Sorn
