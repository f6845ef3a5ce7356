#pragma once

#include <functional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "Kor/Atlas/PhotoQueue.h"
#include "Kor/Core/Camera.h"
#include "Kor/Geometry/AnyMesh.h"

namespace Kor::Atlas {

class RenderEngine;

// One texture for the mesh from the photos of its calibrated cameras (camera i took image file
// i): gives the mesh per-corner texture coordinates and returns the N x N BGRA atlas, first row
// at the top. The mesh keeps its own normals, also when this fails.
cv::Mat Create(Kor::Geometry::AnyMesh& mesh, const std::string& outputFolder, const std::vector<Kor::Camera>& cameras,
               const std::vector<std::string>& imageFiles, int maximumAtlasSize, int frequencyBands,
               const std::function<void(const std::string&)>& progress);
// The same, each image file opened by the opener: for photos that the caller reaches without
// looking their paths up again, whose files it holds open while they are read.
cv::Mat Create(Kor::Geometry::AnyMesh& mesh, const std::string& outputFolder, const std::vector<Kor::Camera>& cameras,
               const std::vector<std::string>& imageFiles, int maximumAtlasSize, int frequencyBands,
               const std::function<void(const std::string&)>& progress, const PhotoOpener& open);

// The photo rendering, blending, hole filling and read-back of Create, on an engine that holds
// the mesh and the layout.
cv::Mat CreateAtlasImage(RenderEngine& engine, const std::vector<Kor::Camera>& cameras,
                         const std::vector<std::string>& imageFiles, const std::string& outputFolder,
                         int frequencyBands, const std::function<void(const std::string&)>& progress);
cv::Mat CreateAtlasImage(RenderEngine& engine, const std::vector<Kor::Camera>& cameras,
                         const std::vector<std::string>& imageFiles, const std::string& outputFolder,
                         int frequencyBands, const std::function<void(const std::string&)>& progress,
                         const PhotoOpener& open);

// Averages every vertex normal with those of its one-ring, passes times.
void SmoothNormals(Kor::Geometry::AnyMesh& mesh, int passes);

} // namespace Kor::Atlas
