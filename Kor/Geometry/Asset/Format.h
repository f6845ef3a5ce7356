#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "Kor/Core/FileSystem.h"

namespace Kor::Geometry {
class Mesh;
}

namespace Kor::Geometry::Asset {

// The mesh file formats the system exports. The values are the positions in the format table
// and the export format numbers of the client protocol.
enum class Format : std::int32_t { PLY = 0, DAE = 1, FBX = 2, GLB = 3, OBJ = 4, STL = 5, XYZ = 6 };

enum class Face : std::int32_t { NoFace = 0, Point = 1, Line = 2, Triangle = 3, Quad = 4 };

enum class Texture : std::int32_t { None = 0, Single = 1, Multiple = 2 };

// What one format can hold, as the clients are told.
struct Descriptor {
    Descriptor(Format format, std::string extension, std::string description, std::vector<Face> faces, bool normals,
               bool colors, Texture texture)
        : format(format), extension(std::move(extension)), description(std::move(description)),
          faces(std::move(faces)), normals(normals), colors(colors), texture(texture) {}

    bool Points() const { return Holds(Face::Point); }
    bool Lines() const { return Holds(Face::Line); }
    bool Triangles() const { return Holds(Face::Triangle); }
    bool Quads() const { return Holds(Face::Quad); }

    Format format;
    std::string extension;  // lower case, with the leading dot
    std::string description;
    std::vector<Face> faces;
    bool normals;
    bool colors;
    Texture texture;

private:
    bool Holds(Face face) const { return std::find(faces.begin(), faces.end(), face) != faces.end(); }
};

// The seven formats in Format order.
const std::vector<Descriptor>& FormatDescriptors();
// Throws std::out_of_range for a value outside the table.
const Descriptor& FormatDescriptor(Format format);
// The format named by the text from the last dot of the path, in any letter case.
Format FormatFromExtension(const std::string& path);

// Writes several meshes into one file. Created on the heap by its user and destroyed through
// this base.
class Exporter {
public:
    Exporter(bool normals, bool colors, bool faces, bool textures)
        : normals(normals), colors(colors), faces(faces), textures(textures) {}
    virtual ~Exporter() = default;

    virtual void AddMesh(const Mesh& mesh) = 0;
    virtual void AddMesh(Mesh&& mesh) = 0;
    virtual void Write(const std::string& path) = 0;

    bool normals;
    bool colors;
    bool faces;
    bool textures;
};

// A texture path as a mesh file stores it (relative to the mesh file's folder) turned into an
// absolute one; an absolute stored path stays as it is.
inline std::string AbsoluteTexturePath(const std::string& texture, const std::string& meshPath) {
    if (texture.empty()) {
        return {};
    }
    const std::filesystem::path folder = Kor::FileSystem::Absolute(meshPath).parent_path();
    return (folder / texture).string();
}

// A texture path in the form a mesh file stores it: relative to the mesh file's folder. A
// relative path is already in that form (as a reader hands it over when asked for the stored
// form) and stays as it is: resolving it would take it against the working directory.
inline std::string RelativeTexturePath(const std::string& texture, const std::string& meshPath) {
    if (texture.empty() || std::filesystem::path(texture).is_relative()) {
        return texture;
    }
    const std::filesystem::path folder = Kor::FileSystem::Absolute(meshPath).parent_path();
    return std::filesystem::relative(texture, folder).string();
}

} // namespace Kor::Geometry::Asset
