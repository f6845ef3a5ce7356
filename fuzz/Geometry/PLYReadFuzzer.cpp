// Feeds arbitrary bytes to the three PLY readers. A file that reads must write and read back to
// the same bytes, and no face may point past the vertices.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "fuzz/Geometry/FuzzFile.h"

using namespace Kor::Geometry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = InputFile("kor-ply-fuzz", "input.ply", data, size);
    try {
        std::vector<Eigen::Vector3d> positions, normals, colors;
        Asset::ReadPLY(path, positions, normals, colors);
    } catch (const std::exception&) {
    }
    try {
        std::vector<Eigen::Vector3d> positions, normals, colors;
        std::vector<cv::Vec2f> uvs;
        std::vector<Eigen::Vector3i> triangles;
        std::vector<Eigen::Vector2d> triangleUVs;
        std::string texture;
        Asset::ReadPLY(path, positions, normals, colors, uvs, triangles, triangleUVs, texture);
        for (const auto& triangle : triangles) {
            if (triangle.minCoeff() < 0 || static_cast<std::size_t>(triangle.maxCoeff()) >= positions.size()) {
                std::fprintf(stderr, "A triangle points past the vertices.\n");
                std::abort();
            }
        }
    } catch (const std::exception&) {
    }
    AnyMesh mesh;
    try {
        Asset::ReadPLY(path, mesh, false);
    } catch (const std::exception&) {
        return 0;
    }
    const std::string first = path + ".1.ply";
    const std::string second = path + ".2.ply";
    try {
        Asset::WritePLY(first, mesh);
    } catch (const std::exception&) {
        return 0;  // e.g. a texture comment that holds a carriage return
    }
    AnyMesh again;
    Asset::ReadPLY(first, again, false);
    Asset::WritePLY(second, again);
    if (FileBytes(first) != FileBytes(second)) {
        std::fprintf(stderr, "A PLY file did not read back as written.\n");
        std::abort();
    }
    return 0;
}
