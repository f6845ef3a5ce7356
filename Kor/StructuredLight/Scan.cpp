/*
 * Grows one mesh from successive capture pairs. Each addition turns its pair into a mesh in the
 * shared working buffers; the first mesh is taken as it is, and later ones are merged into it.
 * Without a known frame, a later mesh is first registered against the gathered one, coarsely and
 * then by ICP.
 */
#include "Kor/StructuredLight/Scan.h"

#include <open3d/pipelines/registration/Registration.h>

#include "Kor/Core/Exception.h"
#include "Kor/Geometry/ICP.h"
#include "Kor/Geometry/Open3DHelpers.h"
#include "Kor/Geometry/PointCloud.h"
#include "Kor/Geometry/Registration.h"
#include "Kor/StructuredLight/Capture.h"

namespace Kor::StructuredLight {

namespace {

void Silently(const std::string&) {}

// Lends a mesh's vertices and normals to a point cloud and takes them back when it goes, also
// when registration throws.
class BorrowedCloud {
public:
    explicit BorrowedCloud(Kor::Geometry::Mesh& mesh) : _mesh(mesh) {
        _cloud.points_ = std::move(mesh.vertices_);
        _cloud.normals_ = std::move(mesh.vertex_normals_);
    }
    // Until this runs the mesh has triangles but no vertices, so nothing may use it while it is
    // lent out.
    ~BorrowedCloud() {
        _mesh.vertices_ = std::move(_cloud.points_);
        _mesh.vertex_normals_ = std::move(_cloud.normals_);
    }
    BorrowedCloud(const BorrowedCloud&) = delete;
    BorrowedCloud& operator=(const BorrowedCloud&) = delete;

    const Kor::Geometry::PointCloud& Cloud() const { return _cloud; }

private:
    Kor::Geometry::Mesh& _mesh;
    Kor::Geometry::PointCloud _cloud;
};

// The transform that carries the new capture onto the gathered mesh.
Kor::RigidTransform Align(Kor::Geometry::Mesh& capture, Kor::Geometry::Mesh& gathered,
                          const Scan::Alignment& alignment) {
    namespace Registration = Kor::Geometry::Registration;
    const BorrowedCloud source(capture);
    const BorrowedCloud target(gathered);
    const double voxel = alignment.voxelSize;
    // Both steps share this limit: with the defaults, 1.5 times a voxel of 1.0 gives 1.5 world
    // units.
    const double maximumDistance = alignment.distanceFactor * voxel;
    const auto global =
        Registration::FastGlobal(source.Cloud(), target.Cloud(), voxel, alignment.featureRadiusFactor * voxel,
                                 alignment.featureMaximumNeighbours, maximumDistance);
    // ICP refines from the global result, since it pairs only points already within
    // maximumDistance.
    const Registration::ICPResult fine =
        Registration::ICP(source.Cloud(), target.Cloud(), Geometry::Open3DHelpers::FromMatrix(global.transformation_),
                          Registration::ICPMatch{maximumDistance, 60.0}, Registration::ICPTermination{10, 1e-6, 1e-6});
    // ICP that found no pair never saw the gathered mesh; its transform is only the guess.
    if (fine.matchedPoints == 0) {
        KOR_THROW("Cannot add capture to the scan.  No point of the capture lies near the scanned surface.");
    }
    return fine.transform;
}

} // namespace

Scan::Scan() = default;
Scan::~Scan() = default;

// Leaves the working buffers alone; the next capture becomes the first again.
void Scan::Clear() { _mesh.Clear(); }

void Scan::AddCapture(Capture& left, Capture& right, const Kor::Camera& leftCamera, const Kor::Camera& rightCamera,
                      const Kor::RigidTransform& frame, const CaptureParameters& parameters, const Merge& merge) {
    Kor::Geometry::Mesh capture =
        ProcessCapture(left, right, leftCamera, rightCamera, frame, parameters, Silently, _buffers);
    if (_mesh.vertices_.empty()) {
        _mesh = std::move(capture);
        return;
    }
    // Assigned only after the merge has returned, so an exception before that leaves the gathered
    // mesh in place.
    _mesh = Kor::Geometry::Merge(_mesh, capture, merge.distance);
}

void Scan::AddCapture(Capture& left, Capture& right, const Kor::Camera& leftCamera, const Kor::Camera& rightCamera,
                      const CaptureParameters& parameters, const Alignment& alignment, const Merge& merge) {
    Kor::Geometry::Mesh capture =
        ProcessCapture(left, right, leftCamera, rightCamera, Kor::RigidTransform(), parameters, Silently, _buffers);
    // With nothing to align to, the first capture was processed in the identity frame and its
    // coordinates become those of the scan; alignment and merge go unread.
    if (_mesh.vertices_.empty()) {
        _mesh = std::move(capture);
        return;
    }
    // Align has given both meshes their vertices back by the time it returns, so the transform
    // moves the full capture and the merge below sees both whole.
    capture.Transform(Align(capture, _mesh, alignment), 1.0);
    _mesh = Kor::Geometry::Merge(_mesh, capture, merge.distance);
}

} // namespace Kor::StructuredLight
