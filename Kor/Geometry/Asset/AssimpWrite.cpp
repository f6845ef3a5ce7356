/*
 * Converts triangle meshes, quads and point sets to assimp scenes and exports them in the format
 * that the path's extension names. The two WriteAssimp functions take one mesh and AssimpExporter
 * gathers several; both copy the arrays into an aiMesh, with face indices checked first, and pass
 * it to ExportScene. That builds a scene around the borrowed meshes, with one material for each,
 * and has assimp write into memory. The bytes reach the disk only after the export has succeeded.
 * Mesh i must carry material index i, because the materials are made in mesh order.
 */
#include <cstring>
#include <map>
#include <memory>

#include <assimp/DefaultIOSystem.h>
#include <assimp/Exporter.hpp>
#include <assimp/IOStream.hpp>
#include <assimp/material.h>
#include <assimp/scene.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Geometry/Asset/Assimp.h"
#include "Kor/Geometry/Asset/FBXNodeLists.h"
#include "Kor/Geometry/Asset/IndexCheck.h"
#include "Kor/Geometry/Asset/MeshArrays.h"
#include "Kor/Geometry/Mesh.h"

namespace Kor::Geometry::Asset {
namespace {

// assimp's exporters by their id, which stays the same across assimp releases where the
// positions in its list do not.
const char* ExporterId(const std::string& path) {
    // PLY, STL and GLB are written in their binary forms. A format that FormatFromExtension knows
    // but this table lacks is refused below.
    static const std::map<Format, const char*> assimpFormat{
        {Format::PLY, "plyb"}, {Format::DAE, "collada"}, {Format::FBX, "fbx"},
        {Format::GLB, "glb2"}, {Format::OBJ, "obj"},     {Format::STL, "stlb"}};
    const auto found = assimpFormat.find(FormatFromExtension(path));
    if (found == assimpFormat.end()) {
        KOR_THROW("Unsupported assimp file format extension: " + path);
    }
    return found->second;
}

// A file an exporter writes, kept in memory until the whole export has succeeded.
class MemoryStream : public Assimp::IOStream {
public:
    // Holds a reference only: the string belongs to the AtomicIOSystem's map and keeps the bytes
    // after assimp has closed and deleted the stream.
    explicit MemoryStream(std::string& bytes) : m_bytes(bytes) {}

    // The stream is for writing only, so a read reports zero items.
    size_t Read(void*, size_t, size_t) override { return 0; }
    size_t Write(const void* buffer, size_t size, size_t count) override {
        const std::size_t length = size * count;
        // Grows the buffer only by what reaches past its end, so a write after a seek back
        // replaces bytes in place and never shortens the file: with 100 bytes held, 4 bytes
        // written at position 4 replace bytes 4 to 7 and the size stays 100.
        if (m_position + length > m_bytes.size()) {
            m_bytes.resize(m_position + length);
        }
        std::memcpy(m_bytes.data() + m_position, buffer, length);
        m_position += length;
        // Counted in items, not bytes, as fwrite does.
        return count;
    }
    aiReturn Seek(size_t offset, aiOrigin origin) override {
        // Exporters seek past the end to leave room for a header they fill in later.
        const std::size_t base = origin == aiOrigin_SET ? 0 : origin == aiOrigin_CUR ? m_position : m_bytes.size();
        m_position = base + offset;
        // The gap is filled with zero bytes: a seek to 80 in an empty file makes it 80 bytes long
        // at once, and FileSize counts them.
        if (m_position > m_bytes.size()) {
            m_bytes.resize(m_position);
        }
        return aiReturn_SUCCESS;
    }
    size_t Tell() const override { return m_position; }
    size_t FileSize() const override { return m_bytes.size(); }
    // Nothing to pass on: the bytes stay in memory until AtomicIOSystem::Commit.
    void Flush() override {}

private:
    std::string& m_bytes;
    std::size_t m_position = 0;
};

// Collects every file of one export and writes them atomically once assimp has succeeded, so
// that a failed export leaves no half-written file (the OBJ material library included).
class AtomicIOSystem : public Assimp::DefaultIOSystem {
public:
    // Files opened for writing go to memory; any other mode goes to the real file system. The
    // stream keeps a reference into m_files, which stays valid while further files are opened
    // because a std::map never moves its elements.
    Assimp::IOStream* Open(const char* file, const char* mode) override {
        if (std::strchr(mode, 'w') == nullptr) {
            return DefaultIOSystem::Open(file, mode);
        }
        std::string& bytes = m_files[file];
        // A file opened for writing a second time starts empty again, as mode "w" does on disk.
        bytes.clear();
        return new MemoryStream(bytes);
    }
    // Serves both kinds of stream that Open returns, through the virtual destructor of IOStream.
    void Close(Assimp::IOStream* file) override { delete file; }

    // The bytes written so far to `path`.
    std::string& Written(const std::string& path) {
        // The path must be spelled as the exporter passed it to Open. A lookup with [] would
        // instead add an empty entry for an unknown name, which Commit would then write as an
        // empty file.
        const auto found = m_files.find(path);
        if (found == m_files.end()) {
            KOR_THROW("The exporter wrote no file " + path + ".");
        }
        return found->second;
    }

    // To be called after the export has succeeded and after any change to the bytes made through
    // Written; what is in the map at this point is what lands on disk.
    void Commit() const {
        for (const auto& [path, bytes] : m_files) {
            Kor::FileSystem::WriteFileAtomically(path, bytes);
        }
    }

private:
    std::map<std::string, std::string> m_files;
};

// Allocates a mesh with the vertex arrays that are written.
std::unique_ptr<aiMesh> NewMesh(unsigned vertexCount, bool normals, bool colors, bool uvs, unsigned material) {
    // The arrays are made with new[] because the aiMesh destructor frees them with delete[].
    // Holding the mesh in a unique_ptr from the start also frees the arrays already made if a
    // later allocation throws.
    auto mesh = std::make_unique<aiMesh>();
    mesh->mNumVertices = vertexCount;
    mesh->mVertices = new aiVector3D[vertexCount];
    if (normals) {
        mesh->mNormals = new aiVector3D[vertexCount];
    }
    if (colors) {
        mesh->mColors[0] = new aiColor4D[vertexCount];
    }
    if (uvs) {
        mesh->mTextureCoords[0] = new aiVector3D[vertexCount];
        // assimp stores texture coordinates as 3D vectors; this tells the exporters that only the
        // first two components count.
        mesh->mNumUVComponents[0] = 2;
    }
    mesh->mMaterialIndex = material;
    return mesh;
}

// Sets one primitive type for the whole mesh and allocates empty faces; each must then be filled
// by SetFace. Call it once per mesh, since an earlier face array would not be freed.
void SetFaces(aiMesh& mesh, unsigned faceCount, unsigned primitiveType) {
    mesh.mPrimitiveTypes = primitiveType;
    mesh.mNumFaces = faceCount;
    mesh.mFaces = new aiFace[faceCount];
}

// Expects a face that has no indices yet. The face owns the new array and frees it in its
// destructor, so the indices are copied rather than pointed to.
void SetFace(aiFace& face, std::initializer_list<unsigned> indices) {
    face.mNumIndices = static_cast<unsigned>(indices.size());
    face.mIndices = new unsigned[indices.size()];
    std::copy(indices.begin(), indices.end(), face.mIndices);
}

// Reads three doubles in a row and narrows them to float, so coordinates lose precision beyond
// about seven significant digits.
aiVector3D Vector(const double* values) {
    return aiVector3D(static_cast<float>(values[0]), static_cast<float>(values[1]), static_cast<float>(values[2]));
}

// Mesh colours have no alpha, so each one is written as fully opaque.
aiColor4D Color(const double* values) {
    return aiColor4D(static_cast<float>(values[0]), static_cast<float>(values[1]), static_cast<float>(values[2]), 1);
}

// Takes 64-bit values so that callers can pass indices and counts of any width unchanged. With no
// vertices, even index 0 is refused.
void CheckIndex(std::uint64_t index, std::uint64_t vertexCount) {
    if (index >= vertexCount) {
        KOR_THROW("A face refers to the vertex " + std::to_string(index) + ", but the mesh has " +
                  std::to_string(vertexCount) + " vertices.");
    }
}

// The arrays of one Mesh as an assimp mesh.
std::unique_ptr<aiMesh> CreateMesh(const std::vector<Eigen::Vector3d>& positions,
                                   const std::vector<Eigen::Vector3d>& normals,
                                   const std::vector<Eigen::Vector3d>& colors, const std::vector<cv::Vec2f>& uvs,
                                   const std::vector<Eigen::Vector3i>& triangles,
                                   const std::vector<Eigen::Vector2d>& triangleUVs, unsigned material) {
    const std::size_t V = positions.size();
    const std::size_t T = triangles.size();
    // The bound is 1431655765, the largest count whose triple still fits assimp's 32-bit counts
    // and indices: the corner-wise branch below makes 3 * T vertices.
    if (V > 0xFFFFFFFFull / 3 || T > 0xFFFFFFFFull / 3) {
        KOR_THROW("The mesh is too large for an assimp export.");
    }
    // Runs before any array is filled, because the loops below use the indices to read positions,
    // normals and colours unchecked. The cast turns a negative index into a huge one, -1 into
    // 4294967295, so one comparison catches both ends.
    for (const auto& triangle : triangles) {
        for (int corner = 0; corner < 3; ++corner) {
            CheckIndex(static_cast<std::uint32_t>(triangle[corner]), V);
        }
    }
    // An empty mesh gets no attribute arrays: assimp's OBJ and STL writers free an empty colour
    // array twice.
    const bool withNormals = V > 0 && normals.size() == V;
    // An attribute is kept only if it has exactly one entry per vertex; with any other length it
    // is left out without an error.
    const bool withColors = V > 0 && colors.size() == V;
    const bool vertexUVs = V > 0 && uvs.size() == V;
    std::unique_ptr<aiMesh> mesh;
    // Coordinates per vertex take precedence over those per corner, which are used only when there
    // are exactly three for each triangle. Two triangles that share an edge over 4 vertices then
    // become 6 vertices, with the faces 0 1 2 and 3 4 5.
    if (V > 0 && !vertexUVs && T > 0 && triangleUVs.size() == 3 * T) {
        // Every corner gets a vertex of its own to carry its texture coordinate.
        mesh = NewMesh(static_cast<unsigned>(3 * T), withNormals, withColors, true, material);
        SetFaces(*mesh, static_cast<unsigned>(T), aiPrimitiveType_TRIANGLE);
        for (std::size_t t = 0; t < T; ++t) {
            for (int k = 0; k < 3; ++k) {
                const std::size_t vertex = static_cast<std::uint32_t>(triangles[t][k]);
                const std::size_t corner = 3 * t + k;
                mesh->mVertices[corner] = Vector(positions[vertex].data());
                if (withNormals) {
                    mesh->mNormals[corner] = Vector(normals[vertex].data());
                }
                if (withColors) {
                    mesh->mColors[0][corner] = Color(colors[vertex].data());
                }
                mesh->mTextureCoords[0][corner] = aiVector3D(static_cast<float>(triangleUVs[corner].x()),
                                                             static_cast<float>(triangleUVs[corner].y()), 0);
            }
            SetFace(mesh->mFaces[t], {static_cast<unsigned>(3 * t), static_cast<unsigned>(3 * t + 1),
                                      static_cast<unsigned>(3 * t + 2)});
        }
        return mesh;
    }
    mesh = NewMesh(static_cast<unsigned>(V), withNormals, withColors, vertexUVs && V > 0, material);
    for (std::size_t v = 0; v < V; ++v) {
        mesh->mVertices[v] = Vector(positions[v].data());
        if (withNormals) {
            mesh->mNormals[v] = Vector(normals[v].data());
        }
        if (withColors) {
            mesh->mColors[0][v] = Color(colors[v].data());
        }
        if (vertexUVs) {
            mesh->mTextureCoords[0][v] = aiVector3D(uvs[v][0], uvs[v][1], 0);
        }
    }
    // Without triangles, each vertex becomes a face of one index, so that the points are stored as
    // geometry; 4 vertices give 4 point faces. An empty mesh ends up with no faces.
    if (T > 0) {
        SetFaces(*mesh, static_cast<unsigned>(T), aiPrimitiveType_TRIANGLE);
        for (std::size_t t = 0; t < T; ++t) {
            SetFace(mesh->mFaces[t], {static_cast<unsigned>(triangles[t][0]), static_cast<unsigned>(triangles[t][1]),
                                      static_cast<unsigned>(triangles[t][2])});
        }
    } else {
        SetFaces(*mesh, static_cast<unsigned>(V), aiPrimitiveType_POINT);
        for (std::size_t v = 0; v < V; ++v) {
            SetFace(mesh->mFaces[v], {static_cast<unsigned>(v)});
        }
    }
    return mesh;
}

// assimp's STL writer counts point faces in the header but writes no record for them, and its
// DAE writer gives a point set no primitive element; every reader, ours included, refuses both.
void CheckFacesFit(const std::string& path, const std::vector<aiMesh*>& meshes) {
    const Format format = FormatFromExtension(path);
    if (format != Format::STL && format != Format::DAE) {
        return;
    }
    for (const aiMesh* mesh : meshes) {
        // A point set from either mesh builder carries the point type, and an empty one has no
        // faces at all, so the two tests cover both cases.
        if (mesh->mNumFaces == 0 || (mesh->mPrimitiveTypes & aiPrimitiveType_POINT)) {
            KOR_THROW("Cannot write " + path + ": a mesh without faces cannot be stored as " +
                      (format == Format::STL ? "STL" : "DAE") + ". Write points as PLY, OBJ, GLB, FBX or XYZ.");
        }
    }
}

// Builds the scene around borrowed meshes, exports it and gives the meshes back.
void ExportScene(const std::string& path, const std::vector<aiMesh*>& meshes,
                 const std::vector<std::string>& texturePaths) {
    // The format, the faces and the texture paths are all checked before the scene is built, so a
    // refused export has neither allocated a scene nor opened a file.
    const char* id = ExporterId(path);
    CheckFacesFit(path, meshes);
    std::vector<std::string> relativeTextures;
    for (const std::string& texture : texturePaths) {
        relativeTextures.push_back(RelativeTexturePath(texture, path));
        CheckTexturePath(relativeTextures.back());
        // An aiString has a fixed buffer of MAXLEN bytes, terminating zero included; a longer path
        // would be stored cut short and name another file.
        if (relativeTextures.back().size() >= MAXLEN) {
            KOR_THROW("The texture path " + relativeTextures.back() + " is too long for an assimp export.");
        }
    }
    struct BorrowedScene {
        aiScene scene;
        ~BorrowedScene() {
            // The meshes belong to the caller; the scene frees its materials and nodes.
            delete[] scene.mMeshes;
            // This body runs before the aiScene destructor, which would otherwise delete every
            // mesh in the array. It also runs when a check or the export throws, so the caller's
            // meshes survive a failure.
            scene.mMeshes = nullptr;
            scene.mNumMeshes = 0;
        }
    } borrowed;
    aiScene& scene = borrowed.scene;
    const unsigned count = static_cast<unsigned>(meshes.size());
    scene.mRootNode = new aiNode();
    scene.mRootNode->mNumMeshes = count;
    scene.mRootNode->mMeshes = new unsigned[count];
    scene.mMeshes = new aiMesh*[count];
    scene.mNumMeshes = count;
    scene.mMaterials = new aiMaterial*[count];
    // Counted up one by one as materials are added: the pointer array starts uninitialised, and if
    // an allocation throws midway, the scene's destructor must touch only the entries that are
    // set.
    scene.mNumMaterials = 0;
    for (unsigned i = 0; i < count; ++i) {
        scene.mRootNode->mMeshes[i] = i;
        scene.mMeshes[i] = meshes[i];
        auto* material = new aiMaterial();
        scene.mMaterials[scene.mNumMaterials++] = material;
        const aiString name("Material_" + std::to_string(i));
        material->AddProperty(&name, AI_MATKEY_NAME);
        // A mesh without a texture still gets its named material, which keeps material i with mesh
        // i.
        if (!relativeTextures[i].empty()) {
            const aiString texture(relativeTextures[i]);
            material->AddProperty(&texture, AI_MATKEY_TEXTURE_DIFFUSE(0));
        }
    }
    Assimp::Exporter exporter;
    auto* files = new AtomicIOSystem();
    exporter.SetIOHandler(files);  // the exporter owns it
    if (exporter.Export(&scene, id, path, 0, nullptr) != aiReturn_SUCCESS) {
        KOR_THROW("Cannot write file " + path);
    }
    if (FormatFromExtension(path) == Format::FBX) {
        // A reference into the stored file, so the assignment changes what Commit writes. It has
        // to come after Export, when the file is complete.
        std::string& bytes = files->Written(path);
        bytes = CloseFBXNodeLists(bytes);
    }
    files->Commit();
}

// Keeps ownership of the mesh throughout the export and frees it afterwards, also when ExportScene
// throws. The mesh must use material 0, the only one made for it.
void ExportOne(const std::string& path, std::unique_ptr<aiMesh> mesh, const std::string& texture) {
    ExportScene(path, {mesh.get()}, {texture});
}

} // namespace

void WriteAssimp(const std::string& path, const std::vector<Eigen::Vector3d>& positions,
                 const std::vector<Eigen::Vector3d>& normals, const std::vector<Eigen::Vector3d>& colors,
                 const std::vector<cv::Vec2f>& uvs, const std::vector<Eigen::Vector3i>& triangles,
                 const std::vector<Eigen::Vector2d>& triangleUVs, const std::string& texture) {
    // The result is dropped: the call is there to refuse an unsupported extension before the
    // arrays are checked and copied.
    ExporterId(path);
    ExportOne(path, CreateMesh(positions, normals, colors, uvs, triangles, triangleUVs, 0), texture);
}

void WriteAssimp(const std::string& path, std::uint32_t vertexCount, std::uint32_t triangleCount,
                 std::uint32_t quadCount, const std::string& texture, const float* positions, const float* normals,
                 const float* colors, const float* uvs, const std::uint32_t* triangles, const std::uint32_t* quads,
                 const float* triangleNormals, const float* triangleUVs, const float* quadNormals,
                 const float* quadUVs) {
    ExporterId(path);
    // An array counts as present only if both its count is above zero and its pointer is not null.
    // With positions missing V becomes 0, so CheckIndex then refuses any face.
    const bool vertices = vertexCount > 0 && positions;
    const std::uint32_t V = vertices ? vertexCount : 0;
    const bool withNormals = vertices && normals;
    const bool withColors = vertices && colors;
    const bool withUVs = vertices && uvs;
    const bool withTriangles = triangleCount > 0 && triangles;
    const bool withQuads = quadCount > 0 && quads;
    const std::uint32_t T = withTriangles ? triangleCount : 0;
    const std::uint32_t Q = withQuads ? quadCount : 0;
    const bool faceNormals = (triangleNormals && withTriangles) || (quadNormals && withQuads);
    const bool faceUVs = (triangleUVs && withTriangles) || (quadUVs && withQuads);
    // Normals or coordinates per face need split vertices, which are built for triangles only.
    // Past this check, either flag means that there are triangles and no quads.
    if (withQuads && (faceNormals || faceUVs)) {
        KOR_THROW("Not implemented.");
    }
    // Multiplied in 64 bits: for T = 1431655766, a 32-bit 3 * T would wrap round to 2 and leave
    // nearly all indices unchecked.
    for (std::uint64_t i = 0; i < 3ull * T; ++i) {
        CheckIndex(triangles[i], V);
    }
    for (std::uint64_t i = 0; i < 4ull * Q; ++i) {
        CheckIndex(quads[i], V);
    }
    auto vector = [](const float* values, std::uint64_t i) {
        return aiVector3D(values[3 * i], values[3 * i + 1], values[3 * i + 2]);
    };
    auto color = [](const float* values, std::uint64_t i) {
        return aiColor4D(values[3 * i], values[3 * i + 1], values[3 * i + 2], 1);
    };
    std::unique_ptr<aiMesh> mesh;
    // Each corner gets its own vertex, since a vertex shared by two triangles could carry only one
    // normal and one coordinate.
    if (faceNormals || faceUVs) {
        if (T > 0xFFFFFFFFu / 3) {
            KOR_THROW("The mesh is too large for an assimp export.");
        }
        mesh = NewMesh(3 * T, faceNormals || withNormals, withColors, faceUVs || withUVs, 0);
        SetFaces(*mesh, T, aiPrimitiveType_TRIANGLE);
        for (std::uint32_t t = 0; t < T; ++t) {
            for (std::uint32_t k = 0; k < 3; ++k) {
                const std::uint32_t vertex = triangles[3 * t + k];
                const std::uint32_t corner = 3 * t + k;
                mesh->mVertices[corner] = vector(positions, vertex);
                // Values per face win over those per vertex. One normal serves all three corners
                // of its triangle, while coordinates come per corner: triangle 1 takes floats 3 to
                // 5 of triangleNormals, and its last corner, number 5, takes floats 10 and 11 of
                // triangleUVs.
                if (triangleNormals) {
                    mesh->mNormals[corner] = vector(triangleNormals, t);
                } else if (withNormals) {
                    mesh->mNormals[corner] = vector(normals, vertex);
                }
                if (withColors) {
                    mesh->mColors[0][corner] = color(colors, vertex);
                }
                if (triangleUVs) {
                    mesh->mTextureCoords[0][corner] = aiVector3D(triangleUVs[2 * corner], triangleUVs[2 * corner + 1], 0);
                } else if (withUVs) {
                    mesh->mTextureCoords[0][corner] = aiVector3D(uvs[2 * vertex], uvs[2 * vertex + 1], 0);
                }
            }
            SetFace(mesh->mFaces[t], {3 * t, 3 * t + 1, 3 * t + 2});
        }
    } else {
        mesh = NewMesh(V, withNormals, withColors, withUVs, 0);
        for (std::uint32_t v = 0; v < V; ++v) {
            mesh->mVertices[v] = vector(positions, v);
            if (withNormals) {
                mesh->mNormals[v] = vector(normals, v);
            }
            if (withColors) {
                mesh->mColors[0][v] = color(colors, v);
            }
            if (withUVs) {
                mesh->mTextureCoords[0][v] = aiVector3D(uvs[2 * v], uvs[2 * v + 1], 0);
            }
        }
        if (T + Q > 0) {
            SetFaces(*mesh, T + Q, Q > 0 ? aiPrimitiveType_POLYGON : aiPrimitiveType_TRIANGLE);
            for (std::uint32_t t = 0; t < T; ++t) {
                SetFace(mesh->mFaces[t], {triangles[3 * t], triangles[3 * t + 1], triangles[3 * t + 2]});
            }
            for (std::uint32_t q = 0; q < Q; ++q) {
                // Quads follow the triangles in the face array: with T = 2, the first quad is face
                // 2.
                SetFace(mesh->mFaces[T + q], {quads[4 * q], quads[4 * q + 1], quads[4 * q + 2], quads[4 * q + 3]});
            }
        } else {
            SetFaces(*mesh, V, aiPrimitiveType_POINT);
            for (std::uint32_t v = 0; v < V; ++v) {
                SetFace(mesh->mFaces[v], {v});
            }
        }
    }
    ExportOne(path, std::move(mesh), texture);
}

// The meshes were released from their unique_ptr in AddMesh and ExportScene only borrows them, so
// they are freed here.
AssimpExporter::~AssimpExporter() {
    for (aiMesh* mesh : m_meshes) {
        delete mesh;
    }
}

void AssimpExporter::AddMesh(const Mesh& mesh) {
    // The arrays are chosen and copied when the mesh is added; later changes to the mesh do not
    // reach the export.
    const MeshArrays arrays = SelectArrays(mesh, normals, colors, faces, textures);
    m_texturePaths.reserve(m_texturePaths.size() + 1);
    // With the room made beforehand, the push_back below cannot throw once release() has given up
    // the mesh, which would then have no owner. The material index is the mesh's position in
    // m_meshes, as ExportScene expects.
    m_meshes.reserve(m_meshes.size() + 1);
    m_meshes.push_back(CreateMesh(arrays.positions, arrays.normals, arrays.colors, arrays.uvs, arrays.triangles,
                                  arrays.triangleUVs, static_cast<unsigned>(m_meshes.size()))
                           .release());
    m_texturePaths.push_back(arrays.texture);
}

// Nothing is moved out: assimp needs its own float arrays, so the data is copied as for a const
// mesh and the caller's mesh stays as it was.
void AssimpExporter::AddMesh(Mesh&& mesh) {
    AddMesh(static_cast<const Mesh&>(mesh));
}

// Leaves the gathered meshes in place, so the same set can be written again to another path or
// format.
void AssimpExporter::Write(const std::string& path) {
    ExportScene(path, m_meshes, m_texturePaths);
}

} // namespace Kor::Geometry::Asset
