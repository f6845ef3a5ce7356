/*
 * Picks the writer, exporter or reader that suits a path and hands the mesh data on to it. The
 * overloads for point clouds, meshes and AnyMesh reduce their argument to plain arrays and end in
 * one of two dispatching overloads, one taking pointers and one taking vectors, which switch on
 * the format. Writing into an open folder bypasses that switch and goes straight to the PLY
 * writer. A list of meshes is gathered by an exporter, which needs its AddMesh calls before the
 * single Write. Reading compares the extension itself and fills a vector of AnyMesh.
 */
#include "Kor/Geometry/Asset/ReadWrite.h"

#include <cctype>
#include <limits>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FolderHandle.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/Assimp.h"
#include "Kor/Geometry/Asset/MeshArrays.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Geometry/Asset/PLYExporter.h"
#include "Kor/Geometry/Asset/XYZ.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Geometry/PointCloud.h"

namespace Kor::Geometry::Asset {
namespace {

// Narrows a count to the 32 bits passed to the assimp writer. The check must come before the cast:
// 4294967296 would otherwise turn into 0 and the elements would be lost without an error, while
// 4294967295 still passes.
std::uint32_t AssimpCount(std::uint64_t count) {
    if (count > std::numeric_limits<std::uint32_t>::max()) {
        KOR_THROW("The mesh has " + std::to_string(count) + " elements of one kind; assimp files hold at most " +
                  std::to_string(std::numeric_limits<std::uint32_t>::max()) + ".");
    }
    return static_cast<std::uint32_t>(count);
}

} // namespace

void Write(const std::string& path, std::uint64_t vertexCount, std::uint64_t triangleCount, std::uint64_t quadCount,
           const float* positions, const float* normals, const float* colors, const float* uvs,
           const std::uint32_t* triangles, const std::uint32_t* quads, const float* triangleNormals,
           const float* triangleUVs, const float* quadNormals, const float* quadUVs, const std::string& texture) {
    switch (FormatFromExtension(path)) {
    case Format::PLY:
        WritePLY(path, vertexCount, triangleCount, quadCount, positions, normals, colors, uvs, triangles, quads,
                 triangleNormals, triangleUVs, quadNormals, quadUVs, texture);
        return;
    case Format::XYZ:
        // Only positions and normals reach the XYZ writer; colors, texture coordinates and faces
        // are dropped without an error.
        WriteXYZ(path, vertexCount, positions, normals);
        return;
    default:
        // The counts are narrowed in this branch alone, so a mesh too large for assimp can still
        // be handed to the PLY or XYZ writer.
        WriteAssimp(path, AssimpCount(vertexCount), AssimpCount(triangleCount), AssimpCount(quadCount), texture,
                    positions, normals, colors, uvs, triangles, quads, triangleNormals, triangleUVs, quadNormals,
                    quadUVs);
    }
}

void Write(const std::string& path, const std::vector<Eigen::Vector3d>& positions,
           const std::vector<Eigen::Vector3d>& normals, const std::vector<Eigen::Vector3d>& colors,
           const std::vector<cv::Vec2f>& uvs, const std::vector<Eigen::Vector3i>& triangles,
           const std::vector<Eigen::Vector2d>& triangleUVs, const std::string& texture) {
    switch (FormatFromExtension(path)) {
    case Format::PLY:
        WritePLY(path, positions, normals, colors, uvs, triangles, triangleUVs, texture);
        return;
    case Format::XYZ:
        WriteXYZ(path, positions, normals);
        return;
    default:
        WriteAssimp(path, positions, normals, colors, uvs, triangles, triangleUVs, texture);
    }
}

void Write(const std::string& path, const PointCloud& cloud, bool normals, bool colors) {
    // A named empty vector lets both arms of the conditionals below be lvalues of one type, so the
    // cloud's arrays are passed by reference; a temporary in its place would force a copy of them.
    static const std::vector<Eigen::Vector3d> none;
    Write(path, cloud.points_, normals ? cloud.normals_ : none, colors ? cloud.colors_ : none, {}, {}, {}, {});
}

void Write(const std::string& path, const Mesh& mesh, bool normals, bool colors, bool faces, bool textures) {
    const MeshArrays arrays = SelectArrays(mesh, normals, colors, faces, textures);
    Write(path, arrays.positions, arrays.normals, arrays.colors, arrays.uvs, arrays.triangles, arrays.triangleUVs,
          arrays.texture);
}

void Write(const FileSystem::FolderHandle& folder, const std::string& name, const Mesh& mesh, bool normals, bool colors,
           bool faces, bool textures) {
    // The format is judged from the name alone and before the arrays are selected, so a refused
    // name costs no work on the mesh.
    if (FormatFromExtension(name) != Format::PLY) {
        KOR_THROW("Cannot write " + folder.PathOf(name) + ": only PLY files are written into a folder held open.");
    }
    const MeshArrays arrays = SelectArrays(mesh, normals, colors, faces, textures);
    WritePLY(folder, name, arrays.positions, arrays.normals, arrays.colors, arrays.uvs, arrays.triangles,
             arrays.triangleUVs, arrays.texture);
}

void Write(const std::string& path, const AnyMesh& mesh, bool normals, bool colors, bool faces, bool textures) {
    // Arrays whose length does not fit the mesh count as absent, so that no writer reads past them.
    auto vertexData = [](bool wanted, bool fits, const auto& values) -> const float* {
        // The first element is touched only when both conditions hold, so a Has check passed as
        // fits must be false for an empty array.
        return wanted && fits ? values[0].data() : nullptr;
    };
    // Without faces both counts are zero and the index pointers below become null, which leaves
    // the vertices to be written as points.
    const std::uint64_t triangleCount = faces ? mesh.triangles.size() : 0;
    const std::uint64_t quadCount = faces ? mesh.quads.size() : 0;
    const float* faceNormals = vertexData(faces && normals, mesh.HasFaceNormals(), mesh.faceNormals);
    const float* faceUVs = vertexData(faces && textures, mesh.HasFaceUVs(), mesh.faceUVs);
    // Face normals and face UVs each lie in one array with the triangles first, so the quads' part
    // begins behind them. A triangle takes 3 floats of normal and 6 of UVs, two for each corner:
    // with 10 triangles the quads start at float 30 and float 60. A null base must stay null
    // rather than be offset, as null means absent.
    Write(path, mesh.positions.size(), triangleCount, quadCount,
          mesh.positions.empty() ? nullptr : mesh.positions[0].data(), vertexData(normals, mesh.HasNormals(), mesh.normals),
          vertexData(colors, mesh.HasColors(), mesh.colors), vertexData(textures, mesh.HasUVs(), mesh.uvs),
          triangleCount > 0 ? mesh.triangles[0].data() : nullptr, quadCount > 0 ? mesh.quads[0].data() : nullptr,
          faceNormals, faceUVs, faceNormals ? faceNormals + 3 * triangleCount : nullptr,
          faceUVs ? faceUVs + 6 * triangleCount : nullptr, textures ? mesh.texture : std::string());
}

std::unique_ptr<Exporter> CreateExporter(const std::string& path, bool normals, bool colors, bool faces,
                                         bool textures) {
    switch (FormatFromExtension(path)) {
    case Format::PLY:
        return std::make_unique<PLYExporter>(normals, colors, faces, textures);
    case Format::XYZ:
        // Of the four flags only normals matters here, since the format has no place for the
        // others.
        return std::make_unique<XYZExporter>(normals);
    default:
        return std::make_unique<AssimpExporter>(normals, colors, faces, textures);
    }
}

void Write(const std::string& path, const std::vector<Mesh>& meshes, bool normals, bool colors, bool faces,
           bool textures) {
    // An empty list does not take this shortcut: it goes to the exporter, whose Write then runs
    // with no mesh added.
    if (meshes.size() == 1) {
        Write(path, meshes.front(), normals, colors, faces, textures);
        return;
    }
    const auto exporter = CreateExporter(path, normals, colors, faces, textures);
    for (const Mesh& mesh : meshes) {
        exporter->AddMesh(mesh);
    }
    exporter->Write(path);
}

void Read(const std::string& path, std::vector<AnyMesh>& meshes) {
    // Clearing first means that a failed read does not leave meshes of an earlier call behind.
    meshes.clear();
    const auto dot = path.rfind('.');
    std::string extension = dot == std::string::npos ? std::string() : path.substr(dot);
    for (char& character : extension) {
        // Lower case makes "Scan.XYZ" match as well. The cast to unsigned char is needed because
        // tolower is undefined for negative values, which a plain char can hold for non-ASCII
        // bytes.
        character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
    }
    if (extension == ".xyz") {
        // An XYZ file gives exactly one mesh, even when no point line was found and its positions
        // are empty.
        AnyMesh mesh;
        ReadXYZ(path, mesh.positions, mesh.normals);
        meshes.push_back(std::move(mesh));
        return;
    }
    ReadAssimp(path, meshes);
}

} // namespace Kor::Geometry::Asset
