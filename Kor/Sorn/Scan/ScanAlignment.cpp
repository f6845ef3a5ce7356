#include "Kor/Sorn/Scan/Scan.h"

#include "Kor/Geometry/PointCloud.h"
#include "Kor/Sorn/Scan/ScanSchedule.h"
#include "Kor/Sorn/Scan/TurntableAlignment.h"

namespace Kor::Sorn {

std::vector<RigidTransform> Scan::AlignScans(const Progress& progress) const {
    std::vector<RigidTransform> result(static_cast<std::size_t>(_captureCount));
    if (!DoAlignment()) {
        if (_settings.turntable) {
            for (int capture = 0; capture < _captureCount; ++capture) {
                result[static_cast<std::size_t>(capture)] =
                    _turntable.ObjectToWorld(RecordedTurntableAngle(_angles, capture));
            }
        }
        return result;
    }
    progress("Aligning scans");
    std::vector<Geometry::PointCloud> clouds;
    std::vector<double> angles;
    clouds.reserve(result.size());
    angles.reserve(result.size());
    // A capture without an angle fails the alignment before any mesh is read.
    for (int capture = 0; capture < _captureCount; ++capture) {
        angles.push_back(RecordedTurntableAngle(_angles, capture));
    }
    for (int capture = 0; capture < _captureCount; ++capture) {
        clouds.push_back(LimitAlignmentPoints(Geometry::PointCloud(CaptureFilename(capture))));
    }
    return AlignTurntableCaptures(clouds, angles, _turntable, progress);
}

} // namespace Kor::Sorn
