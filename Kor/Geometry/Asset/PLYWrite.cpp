/*
 * Writes meshes as binary little-endian PLY files, with coordinates as float32, colors as bytes
 * and indices as 32-bit integers. The WritePLY overloads reduce their input to an Arrays view and
 * a Target, and WriteArrays then checks them, writes header, vertices, triangles and quads in that
 * order, and commits. The attribute masks it derives steer the header and the records alike, so a
 * change to the layout has to be made in WriteHeader, in the code that fills the records and in
 * PlySize together. The view owns nothing, so the caller's arrays must last for the whole call.
 */
#include <cmath>
#include <cstring>
#include <memory>

#include "Kor/Core/Exception.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/FileWriter.h"
#include "Kor/Geometry/Asset/IndexCheck.h"
#include "Kor/Geometry/Asset/PLY.h"

namespace Kor::Geometry::Asset {
namespace {

enum VertexProperty : int { vertexPositions = 1, vertexNormals = 2, vertexColors = 4, vertexUVs = 8 };
// The two attribute bits are set only together with facesPresent, which alone decides whether a
// face element is declared.
enum FaceProperty : int { faceNormals = 2, faceUVs = 8, facesPresent = 16 };

// The properties must be declared in the order in which WriteArrays and WriteFaces fill their
// records, because a reader derives the field offsets from it.
void WriteHeader(std::string& out, std::uint64_t vertexCount, std::uint64_t triangleCount, std::uint64_t quadCount,
                 const std::string& texture, int vertexMask, int faceMask) {
    out += "ply\nformat binary_little_endian 1.0\n";
    if (!texture.empty()) {
        out += "comment TextureFile " + texture + "\n";
    }
    // The vertex element and its positions are declared even for 0 vertices, when the mask is 0.
    out += "element vertex " + std::to_string(vertexCount) + "\n";
    out += "property float x\nproperty float y\nproperty float z\n";
    if (vertexMask & vertexNormals) {
        out += "property float nx\nproperty float ny\nproperty float nz\n";
    }
    if (vertexMask & vertexColors) {
        out += "property uint8 red\nproperty uint8 green\nproperty uint8 blue\n";
    }
    if (vertexMask & vertexUVs) {
        out += "property float s\nproperty float t\n";
    }
    if (faceMask & facesPresent) {
        // Both kinds share one element; a reader tells them apart by the count byte at the front
        // of each index list.
        out += "element face " + std::to_string(triangleCount + quadCount) + "\n";
        out += "property list uint8 int vertex_indices\n";
        if (faceMask & faceNormals) {
            out += "property float nx\nproperty float ny\nproperty float nz\n";
        }
        if (faceMask & faceUVs) {
            out += "property list uint8 float texcoord\n";
        }
    }
    out += "end_header\n";
}

// round(c * 255) with halves away from zero, clamped to a byte; NaN gives 0.
std::uint8_t ColorByte(double component) {
    // For example, 0.5 gives 127.5 and is rounded to 128.
    const double scaled = std::round(component * 255.0);
    // Written as a negated comparison because every comparison with NaN is false, so NaN ends here
    // along with zero and negative values.
    if (!(scaled > 0.0)) {
        return 0;
    }
    // The upper bound is tested before the cast, since converting a double outside the range of
    // the byte is undefined.
    return scaled >= 255.0 ? 255 : static_cast<std::uint8_t>(scaled);
}

// Appends values as float32 to a record.
template <typename Real>
char* PutFloats(char* record, const Real* values, std::size_t count) {
    // The caller must have 4 * count bytes free at record. The bytes are copied in the machine's
    // order, which has to be little-endian to agree with the header. The returned end lets the
    // next field be appended directly.
    for (std::size_t i = 0; i < count; ++i) {
        const float value = static_cast<float>(values[i]);
        std::memcpy(record, &value, sizeof value);
        record += sizeof value;
    }
    return record;
}

// The arrays of one file, in float (AnyMesh, raw arrays) or double (Mesh) precision.
template <typename Real>
struct Arrays {
    // Some callers fill this struct by position in a braced list, so a member that is moved or
    // inserted changes what their values mean.
    std::uint64_t vertexCount = 0;
    std::uint64_t triangleCount = 0;
    std::uint64_t quadCount = 0;
    const Real* positions = nullptr;
    // Null marks an attribute as absent, here and in the optional arrays below.
    const Real* normals = nullptr;
    const Real* colors = nullptr;
    const float* uvs = nullptr;
    const std::uint32_t* triangles = nullptr;
    const std::uint32_t* quads = nullptr;
    const Real* triangleNormals = nullptr;
    // Six values for each triangle, a pair for each corner; quadUVs holds eight for each quad.
    const Real* triangleUVs = nullptr;
    const Real* quadNormals = nullptr;
    const Real* quadUVs = nullptr;
};

template <typename Real>
void WriteFaces(FileWriter& file, std::uint64_t count, const std::uint32_t* indices, const Real* normals,
                const Real* uvs, std::uint8_t corners, int faceMask) {
    // The longest record is a quad with normals and texture coordinates: 1 + 16 + 12 + 1 + 32 = 62
    // bytes.
    char record[64];
    for (std::uint64_t face = 0; face < count; ++face) {
        char* end = record;
        *end++ = static_cast<char>(corners);
        std::memcpy(end, indices + face * corners, corners * sizeof(std::uint32_t));
        end += corners * sizeof(std::uint32_t);
        // The mask is tested rather than the pointer, so that each record matches the header.
        // WriteArrays has already made sure that the pointer is set if there are faces of this
        // kind.
        if (faceMask & faceNormals) {
            end = PutFloats(end, normals + face * 3, 3);
        }
        // The list starts with its own count byte, which counts floats and not corners: 6 for a
        // triangle and 8 for a quad.
        if (faceMask & faceUVs) {
            *end++ = static_cast<char>(2 * corners);
            end = PutFloats(end, uvs + face * 2 * corners, 2 * corners);
        }
        file.Write(record, static_cast<std::size_t>(end - record));
    }
}

// Where a file is written: at a path, or by its name in a folder held open.
struct Target {
    // Filled in both cases, since the texture path is made relative to it even when the file is
    // created through the folder.
    std::string path;
    // Borrowed, so the folder must outlive the target; null selects writing at the path.
    const FileSystem::FolderHandle* folder = nullptr;
    std::string name;
};

Target AtPath(const std::string& path) {
    return {path, nullptr, {}};
}

std::unique_ptr<FileWriter> WriterOf(const Target& target) {
    if (target.folder != nullptr) {
        return std::make_unique<FileWriter>(*target.folder, target.name);
    }
    return std::make_unique<FileWriter>(target.path);
}

// Writes the whole file for either precision. The flush at the end is on unless the caller turns
// it off.
template <typename Real>
void WriteArrays(const Target& target, const Arrays<Real>& arrays, const std::string& texture,
                 bool flushToDisk = true) {
    const std::string& path = target.path;
    const bool hasFaces = arrays.triangleCount + arrays.quadCount > 0;
    int vertexMask = 0;
    if (arrays.vertexCount > 0) {
        // Without vertices the mask stays 0, whatever pointers are given, and no vertex data is
        // written.
        vertexMask = vertexPositions | (arrays.normals ? vertexNormals : 0) | (arrays.colors ? vertexColors : 0) |
                     (arrays.uvs ? vertexUVs : 0);
    }
    int faceMask = 0;
    if (hasFaces) {
        // One kind of face having the attribute is enough to declare it, as both kinds share the
        // declaration; the checks below then demand it of the other kind if that is present.
        faceMask = facesPresent | (arrays.triangleNormals || arrays.quadNormals ? faceNormals : 0) |
                   (arrays.triangleUVs || arrays.quadUVs ? faceUVs : 0);
    }
    // Declared face attributes must exist for every face kind that is present.
    if ((faceMask & faceNormals) && ((arrays.triangleCount > 0 && !arrays.triangleNormals) ||
                                     (arrays.quadCount > 0 && !arrays.quadNormals))) {
        KOR_THROW("Face normals must be given for the triangles and the quads alike.");
    }
    if ((faceMask & faceUVs) &&
        ((arrays.triangleCount > 0 && !arrays.triangleUVs) || (arrays.quadCount > 0 && !arrays.quadUVs))) {
        KOR_THROW("Face texture coordinates must be given for the triangles and the quads alike.");
    }
    // The texture is checked before the writer is created, so a path that is refused leaves the
    // target alone.
    const std::string relativeTexture = RelativeTexturePath(texture, path);
    CheckTexturePath(relativeTexture);

    std::string header;
    WriteHeader(header, arrays.vertexCount, arrays.triangleCount, arrays.quadCount, relativeTexture, vertexMask,
                faceMask);
    const auto writer = WriterOf(target);
    FileWriter& file = *writer;
    file.Write(header);
    // With float positions and nothing else, the array in memory is already laid out like the
    // records and goes out in one piece. Double input has to be narrowed and takes the loop below.
    if (vertexMask == vertexPositions && sizeof(Real) == sizeof(float)) {
        file.Write(arrays.positions, arrays.vertexCount * 3 * sizeof(float));
    } else if (vertexMask != 0) {
        // The longest record is 12 + 12 + 3 + 8 = 35 bytes, with normals, colors and texture
        // coordinates.
        char record[48];
        for (std::uint64_t vertex = 0; vertex < arrays.vertexCount; ++vertex) {
            // The fields follow in the order of the header: position, normal, color, texture
            // coordinates.
            char* end = PutFloats(record, arrays.positions + vertex * 3, 3);
            if (arrays.normals) {
                end = PutFloats(end, arrays.normals + vertex * 3, 3);
            }
            if (arrays.colors) {
                for (int channel = 0; channel < 3; ++channel) {
                    *end++ = static_cast<char>(ColorByte(static_cast<double>(arrays.colors[vertex * 3 + channel])));
                }
            }
            if (arrays.uvs) {
                end = PutFloats(end, arrays.uvs + vertex * 2, 2);
            }
            file.Write(record, static_cast<std::size_t>(end - record));
        }
    }
    // A kind with a count of 0 writes nothing, so its pointers may be null.
    WriteFaces(file, arrays.triangleCount, arrays.triangles, arrays.triangleNormals, arrays.triangleUVs, 3, faceMask);
    WriteFaces(file, arrays.quadCount, arrays.quads, arrays.quadNormals, arrays.quadUVs, 4, faceMask);
    // Comes last, once the header and all the records it announces have been written.
    file.Commit(flushToDisk);
}

} // namespace

void WritePLY(const std::string& path, std::uint64_t vertexCount, std::uint64_t triangleCount,
              std::uint64_t quadCount, const float* positions, const float* normals, const float* colors,
              const float* uvs, const std::uint32_t* triangles, const std::uint32_t* quads,
              const float* triangleNormals, const float* triangleUVs, const float* quadNormals,
              const float* quadUVs, const std::string& texture) {
    // A null array is accepted only together with a count of 0. The optional attributes may be
    // null in any case.
    KOR_ASSERT((triangleCount == 0) || triangles);
    KOR_ASSERT((quadCount == 0) || quads);
    KOR_ASSERT((vertexCount == 0) || positions);
    const Arrays<float> arrays{vertexCount, triangleCount, quadCount, positions, normals, colors, uvs,
                               triangles, quads, triangleNormals, triangleUVs, quadNormals, quadUVs};
    WriteArrays(AtPath(path), arrays, texture);
}

void WritePLY(const std::string& path, const AnyMesh& mesh) {
    WritePLY(path, mesh, true);
}

namespace {

void WriteAnyMesh(const Target& target, const AnyMesh& mesh, bool flushToDisk) {
    // Arrays whose length does not fit the mesh are left out rather than read past their end.
    const bool faceNormalsFit = mesh.HasFaceNormals();
    const bool faceUVsFit = mesh.HasFaceUVs();
    const float* faceNormalData = faceNormalsFit ? mesh.faceNormals[0].data() : nullptr;
    const float* faceUVData = faceUVsFit ? mesh.faceUVs[0].data() : nullptr;
    const std::size_t triangleCount = mesh.triangles.size();
    // Face attributes are stored with the triangles first, so those of the quads start 3 normal
    // values and 6 texture values later for each triangle: at 6 and 12 for 2 triangles. Without
    // quads these pointers stand at the end of the arrays and are not read, as the quad count is
    // 0.
    const Arrays<float> arrays{mesh.positions.size(),
                               triangleCount,
                               mesh.quads.size(),
                               mesh.positions.empty() ? nullptr : mesh.positions[0].data(),
                               mesh.HasNormals() ? mesh.normals[0].data() : nullptr,
                               mesh.HasColors() ? mesh.colors[0].data() : nullptr,
                               mesh.HasUVs() ? mesh.uvs[0].data() : nullptr,
                               mesh.triangles.empty() ? nullptr : mesh.triangles[0].data(),
                               mesh.quads.empty() ? nullptr : mesh.quads[0].data(),
                               faceNormalData,
                               faceUVData,
                               faceNormalsFit ? faceNormalData + 3 * triangleCount : nullptr,
                               faceUVsFit ? faceUVData + 6 * triangleCount : nullptr};
    WriteArrays(target, arrays, mesh.texture, flushToDisk);
}

} // namespace

void WritePLY(const std::string& path, const AnyMesh& mesh, bool flushToDisk) {
    WriteAnyMesh(AtPath(path), mesh, flushToDisk);
}

void WritePLY(const FileSystem::FolderHandle& folder, const std::string& name, const AnyMesh& mesh, bool flushToDisk) {
    // The target points to the caller's folder, which lasts as long as this call.
    WriteAnyMesh({folder.PathOf(name), &folder, name}, mesh, flushToDisk);
}

namespace {

// Handles double-precision arrays without quads or face normals. Normals and colors of the wrong
// length fail an assertion, whereas texture coordinates of the wrong length are left out.
void WriteMeshArrays(const Target& target, const std::vector<Eigen::Vector3d>& positions,
                     const std::vector<Eigen::Vector3d>& normals, const std::vector<Eigen::Vector3d>& colors,
                     const std::vector<cv::Vec2f>& uvs, const std::vector<Eigen::Vector3i>& triangles,
                     const std::vector<Eigen::Vector2d>& triangleUVs, const std::string& texture) {
    // Checked before the target is touched, so that a refused call keeps the old file.
    KOR_ASSERT(normals.empty() || normals.size() == positions.size());
    KOR_ASSERT(colors.empty() || colors.size() == positions.size());
    Arrays<double> arrays;
    arrays.vertexCount = positions.size();
    arrays.triangleCount = triangles.size();
    arrays.positions = positions.empty() ? nullptr : positions[0].data();
    arrays.normals = normals.empty() ? nullptr : normals[0].data();
    arrays.colors = colors.empty() ? nullptr : colors[0].data();
    arrays.uvs = !uvs.empty() && uvs.size() == positions.size() ? uvs[0].val : nullptr;
    // Each Vector3i is read as three packed 32-bit values, the layout WriteFaces copies from.
    arrays.triangles = triangles.empty() ? nullptr : reinterpret_cast<const std::uint32_t*>(triangles[0].data());
    // Corner coordinates need three entries for each triangle, so 2 triangles require exactly 6;
    // with another number the file gets none.
    if (!triangles.empty() && triangleUVs.size() == 3 * triangles.size()) {
        arrays.triangleUVs = triangleUVs[0].data();
    }
    WriteArrays(target, arrays, texture);
}

} // namespace

void WritePLY(const std::string& path, const std::vector<Eigen::Vector3d>& positions,
              const std::vector<Eigen::Vector3d>& normals, const std::vector<Eigen::Vector3d>& colors,
              const std::vector<cv::Vec2f>& uvs, const std::vector<Eigen::Vector3i>& triangles,
              const std::vector<Eigen::Vector2d>& triangleUVs, const std::string& texture) {
    WriteMeshArrays(AtPath(path), positions, normals, colors, uvs, triangles, triangleUVs, texture);
}

void WritePLY(const FileSystem::FolderHandle& folder, const std::string& name,
              const std::vector<Eigen::Vector3d>& positions, const std::vector<Eigen::Vector3d>& normals,
              const std::vector<Eigen::Vector3d>& colors, const std::vector<cv::Vec2f>& uvs,
              const std::vector<Eigen::Vector3i>& triangles, const std::vector<Eigen::Vector2d>& triangleUVs,
              const std::string& texture) {
    WriteMeshArrays({folder.PathOf(name), &folder, name}, positions, normals, colors, uvs, triangles, triangleUVs,
                    texture);
}

// Gives the bytes of the vertex and face records, without the header. Each flag counts as 0 or 1:
// 100 vertices with normals take 100 * 24 = 2400 bytes, and 10 triangles with texture coordinates
// 10 * 38 = 380. The numbers must follow the records WriteArrays produces.
std::uint64_t PlySize(std::uint64_t vertexCount, std::uint64_t triangleCount, std::uint64_t quadCount, bool normals,
                      bool colors, bool uvs, bool faceNormals, bool faceUVs) {
    return vertexCount * (12 + 12 * normals + 3 * colors + 8 * uvs) +
           triangleCount * (13 + 12 * faceNormals + 25 * faceUVs) + quadCount * (17 + 12 * faceNormals + 33 * faceUVs);
}

} // namespace Kor::Geometry::Asset
