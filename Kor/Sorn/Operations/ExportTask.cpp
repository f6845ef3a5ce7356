#include "Kor/Sorn/Operations/ExportTask.h"

#include <cmath>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <sstream>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/Zip.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Sorn/Operations/ProgressTask.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Kor/WebSocket/Buffer.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

constexpr double largestCoordinate = std::numeric_limits<float>::max();

const Geometry::Asset::Descriptor& FormatOf(const Settings::Export& request) {
    return Geometry::Asset::FormatDescriptor(
        static_cast<Geometry::Asset::Format>(request.format.value_or(Settings::Export::ply)));
}

// A scale of zero or below would flatten or mirror the mesh (its normals would then point
// inward), and one beyond the float range would leave no finite coordinate.
double CheckedScale(const Settings::Export& request) {
    const double scale = request.scale.value_or(1.0);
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
    const double rounded = std::round(x);
    if (!(rounded >= low)) {
        return low;
    }
    return rounded > high ? high : static_cast<int>(rounded);
}

} // namespace

std::string ExportPackageName(const Project& project) {
    return SafeFileName(project.name, Workspace::ProjectName(project.index));
}

ExportFormat::ExportFormat(const Settings::Export& request)
    : descriptor(FormatOf(request)), normals(descriptor.normals), colors(descriptor.colors),
      faces(descriptor.Triangles() || descriptor.Quads()), scale(CheckedScale(request)) {}

void ExportFormat::Scale(Geometry::AnyMesh& mesh) const {
    mesh.Scale(scale);
    for (const auto& position : mesh.positions) {
        if (!std::isfinite(position[0]) || !std::isfinite(position[1]) || !std::isfinite(position[2])) {
            ThrowCoordinatesTooLarge();
        }
    }
}

void RequireFileCoordinates(const Geometry::Mesh& mesh) {
    for (const auto& vertex : mesh.vertices_) {
        if (!(vertex.cwiseAbs().maxCoeff() <= largestCoordinate)) {
            ThrowCoordinatesTooLarge();
        }
    }
}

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
    ++_progress.current;
}

const std::string& ExportTask::CreateFolder(const Workspace& workspace) {
    _folder.reset();
    _folder.emplace(workspace, "Export");
    CreateEmptyDirectory(_folder->Path());
    return _folder->Path();
}

void ExportTask::SendArchive(const std::string& archive) {
    if (!_folder) {
        KOR_THROW("Cannot send an export archive.  There is no export folder.");
    }
    const int start = _progress.current;
    const int end = _progress.total;
    ZipDirectory(archive, _folder->Path(), [&](unsigned long index, const std::vector<std::string>& files) {
        _server.CheckForCancel();
        _progress.step = "Archiving " + fs::path(files.at(index)).filename().string();
        const double share = static_cast<double>(index) / static_cast<double>(files.size());
        _progress.current = RoundWithin(share * (end - start) + start, start, end);
        _server.SendProgress(_connection, _progressTask, _progress);
    });
    _server.CheckForCancel();
    _progress.step = "Downloading archive.";
    _progress.current = _progress.total;
    _server.SendProgress(_connection, _progressTask, _progress);
    std::string bytes;
    ReadBinary(archive, bytes);
    _server.SendBuffer(_connection, WebSocket::Buffer::Message(_task, 0, bytes.size()), bytes.data(), bytes.size());
    _folder.reset();
}

void ExportTexture(std::string& texture, const std::string& base, const std::string& directory) {
    std::error_code error;
    if (texture.empty() || !fs::is_regular_file(texture, error)) {
        texture.clear();
        return;
    }
    // A mesh file that came from elsewhere may name any file as its texture.
    if (!Workspace::ResolvesInside(texture, directory)) {
        LOG(WARNING) << "Leaving out the texture " << std::quoted(texture) << ": it is not in "
                     << std::quoted(directory) << ".";
        texture.clear();
        return;
    }
    const std::string copy = base + fs::path(texture).extension().string();
    fs::copy_file(texture, copy);
    texture = copy;
}

std::string ExportNames::Take(const std::string& name) {
    std::string chosen = name;
    for (int suffix = 2; _taken.count(chosen) != 0; ++suffix) {
        chosen = name + "-" + std::to_string(suffix);
    }
    _taken.insert(chosen);
    return chosen;
}

} // namespace Kor::Sorn
