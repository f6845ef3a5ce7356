#pragma once

#include <opencv2/core/mat.hpp>

namespace Kor {
struct Camera;
namespace Geometry {
class Mesh;
}
} // namespace Kor

namespace Kor::Measure {

// What the camera sees of the mesh, as one float per pixel (row 0 at the top): the camera-frame
// z of the nearest surface at the pixel's centre, or 0 where there is none. Lens distortion is
// ignored. Only the side of a triangle from which its corners run counter-clockwise is drawn,
// the outside of a closed mesh, so both renderers show its near side. The CPU renderer drops
// a triangle with a corner behind the camera; the GL renderer clips at 100 and 1000 along the
// viewing axis. Throws when a triangle names a vertex the mesh does not have, or when the
// camera has no pixels.
cv::Mat DepthMap(const Camera& camera, const Geometry::Mesh& mesh, bool useGL);

} // namespace Kor::Measure
