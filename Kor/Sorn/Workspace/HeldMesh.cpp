#include "Kor/Sorn/Workspace/HeldMesh.h"

#include <cerrno>

#include <sys/stat.h>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Workspace/Recovery/StopCause.h"

namespace Kor::Sorn {

Geometry::Mesh ReadHeldMesh(const FileSystem::FolderHandle& folder, const std::string& name) {
    Geometry::Mesh mesh;
    ReadHeldMesh(folder, name, mesh);
    return mesh;
}

void ReadHeldMesh(const FileSystem::FolderHandle& folder, const std::string& name, Geometry::Mesh& mesh) {
    // The reading itself opens no link either; asked first, the link is named for what it is.
    struct stat status {};
    if (folder.Status(name, status) == 0 && S_ISLNK(status.st_mode)) {
        const std::string path = folder.PathOf(name);
        KOR_THROW(CannotUse(path, {ELOOP, path}));
    }
    // Emptied, not freed: clearing keeps each array's capacity.
    mesh.Clear();
    mesh.uvs.clear();
    mesh.texture.clear();
    mesh.Read(folder, name);
}

} // namespace Kor::Sorn
