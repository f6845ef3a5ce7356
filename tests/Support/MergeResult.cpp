/*
 * Builds a merge directory by hand: for each step from 0 to lastStep a unit square goes out as a
 * PLY file and its counts into the Merge object, whose settings are saved once, after the loop has
 * filled in all the steps.
 */
#include "Support/MergeResult.h"

#include <filesystem>

#include <opencv2/imgcodecs.hpp>

#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"

namespace Kor::Testing {

void WriteMergeResult(const std::string& directory, const std::vector<Sorn::Merge::Scan>& scans,
                      std::int32_t lastStep) {
    std::filesystem::create_directories(directory);
    Sorn::Merge merge(directory);
    merge.scans = scans;
    merge.lastStep = lastStep;
    for (std::int32_t step = 0; step <= lastStep; ++step) {
        Geometry::AnyMesh mesh;
        mesh.positions = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
        mesh.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
        if (step == Sorn::Merge::simplified) {
            mesh.quads = {{0, 1, 2, 3}};
        } else {
            mesh.triangles = {{0, 1, 2}, {2, 3, 0}};
        }
        if (step == Sorn::Merge::textured) {
            // One pair for each triangle corner, not for each position: six for two triangles, in
            // the order 0 1 2, 2 3 0. Each pair equals the x and y of its corner, so positions 0
            // and 2 have theirs twice.
            mesh.faceUVs = {{0, 0}, {1, 0}, {1, 1}, {1, 1}, {0, 1}, {0, 0}};
            cv::imwrite(merge.TextureFilename(), cv::Mat(4, 4, CV_8UC3, cv::Scalar(10, 20, 30)));
            mesh.texture = merge.TextureFilename();
        }
        Geometry::Asset::WritePLY(merge.MeshFilename(step), mesh);
        auto& description = merge.meshes[step];
        description.name = Sorn::MeshName(step);
        description.triangles = static_cast<std::uint32_t>(mesh.triangles.size());
        description.quads = static_cast<std::uint32_t>(mesh.quads.size());
        description.positions = static_cast<std::uint32_t>(mesh.positions.size());
    }
    merge.SaveSettings();
}

} // namespace Kor::Testing
