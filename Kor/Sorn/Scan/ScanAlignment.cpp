/*
 * Works out where each capture lies in the scan's common frame. Without alignment, a turntable
 * scan takes the turntable's placement at each recorded angle, and other scans keep
 * default-constructed transforms. With alignment, the capture meshes are read back from disk as
 * point clouds and passed on with their angles, so the meshes must have been written and the
 * angles recorded beforehand.
 */
#include "Kor/Sorn/Scan/Scan.h"

#include <utility>
#include <vector>

#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Geometry/PointCloud.h"
#include "Kor/Sorn/Scan/ScanFolders.h"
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
    // Each mesh is read from its capture's folder held since the set-up, never through a link.
    for (int capture = 0; capture < _captureCount; ++capture) {
        const std::string name = CaptureName(capture);
        Geometry::PointCloud cloud;
        std::vector<cv::Vec2f> uvs;
        std::vector<Eigen::Vector3i> triangles;
        std::vector<Eigen::Vector2d> triangleUVs;
        std::string texture;
        Geometry::Asset::ReadPLY(_folders->Capture(name), name + ".ply", cloud.points_, cloud.normals_, cloud.colors_,
                                 uvs, triangles, triangleUVs, texture);
        // Only the cloud is kept; the texture coordinates, triangles and texture name are there to
        // receive what ReadPLY reads. Clouds are added in capture order, so clouds[i] and
        // angles[i] describe the same capture.
        clouds.push_back(LimitAlignmentPoints(std::move(cloud)));
    }
    return AlignTurntableCaptures(clouds, angles, _turntable, progress);
}

} // namespace Kor::Sorn
