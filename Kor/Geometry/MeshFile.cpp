#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FolderHandle.h"
#include "Kor/Core/String.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Geometry/Asset/FileReader.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Geometry/Asset/ReadWrite.h"
#include "Kor/Geometry/Mesh.h"

namespace Kor::Geometry {
namespace {

// Open3D's readers do not check the indices of the files they read.
void CheckTriangles(const Mesh& mesh, const std::string& path) {
    const auto vertexCount = static_cast<std::int64_t>(mesh.vertices_.size());
    for (const Eigen::Vector3i& triangle : mesh.triangles_) {
        for (int corner = 0; corner < 3; ++corner) {
            if (triangle[corner] < 0 || triangle[corner] >= vertexCount) {
                KOR_THROW("The mesh file " + path + " has a face with the vertex index " +
                          std::to_string(triangle[corner]) + ", but only " + std::to_string(vertexCount) +
                          " vertices.");
            }
        }
    }
}

// Open3D reports success with an empty mesh for files it cannot make sense of (faces of more
// than three corners, point sets), so an empty result counts only for an empty file.
void CheckSomethingRead(const Mesh& mesh, const std::string& path, bool emptyFile) {
    if (mesh.vertices_.empty() && !emptyFile) {
        KOR_THROW("Cannot read mesh from file " + path + ": no vertices could be read from it.");
    }
}

bool EmptyFile(const std::string& path) {
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    return !error && size == 0;
}

// A named pipe, socket or device holds no mesh, and Open3D would wait on a named pipe for ever.
void RefuseSpecial(mode_t mode, const std::string& path) {
    if (!FileSystem::SpecialKind(mode).empty()) {
        KOR_THROW(FileSystem::NotAFile(path, mode));
    }
}

// The PLY file open at the descriptor, read by the library's own reader, and by Open3D where that
// refuses it (quads, say). Both read the file that was opened and examined: Open3D opens the
// descriptor's own name, which leads to that very file whatever lies at its path by now.
void ReadOpenedPLY(Mesh& mesh, UniqueDescriptor file, const std::string& path,
                   const open3d::io::ReadTriangleMeshOptions& options) {
    struct stat status {};
    if (fstat(file.Get(), &status) != 0) {
        KOR_THROW("Cannot read mesh from file " + path + ".");
    }
    // Opened without waiting: a named pipe swapped in after its place was examined is refused here.
    RefuseSpecial(status.st_mode, path);
    try {
        // The reader takes its descriptor over; Open3D still needs this one.
        UniqueDescriptor copy(fcntl(file.Get(), F_DUPFD_CLOEXEC, 0));
        if (!copy.IsOpen()) {
            FileSystem::ThrowStepError("read from", path, std::error_code(errno, std::generic_category()));
        }
        Asset::ReadPLY(std::move(copy), path, mesh.vertices_, mesh.vertex_normals_, mesh.vertex_colors_, mesh.uvs,
                       mesh.triangles_, mesh.triangle_uvs_, mesh.texture);
        return;
    } catch (const std::exception& error) {
        LOG(WARNING) << "ReadPLY failed: " << EscapedControls(error.what());
    }
    mesh.uvs.clear();
    mesh.texture.clear();
    if (!open3d::io::ReadTriangleMeshFromPLY("/proc/self/fd/" + std::to_string(file.Get()), mesh, options)) {
        KOR_THROW("Cannot read mesh from file " + path + ".");
    }
    CheckSomethingRead(mesh, path, status.st_size == 0);
    CheckTriangles(mesh, path);
    mesh.RemoveEmptyTextures();
}

} // namespace

Mesh::Mesh(const std::string& path, const open3d::io::ReadTriangleMeshOptions& options) {
    Read(path, options);
}

void Mesh::Read(const std::string& path, const open3d::io::ReadTriangleMeshOptions& options) {
    RefuseSpecial(FileSystem::SpecialAt(path), path);
    if (Asset::FormatFromExtension(path) == Asset::Format::PLY) {
        // Opened once, links followed as the caller's path leads; never waiting for a writer.
        UniqueDescriptor file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!file.IsOpen()) {
            RefuseUnopenedMesh(path, errno);
        }
        ReadOpenedPLY(*this, std::move(file), path, options);
        return;
    }
    // Open3D picks its reader by the name's extension and finds an OBJ file's materials beside it.
    uvs.clear();
    texture.clear();
    open3d::io::ReadTriangleMeshOptions copy = options;
    if (!open3d::io::ReadTriangleMesh(path, *this, copy)) {
        KOR_THROW("Cannot read mesh from file " + path + ".");
    }
    CheckSomethingRead(*this, path, EmptyFile(path));
    CheckTriangles(*this, path);
    RemoveEmptyTextures();
}

void Mesh::Read(const FileSystem::FolderHandle& folder, const std::string& name) {
    const std::string path = folder.PathOf(name);
    if (Asset::FormatFromExtension(path) != Asset::Format::PLY) {
        KOR_THROW("Cannot read " + path + ": only PLY files are read from a folder held open.");
    }
    RefuseSpecial(FileSystem::SpecialAt(folder, name), path);
    UniqueDescriptor file;
    if (const int error = folder.OpenFile(name, O_RDONLY | O_NONBLOCK | O_NOCTTY, file)) {
        RefuseUnopenedMesh(path, error);
    }
    ReadOpenedPLY(*this, std::move(file), path, {});
}

void RefuseUnopenedMesh(const std::string& path, int error) {
    // The reader's own refusal of a file that it was given no descriptor of.
    try {
        const Asset::FileReader unopened(path, -1, error);
    } catch (const std::exception& refusal) {
        LOG(WARNING) << "ReadPLY failed: " << EscapedControls(refusal.what());
    }
    KOR_THROW("Cannot read mesh from file " + path + ".");
}

void Mesh::Write(const std::string& path, bool normals, bool colors, bool faces, bool textures) const {
    Asset::Write(path, *this, normals, colors, faces, textures);
}

void Mesh::Write(const FileSystem::FolderHandle& folder, const std::string& name, bool normals, bool colors, bool faces,
                 bool textures) const {
    Asset::Write(folder, name, *this, normals, colors, faces, textures);
}

} // namespace Kor::Geometry
