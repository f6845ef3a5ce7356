/*
 * Takes a mesh export from the request to the archive sent. ExportFormat settles the format and a
 * checked scale, and ExportTask reports progress and owns the folder that the files are written
 * to. A task calls CreateFolder first, writes its files inside Writing with a Step before each
 * piece of work, and ends with SendArchive, which zips whatever the folder then holds. The
 * progress count is shared: SendArchive spreads its files over the counts that the earlier steps
 * left. ExportTexture and ExportNames serve the writing in between, with textures copied beside
 * their mesh and file names kept apart.
 */
#include "Kor/Sorn/Operations/ExportTask.h"

#include <cerrno>
#include <cmath>
#include <filesystem>
#include <limits>
#include <sstream>

#include <fcntl.h>
#include <sys/stat.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/String.h"
#include "Kor/Core/Zip.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Operations/ProgressTask.h"
#include "Kor/Sorn/Workspace/Recovery/StopCause.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Kor/WebSocket/Buffer.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

using FileSystem::FolderHandle;

// Kept as a double, so that a value beyond the float range can be compared before it is narrowed.
constexpr double largestCoordinate = std::numeric_limits<float>::max();

// A request without a format gets PLY. The cast needs the numbers of the setting's formats and of
// Geometry::Asset::Format to agree.
const Geometry::Asset::Descriptor& FormatOf(const Settings::Export& request) {
    return Geometry::Asset::FormatDescriptor(
        static_cast<Geometry::Asset::Format>(request.format.value_or(Settings::Export::ply)));
}

// A scale of zero or below would flatten or mirror the mesh (its normals would then point
// inward), and one beyond the float range would leave no finite coordinate.
double CheckedScale(const Settings::Export& request) {
    const double scale = request.scale.value_or(1.0);
    // Written as a negated range so that NaN fails too: every comparison with NaN is false.
    if (!(scale > 0.0 && scale <= largestCoordinate)) {
        std::ostringstream text;
        text << "Cannot export.  The scale " << scale << " is not a positive number within the range of float.";
        KOR_THROW(text.str());
    }
    return scale;
}

[[noreturn]] void ThrowCoordinatesTooLarge() {
    KOR_THROW("Cannot export.  The scaled coordinates are too large for a mesh file.");
}

// round(x) with halves away from zero, held within [low, high].
int RoundWithin(double x, int low, int high) {
    // The bounds are checked on the double, before the cast, because casting a double outside the
    // range of int is undefined. NaN fails the first comparison and gives low. With [4, 10], 6.5
    // gives 7, 3.2 gives 4 and 12.0 gives 10.
    const double rounded = std::round(x);
    if (!(rounded >= low)) {
        return low;
    }
    return rounded > high ? high : static_cast<int>(rounded);
}

// The path of the texture below the folder, or "" when it lies elsewhere: taken in the form that
// the mesh's reader made the texture's path, so that a root reached through a link names both
// alike. The file is then reached from the folder held, through folders alone.
std::string BelowFolder(const std::string& texture, const std::string& folder) {
    // Compares the paths as text only, without touching the file. For the folder /w/scan,
    // /w/scan/t/a.png gives t/a.png, while /w/other/a.png gives ../other/a.png and is refused for
    // its leading "..". A result of "." is the folder itself.
    const auto relative = FileSystem::Absolute(texture).lexically_relative(FileSystem::Absolute(folder));
    if (relative.empty() || *relative.begin() == ".." || relative == ".") {
        return {};
    }
    return relative.string();
}

[[noreturn]] void RefuseLink(const std::string& path, const FileSystem::WalkStop& stop) {
    KOR_THROW(CannotUse(path, stop));
}

} // namespace

std::string ExportPackageName(const Project& project) {
    return SafeFileName(project.name, Workspace::ProjectName(project.index));
}

// The descriptor is declared first in the class and so is initialised first; the flags after it
// read from it. A bad scale throws here, so no ExportFormat exists with one.
ExportFormat::ExportFormat(const Settings::Export& request)
    : descriptor(FormatOf(request)), normals(descriptor.normals), colors(descriptor.colors),
      faces(descriptor.Triangles() || descriptor.Quads()), scale(CheckedScale(request)) {}

void ExportFormat::Scale(Geometry::AnyMesh& mesh) const {
    mesh.Scale(scale);
    // The scale alone can be in range and the product not: a coordinate of 10 scaled by 1e38 is
    // 1e39, above the largest float of about 3.4e38. The check comes after the scaling, so the
    // mesh is already changed when this throws.
    for (const auto& position : mesh.positions) {
        if (!std::isfinite(position[0]) || !std::isfinite(position[1]) || !std::isfinite(position[2])) {
            ThrowCoordinatesTooLarge();
        }
    }
}

void RequireFileCoordinates(const Geometry::Mesh& mesh) {
    for (const auto& vertex : mesh.vertices_) {
        // The largest absolute component stands for all three, so one comparison covers both signs
        // and every axis.
        if (!(vertex.cwiseAbs().maxCoeff() <= largestCoordinate)) {
            ThrowCoordinatesTooLarge();
        }
    }
}

// The received task is kept by reference and must outlive this object. The connection is held
// weakly, so a running export does not keep it alive.
ExportTask::ExportTask(WebSocket::TaskServer& server, const std::weak_ptr<void>& connection,
                       const WebSocket::Task& task, int total)
    : _server(server), _connection(connection), _task(task), _progressTask(ProgressTask(task)) {
    _progress.current = 1;
    _progress.total = total;
}

void ExportTask::Step(const std::string& text) {
    _server.CheckForCancel();
    _progress.step = text;
    _server.SendProgress(_connection, _progressTask, _progress);
    // Counted on after sending, so the first step reports 1. After three steps of a total of 10
    // the count stands at 4, which is where SendArchive starts.
    ++_progress.current;
}

const std::string& ExportTask::CreateFolder(const Workspace& workspace) {
    // An earlier folder is let go before its working path, and both before the new ones are made.
    _held.reset();
    _folder.reset();
    _folder.emplace(workspace, "Export");
    _held.emplace(workspace.WorkspaceDirectory(), _folder->Path());
    // On Linux this path leads to the open directory itself, whatever its name now points to;
    // descriptor 7 gives /proc/self/fd/7. It holds only in this process and only while _held is
    // open, so it must not be used after SendArchive or another CreateFolder.
    _heldPath = "/proc/self/fd/" + std::to_string(_held->Made().Descriptor());
    return _heldPath;
}

void ExportTask::Writing(const std::function<void()>& write) const {
    if (!_held) {
        write();
        return;
    }
    ShowingPaths(write, _heldPath, _held->Path());
}

void ExportTask::SendArchive(const std::string& archive) {
    if (!_folder || !_held) {
        KOR_THROW("Cannot send an export archive.  There is no export folder.");
    }
    const FolderHandle& folder = _held->Made();
    std::vector<std::string> names;
    // Listed before the archive is created in the same folder, so that a newly made archive is not
    // asked to contain itself.
    if (const int error = folder.Names(names)) {
        FileSystem::ThrowStepError("read", _held->Path(), std::error_code(error, std::generic_category()));
    }
    std::vector<std::string> files;
    for (const auto& name : names) {
        files.push_back(_held->PathOf(name));
    }
    const std::string archivePath = _held->PathOf(EntryName(archive));
    UniqueDescriptor zip;
    // Opened for reading as well as writing, since the finished archive is read back through this
    // same descriptor.
    if (const int error = folder.OpenFile(EntryName(archive), O_RDWR | O_CREAT | O_TRUNC, zip)) {
        FileSystem::ThrowStepError("create", archivePath, std::error_code(error, std::generic_category()));
    }
    const int start = _progress.current;
    const int end = _progress.total;
    const auto progress = [&](unsigned long index, const std::vector<std::string>& zipped) {
        _server.CheckForCancel();
        _progress.step = "Archiving " + fs::path(zipped.at(index)).filename().string();
        // With start 4, end 10 and three files, the indexes 0, 1 and 2 report 4, 6 and 8; the end
        // is left for the download step.
        const double share = static_cast<double>(index) / static_cast<double>(zipped.size());
        _progress.current = RoundWithin(share * (end - start) + start, start, end);
        _server.SendProgress(_connection, _progressTask, _progress);
    };
    ZipFiles(zip, archivePath, files, _held->Path(), progress,
             [this](const std::string& path) { return _held->OpenFile(EntryName(path)); });
    _server.CheckForCancel();
    _progress.step = "Downloading archive.";
    _progress.current = _progress.total;
    _server.SendProgress(_connection, _progressTask, _progress);
    // The whole archive is held in memory for sending, besides its copy on disk.
    std::string bytes;
    FileSystem::ReadWhole(zip, archivePath, bytes);
    _server.SendBuffer(_connection, WebSocket::Buffer::Message(_task, 0, bytes.size()), bytes.data(), bytes.size());
    // Released in the same order as in CreateFolder. Another SendArchive then throws until a new
    // folder is made.
    _held.reset();
    _folder.reset();
}

void ExportTexture(std::string& texture, const std::string& base, const FolderHandle& directory) {
    if (texture.empty()) {
        return;
    }
    // A mesh file that came from elsewhere may name any file as its texture.
    const std::string relative = BelowFolder(texture, directory.Path());
    if (relative.empty()) {
        LOG(WARNING) << "Leaving out the texture " << Quoted(texture) << ": it is not in " << Quoted(directory.Path())
                     << ".";
        texture.clear();
        return;
    }
    const fs::path parts(relative);
    FileSystem::WalkStop stop;
    int error = 0;
    // A texture directly in the folder has no parent part to walk, so a second handle on the
    // folder itself is taken.
    const FolderHandle holder = parts.has_parent_path()
                                    ? FileSystem::Walk(directory, parts.parent_path().string(), stop)
                                    : directory.Again(error);
    // Only a link fails the export here. Any other stop, such as a missing folder, leaves the
    // holder closed and the texture is left out further down.
    if (stop.error == ELOOP) {
        RefuseLink(texture, stop);
    }
    UniqueDescriptor file;
    // Zeroed, so that if fstat fails the mode is not that of a regular file and the texture is
    // left out.
    struct stat status {};
    if (holder.IsOpen() && error == 0) {
        const std::string name = parts.filename().string();
        // A named pipe, a socket or a device holds no texture, and leaving it out would leave the
        // export without one unsaid; it is named before anything opens it.
        if (const mode_t special = FileSystem::SpecialAt(holder, name)) {
            KOR_THROW(FileSystem::NotAFileToReadFrom(texture, special));
        }
        // The entry may have been replaced since the check above: O_NONBLOCK keeps the open from
        // waiting on a named pipe, and O_NOCTTY keeps a terminal from becoming the controlling
        // one.
        error = holder.OpenFile(name, O_RDONLY | O_NONBLOCK | O_NOCTTY, file);
    }
    if (error == ELOOP) {
        RefuseLink(texture, {ELOOP, texture});
    }
    // Asks again about the file actually opened, which the check by name could not vouch for.
    if (file.IsOpen() && fstat(file.Get(), &status) == 0 && !FileSystem::SpecialKind(status.st_mode).empty()) {
        KOR_THROW(FileSystem::NotAFileToReadFrom(texture, status.st_mode));
    }
    // A texture that is not there, or is a folder, is left out as one named elsewhere.
    if (!file.IsOpen() || !S_ISREG(status.st_mode)) {
        texture.clear();
        return;
    }
    std::string bytes;
    FileSystem::ReadWhole(file, texture, bytes);
    // The extension comes from the source file: base /x/Mesh and texture t/skin.png give
    // /x/Mesh.png. Textures sharing a base and an extension would share a file, so the base must
    // be unique.
    const std::string copy = base + parts.extension().string();
    FileSystem::WriteFileAtomically(copy, bytes);
    // Changed only once the copy is written; if writing throws, the path still names the original.
    texture = copy;
}

// Taking "Mesh" three times gives Mesh, Mesh-2 and Mesh-3. The chosen name is recorded too, so a
// later request for "Mesh-2" gives Mesh-2-2. The comparison is case-sensitive.
std::string ExportNames::Take(const std::string& name) {
    std::string chosen = name;
    for (int suffix = 2; _taken.count(chosen) != 0; ++suffix) {
        chosen = name + "-" + std::to_string(suffix);
    }
    _taken.insert(chosen);
    return chosen;
}

} // namespace Kor::Sorn
