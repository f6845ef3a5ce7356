#pragma once

#include <cstdint>

#include "Kor/Core/Camera.h"
#include "Kor/Core/RigidTransform.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/StructuredLight/CaptureBuffers.h"
#include "Kor/StructuredLight/ProcessCapture.h"

namespace Kor::StructuredLight {

class Capture;

// Gathers the meshes of several captures into one mesh, each either in a frame the caller knows
// or aligned to what has been gathered so far. A failed addition leaves the gathered mesh as it
// was. The captures are processed in working memory each hands on to the next.
class Scan {
public:
    struct Merge {
        double distance = 0.0;  // world units; closer vertices become one
    };

    struct Alignment {
        double voxelSize = 1.0;               // world units, for the global registration
        double featureRadiusFactor = 5.0;     // feature search radius / voxelSize
        std::int32_t featureMaximumNeighbours = 100;
        double distanceFactor = 1.5;          // largest pair distance / voxelSize, both steps
    };

    Scan();
    ~Scan();

    const Kor::Geometry::Mesh& Mesh() const { return _mesh; }
    void Clear();

    // Adds the capture's mesh in the given frame, without alignment.
    void AddCapture(Capture& left, Capture& right, const Kor::Camera& leftCamera, const Kor::Camera& rightCamera,
                    const Kor::RigidTransform& frame, const CaptureParameters& parameters, const Merge& merge);
    // Aligns the capture's mesh by global registration and ICP before adding it; a capture that
    // shares no surface with the gathered mesh is refused.
    void AddCapture(Capture& left, Capture& right, const Kor::Camera& leftCamera, const Kor::Camera& rightCamera,
                    const CaptureParameters& parameters, const Alignment& alignment, const Merge& merge);

private:
    Kor::Geometry::Mesh _mesh;
    CaptureBuffers _buffers;
};

} // namespace Kor::StructuredLight
