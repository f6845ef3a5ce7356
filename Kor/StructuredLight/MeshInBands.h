#pragma once

#include "Kor/Geometry/Mesh.h"

namespace Kor::StructuredLight {

// The last steps of a grid mesh, in bands on all cores, with the very results of the mesh's own
// one-pass RemoveUnreferencedVertices and ComputeVertexNormals(true). For a mesh with positions
// and triangles only.
void RemoveUnreferencedVerticesInBands(Kor::Geometry::Mesh& mesh);
void ComputeVertexNormalsInBands(Kor::Geometry::Mesh& mesh);

} // namespace Kor::StructuredLight
