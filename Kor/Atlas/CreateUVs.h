#pragma once

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core/matx.hpp>

#include "Kor/Geometry/AnyMesh.h"

namespace Kor::Atlas {

class RenderEngine;

// Gives every triangle the layout view that sees it best (smoothed over its neighbours) and
// writes its corners' texture coordinates in that view's port into the mesh's face UVs. The
// engine must hold this mesh and the layout, on the calling thread.
void CreateUVs(Kor::Geometry::AnyMesh& mesh, RenderEngine& engine,
               const std::function<void(const std::string&)>& progress);

// One unit normal per triangle from its vertex normals; zero where they cancel.
std::vector<cv::Vec3f> TriangleNormals(const Kor::Geometry::AnyMesh& mesh);

// Triangles without a valid view (>= viewCount) take the middle view of their neighbours that
// face at least minCosine alike, one ring per iteration; unresolved is set to the number left
// without a view.
std::vector<unsigned int> DilateBestViews(int& unresolved, const std::vector<unsigned int>& bestViews,
                                          const std::vector<cv::Vec3f>& triangleNormals,
                                          const std::vector<std::vector<unsigned int>>& adjacency, int iterations,
                                          unsigned int viewCount, float minCosine);

} // namespace Kor::Atlas
