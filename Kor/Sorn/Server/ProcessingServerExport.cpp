#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/FolderHandle.h"
#include "Kor/Core/String.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Geometry/Asset/ReadWrite.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Descriptors/Export.h"
#include "Kor/Sorn/Operations/ExportTask.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Kor/Sorn/Server/ProcessingServer.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace Kor::Sorn {

namespace {

using Geometry::Asset::Texture;

const std::vector<Descriptors::Export>& ExportFormatDescriptors() {
    static const std::vector<Descriptors::Export> descriptors = [] {
        std::vector<Descriptors::Export> list;
        for (const auto& row : Geometry::Asset::FormatDescriptors()) {
            Descriptors::Export entry;
            entry.format = static_cast<Settings::Export::Format>(row.format);
            entry.extension = row.extension;
            entry.description = row.description;
            for (const auto face : row.faces) {
                entry.faces.push_back(static_cast<Descriptors::Export::Face>(face));
            }
            entry.normals = row.normals;
            entry.colors = row.colors;
            entry.textures = static_cast<Descriptors::Export::Texture>(row.texture);
            list.push_back(std::move(entry));
        }
        return list;
    }();
    return descriptors;
}

// Texture coordinates for every vertex, or three for every triangle.
void RequireTextureCoordinates(const Geometry::Mesh& mesh) {
    const bool perVertex = mesh.uvs.size() == mesh.vertices_.size();
    const bool perCorner = !mesh.triangles_.empty() && mesh.triangle_uvs_.size() == 3 * mesh.triangles_.size();
    if (!mesh.vertices_.empty() && (perVertex || perCorner)) {
        return;
    }
    LOG(INFO) << "Vertices Size: " << mesh.vertices_.size() << " UVs Size: " << mesh.uvs.size()
              << " Triangle UVs Size: " << mesh.triangle_uvs_.size();
    KOR_THROW("Mesh seems to have no UV coordinates. Cannot export texture without UV coordinates.");
}

// The merge's texture image beside the exported mesh, read through the merge directory held; an
// image named elsewhere is left out, as ExportTexture leaves out a scan's.
void ExportMergeTexture(const Sorn::Merge& merge, const std::string& base, std::string& texture) {
    // A missing image leaves the mesh without one, as for a scan; a link, a named pipe, a socket or
    // a device in its place is refused when it is opened, not left out unsaid.
    struct stat status {};
    const FileSystem::FolderHandle* folder = merge.folder.Existing();
    if (texture.find('/') == std::string::npos &&
        (folder == nullptr || folder->Status(texture, status) != 0 || S_ISDIR(status.st_mode))) {
        texture.clear();
        return;
    }
    const UniqueDescriptor image = merge.OpenImage(texture);
    if (!image.IsOpen()) {
        if (!texture.empty()) {
            LOG(WARNING) << "Leaving out the texture " << Quoted(texture) << ": it is not in "
                         << Quoted(merge.directory) << ".";
        }
        texture.clear();
        return;
    }
    std::string bytes;
    FileSystem::ReadWhole(image, merge.folder.PathOf(texture), bytes);
    const std::string copy = base + std::filesystem::path(texture).extension().string();
    FileSystem::WriteFileAtomically(copy, bytes);
    texture = copy;
}

} // namespace

void ProcessingServer::ListExportFormats(Connection&, Task& task) {
    task.SetOutput(ExportFormatDescriptors());
}

void ProcessingServer::Export(Connection& connection, Task& task, Sorn::OpenProject& open,
                              const TaskInput::Request<Settings::Export>& request) {
    const Project& project = open.project;
    const ExportFormat format(request);
    const auto scans =
        project.ListScans(request.selection.value_or(Settings::ScanSelection{Settings::ScanSelection::visible, {}}));
    if (scans.empty()) {
        KOR_THROW("Cannot export scans. No scans are selected.");
    }
    const bool merged = request.merge.value_or(false) && scans.size() > 1;
    const Texture texture = format.descriptor.texture;
    const bool textures =
        request.texture.value_or(true) && (merged ? texture == Texture::Multiple : texture != Texture::None);
    // A step per scan, a file per texture and per mesh file (an OBJ file brings its materials),
    // the merge and the transfer.
    const int n = static_cast<int>(scans.size());
    const int total = n * (1 + (textures ? 1 : 0)) + (merged ? 1 : n) * (format.IsOBJ() ? 2 : 1) + 1 + (merged ? 1 : 0);
    ExportTask exportTask(*this, connection, task, total);
    const std::string& folder = exportTask.CreateFolder(_workspace);
    const auto exporter = merged ? Geometry::Asset::CreateExporter(format.Extension(), format.normals, format.colors,
                                                                   format.faces, textures)
                                 : nullptr;
    ExportNames names;
    // One mesh takes the scans in turn, so that each is read into the memory that the one before
    // filled, not into memory taken afresh (ReadHeldMesh).
    Geometry::Mesh mesh;
    for (const auto& group : scans) {
        const std::string name = names.Take(SafeFileName(group.name, Workspace::ScanName(group.scan)));
        exportTask.Step("Processing scan " + name);
        // Read through the scan's folder held since the opening, as the project's edits read it.
        open.ReadScan(group.scan, mesh);
        mesh.RemoveUnreferencedVerticesSafe();
        if (textures) {
            RequireTextureCoordinates(mesh);
        }
        mesh.Transform(project.GroupToWorld(group.index), format.scale);
        RequireFileCoordinates(mesh);
        const std::string base = folder + "/" + name;
        if (textures) {
            exportTask.Writing([&] { ExportTexture(mesh.texture, base, open.ScanFolder(group.scan)); });
        }
        if (merged) {
            exporter->AddMesh(std::move(mesh));
        } else {
            exportTask.Writing(
                [&] { mesh.Write(base + format.Extension(), format.normals, format.colors, format.faces, textures); });
        }
    }
    // The archive needs the memory more than a scan that is written already.
    mesh = Geometry::Mesh();
    const std::string package = ExportPackageName(project);
    if (merged) {
        exportTask.Step("Merging scans.");
        exportTask.Writing([&] { exporter->Write(folder + "/" + package + format.Extension()); });
    }
    exportTask.SendArchive(folder + "/" + package + ".zip");
}

void ProcessingServer::ExportMerge(Connection& connection, Task& task,
                                   const TaskInput::Request<Settings::Export>& request, Sorn::OpenProject& open) {
    const Project& project = open.project;
    const ExportFormat format(request);
    const bool textures = request.texture.value_or(true) && format.descriptor.texture != Texture::None;
    ExportTask exportTask(*this, connection, task, 3 + (textures ? 1 : 0) + (format.IsOBJ() ? 1 : 0));
    exportTask.Step("Processing merged scan.");
    const Sorn::Merge merge(_workspace, project.index);
    const std::int32_t step = merge.LastStep();
    const std::string base = exportTask.CreateFolder(_workspace) + "/" + ExportPackageName(project);
    Geometry::AnyMesh mesh;
    merge.ReadMesh(step, mesh);
    format.Scale(mesh);
    exportTask.Writing([&] {
        if (textures) {
            ExportMergeTexture(merge, base, mesh.texture);
        } else {
            mesh.texture.clear();
        }
        Geometry::Asset::Write(base + format.Extension(), mesh, format.normals, format.colors, format.faces, textures);
    });
    exportTask.SendArchive(base + ".zip");
}

} // namespace Kor::Sorn
