/*
 * Reads meshes and point clouds by name from a folder held open, each time asking first whether a
 * link stands in the file's place. The overload that takes a path also words the failure of a walk
 * that never reached the folder.
 */
#include "Kor/Sorn/Workspace/HeldMesh.h"

#include <cerrno>
#include <system_error>

#include <sys/stat.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Sorn/Workspace/Recovery/StopCause.h"

namespace Kor::Sorn {

namespace {

// The reading itself opens no link either; asked first, the link is named for what it is.
void RefuseLinkedFile(const FileSystem::FolderHandle& folder, const std::string& name) {
    struct stat status {};
    // A failed look is passed over here and left for the reading that follows to meet.
    if (folder.Status(name, status) == 0 && S_ISLNK(status.st_mode)) {
        const std::string path = folder.PathOf(name);
        KOR_THROW(CannotUse(path, {ELOOP, path}));
    }
}

} // namespace

Geometry::Mesh ReadHeldMesh(const FileSystem::FolderHandle& folder, const std::string& name) {
    Geometry::Mesh mesh;
    ReadHeldMesh(folder, name, mesh);
    return mesh;
}

void ReadHeldMesh(const FileSystem::FolderHandle& folder, const std::string& name, Geometry::Mesh& mesh) {
    // Asked before the mesh is emptied, so a refused link leaves the caller's mesh as it was.
    RefuseLinkedFile(folder, name);
    // Emptied, not freed: clearing keeps each array's capacity.
    mesh.Clear();
    mesh.uvs.clear();
    mesh.texture.clear();
    mesh.Read(folder, name);
}

void ReadHeldPoints(const FileSystem::FolderHandle& folder, const std::string& name, Geometry::PointCloud& cloud) {
    RefuseLinkedFile(folder, name);
    cloud.Read(folder, name);
}

void ReadHeldPoints(const FileSystem::FolderHandle* folder, const FileSystem::WalkStop& stop, const std::string& path,
                    Geometry::PointCloud& cloud) {
    const std::size_t slash = path.rfind('/');
    // The link lies on the way, so the sentence names the folder, "scans/a" for
    // "scans/a/points.ply", and not the file.
    if (folder == nullptr && stop.error == ELOOP) {
        KOR_THROW(CannotUse(path.substr(0, slash), stop));
    }
    if (folder == nullptr) {
        // Has to throw, as the folder is dereferenced below.
        FileSystem::ThrowStepError("read from", path, std::error_code(stop.error, std::generic_category()));
    }
    ReadHeldPoints(*folder, path.substr(slash + 1), cloud);
}

} // namespace Kor::Sorn
