#include <filesystem>

#include <glog/logging.h>

#include "Kor/Core/FileSteps.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Sorn/OpenProject/OpenProject.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Kor/Sorn/Scan/ScanParameters.h"
#include "Kor/Sorn/Workspace/Recovery/Rollback.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

void OpenProject::AddMerge(WebSocket::Task& task) {
    const Merge merge(workspace.ProjectMergeDirectory(project.index));
    Geometry::AnyMesh mesh;
    Geometry::Asset::ReadPLY(merge.MeshFilename(merge.LastStep()), mesh, true);
    mesh.Triangulate();

    std::uint64_t required =
        Geometry::Asset::PlySize(mesh.positions.size(), mesh.triangles.size(), mesh.quads.size(), mesh.HasNormals(),
                                 mesh.HasColors(), mesh.HasUVs(), mesh.HasFaceNormals(), mesh.HasFaceUVs());
    for (const auto& scan : merge.scans) {
        for (const auto& texture : scan.textures) {
            required += FileSystem::FileSize(texture.filename);
        }
    }
    if (!mesh.texture.empty()) {
        required += FileSystem::FileSize(mesh.texture);
    }
    const auto scansDirectory = workspace.ScansDirectory(project.index);
    CheckAvailableSpace(required, scansDirectory);

    CreateDirectory(scansDirectory);
    const std::int32_t scan = 1 + MaximumDirectoryIndex(scansDirectory, Workspace::ScanPrefix(), 0);
    // A scan directory that no group holds would only wait for the next repair: a merge that
    // cannot be added leaves none behind.
    Rollback added;
    RemoveScansWithChange(added, {scan});
    FileSystem::CreateDirectories(workspace.ScanTextureDirectory(project.index, scan));
    ScanParameters parameters;
    std::int32_t t = 0;
    for (const auto& entry : merge.scans) {
        for (const auto& texture : entry.textures) {
            parameters.cameras.push_back(texture.camera);
            FileSystem::CopyFile(texture.filename, workspace.ScanTextureFilename(project.index, scan, t++));
        }
    }
    const auto meshFile = workspace.ScanFilename(project.index, scan);
    if (!mesh.texture.empty()) {
        const auto image = fs::path(meshFile).replace_extension(fs::path(mesh.texture).extension()).string();
        FileSystem::CopyFile(mesh.texture, image);
        mesh.texture = image;
    }
    Geometry::Asset::WritePLY(meshFile, mesh);
    WriteJson(workspace.ScanParametersFilename(project.index, scan), parameters, 4);
    auto action = Action::Create(task, project);
    // The merged mesh is in world coordinates already, and so are the cameras.
    project.NewScan(0, scan, "", true, false, Project::Group::RandomColor());
    Record(std::move(action));
    added.Commit();
    LOG(INFO) << "Added the merge of project " << project.index << " as scan " << scan;
    AnswerRootGroup(task);
}

} // namespace Kor::Sorn
