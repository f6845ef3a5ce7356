#include <filesystem>
#include <system_error>

#include <glog/logging.h>

#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/JsonText.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Sorn/OpenProject/OpenProject.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Kor/Sorn/Scan/ScanParameters.h"
#include "Kor/Sorn/Workspace/Recovery/Rollback.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

[[noreturn]] void ThrowCreateError(const std::string& path, int error) {
    FileSystem::ThrowStepError("create directory", path, std::error_code(error, std::generic_category()));
}

// The folder at the path, made anew in the folder that holds it.
void MakeNewFolder(const FileSystem::FolderHandle& holder, const std::string& path) {
    if (const int error = holder.MakeFolder(LastPart(path))) {
        ThrowCreateError(path, error);
    }
}

// That folder, opened in the folder that holds it.
FileSystem::FolderHandle FolderIn(const FileSystem::FolderHandle& holder, const std::string& path) {
    int error = 0;
    auto folder = holder.Child(LastPart(path), error, path);
    if (error != 0) {
        ThrowCreateError(path, error);
    }
    return folder;
}

} // namespace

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

    // The new scan is made and written in the Scans folder held open, never through a link.
    ProjectFolders& folders = Folders();
    const std::int32_t scan = folders.NextScan();
    const auto scanDirectory = workspace.ScanDirectory(project.index, scan);
    const auto scans = ProjectFolders::Shared(folders.MadeScans());
    // A scan directory that no group holds would only wait for the next repair: a merge that
    // cannot be added leaves none behind.
    MakeNewFolder(*scans, scanDirectory);
    Rollback added;
    RemoveScansWithChange(added, {scan});
    const auto scanFolder = FolderIn(*scans, scanDirectory);
    const auto textureDirectory = workspace.ScanTextureDirectory(project.index, scan);
    MakeNewFolder(scanFolder, textureDirectory);
    const auto textureFolder = FolderIn(scanFolder, textureDirectory);
    ScanParameters parameters;
    std::int32_t t = 0;
    for (const auto& entry : merge.scans) {
        for (const auto& texture : entry.textures) {
            parameters.cameras.push_back(texture.camera);
            FileSystem::CopyFile(texture.filename, textureFolder,
                                 LastPart(workspace.ScanTextureFilename(project.index, scan, t++)));
        }
    }
    const auto meshFile = workspace.ScanFilename(project.index, scan);
    if (!mesh.texture.empty()) {
        const auto image = fs::path(meshFile).replace_extension(fs::path(mesh.texture).extension()).string();
        FileSystem::CopyFile(mesh.texture, scanFolder, LastPart(image));
        // Named as the mesh file stores it, beside it: the path would be resolved on the disk.
        mesh.texture = LastPart(image);
    }
    Geometry::Asset::WritePLY(scanFolder, LastPart(meshFile), mesh);
    const auto parametersFile = workspace.ScanParametersFilename(project.index, scan);
    FileSystem::AtomicFile parametersWriter(scanFolder, LastPart(parametersFile));
    parametersWriter.Write(JsonText(parametersFile, parameters, 4));
    parametersWriter.Commit();
    auto action = Action::Create(task, project);
    // The merged mesh is in world coordinates already, and so are the cameras.
    project.NewScan(0, scan, "", true, false, Project::Group::RandomColor());
    Record(std::move(action));
    added.Commit();
    LOG(INFO) << "Added the merge of project " << project.index << " as scan " << scan;
    AnswerRootGroup(task);
}

} // namespace Kor::Sorn
