#include <filesystem>
#include <system_error>
#include <vector>

#include <sys/stat.h>

#include <glog/logging.h>

#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/JsonText.h"
#include "Kor/Core/String.h"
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

// The size of the file open.
std::uint64_t OpenFileSize(const UniqueDescriptor& file, const std::string& path) {
    struct stat status {};
    if (fstat(file.Get(), &status) != 0) {
        FileSystem::ThrowStepError("read from", path, std::error_code(errno, std::generic_category()));
    }
    return static_cast<std::uint64_t>(status.st_size);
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
    // The merge's files are read from the merge directory reached from the workspace root, and the
    // photos from the scan folders reached so: each is opened once, sized and copied from what was
    // opened, so that a link swapped in on the way brings no file of the user's into the project.
    const Merge merge(workspace, project.index);
    Geometry::AnyMesh mesh;
    merge.ReadMesh(merge.LastStep(), mesh);
    mesh.Triangulate();

    std::uint64_t required =
        Geometry::Asset::PlySize(mesh.positions.size(), mesh.triangles.size(), mesh.quads.size(), mesh.HasNormals(),
                                 mesh.HasColors(), mesh.HasUVs(), mesh.HasFaceNormals(), mesh.HasFaceUVs());
    std::vector<UniqueDescriptor> photos;
    for (const auto& scan : merge.scans) {
        for (const auto& texture : scan.textures) {
            photos.push_back(merge.folder.OpenInput(texture.filename));
            required += OpenFileSize(photos.back(), texture.filename);
        }
    }
    UniqueDescriptor image = merge.OpenImage(mesh.texture);
    const std::string imagePath = merge.folder.PathOf(mesh.texture);
    if (image.IsOpen()) {
        required += OpenFileSize(image, imagePath);
    } else if (!mesh.texture.empty()) {
        LOG(WARNING) << "Leaving out the texture " << Quoted(mesh.texture) << " of the merge: it is not in "
                     << Quoted(merge.directory) << ".";
        mesh.texture.clear();
    }
    // The new scan is made and written in the Scans folder held open, never through a link; its
    // room is asked of that folder too, as a link swapped in on the path could make another file
    // system answer.
    ProjectFolders& folders = Folders();
    CheckSpaceFits(required, AvailableSpace(folders.MadeScans()));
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
            FileSystem::CopyFile(photos.at(static_cast<std::size_t>(t)), texture.filename, textureFolder,
                                 LastPart(workspace.ScanTextureFilename(project.index, scan, t)));
            ++t;
        }
    }
    const auto meshFile = workspace.ScanFilename(project.index, scan);
    if (!mesh.texture.empty()) {
        const auto imageFile = fs::path(meshFile).replace_extension(fs::path(mesh.texture).extension()).string();
        FileSystem::CopyFile(image, imagePath, scanFolder, LastPart(imageFile));
        // Named as the mesh file stores it, beside it: the path would be resolved on the disk.
        mesh.texture = LastPart(imageFile);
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
