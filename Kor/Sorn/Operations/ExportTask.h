#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "Kor/Core/FolderHandle.h"
#include "Kor/Geometry/Asset/Format.h"
#include "Kor/Sorn/Operations/ResultFolder.h"
#include "Kor/Sorn/Settings/Export.h"
#include "Kor/Sorn/Workspace/Project.h"
#include "Kor/Sorn/Workspace/WorkingPath.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/WebSocket/TaskServer.h"

namespace Kor::Geometry {
struct AnyMesh;
class Mesh;
}

namespace Kor::Sorn {

// The name of the files that stand for the whole project: its name as a safe file name.
std::string ExportPackageName(const Project& project);

// What an export request asks of the written file: the format's row with its write flags, and
// the scale.
class ExportFormat {
public:
    explicit ExportFormat(const Settings::Export& request);

    const Geometry::Asset::Descriptor& descriptor;
    const bool normals;
    const bool colors;
    const bool faces;
    const double scale;

    const std::string& Extension() const { return descriptor.extension; }
    bool IsOBJ() const { return descriptor.format == Geometry::Asset::Format::OBJ; }
    // Scales the mesh's positions; coordinates that a mesh file cannot hold fail the export.
    void Scale(Geometry::AnyMesh& mesh) const;
};

// Throws unless every coordinate of the mesh fits a float, as the mesh files store them.
void RequireFileCoordinates(const Geometry::Mesh& mesh);

// The course that the tasks sending meshes as a zip archive share: progress records on a task
// object of their own (the received task's "Index" and "Type" only) under the task's type, a
// cancellation check before each, the export folder in the workspace's temporary directory
// (removed however the task ends), and the archive sent as buffer 0.
//
// The export folder is reached from the workspace root through folders alone and held from then on
// (ResultFolder): the files are written into it, zipped and read back through the folder held, so
// that a link swapped in on the way to it meanwhile leads no write or read out of the workspace.
class ExportTask {
public:
    ExportTask(WebSocket::TaskServer& server, const std::weak_ptr<void>& connection, const WebSocket::Task& task,
               int total);

    // Checks for a cancel, sends the step at the current count, then counts on.
    void Step(const std::string& text);
    // Makes the export folder exist and be empty, and holds it; returns the path by which writers
    // that take a path reach it: through the descriptor of the folder held.
    const std::string& CreateFolder(const Workspace& workspace);
    // Runs a step that writes into the export folder by the path that CreateFolder gave; what it
    // throws names the folder by its place in the workspace instead.
    void Writing(const std::function<void()>& write) const;
    // Zips every file of the export folder into the archive (a path inside the folder), with a
    // step per file spread over the counts left, announces the transfer, sends the archive as
    // buffer 0 of the received task and removes the folder.
    void SendArchive(const std::string& archive);

private:
    WebSocket::TaskServer& _server;
    std::weak_ptr<void> _connection;
    const WebSocket::Task& _task;
    WebSocket::Task _progressTask;
    WebSocket::Progress _progress;
    std::optional<WorkingPath> _folder;
    std::optional<ResultFolder> _held;
    std::string _heldPath;
};

// Copies the texture to base + its extension when it is a file below the scan's folder held, and
// points the path at the copy. Otherwise the path is cleared: the exported file then names no
// texture, since nothing outside the archive is sent and none of it may be referred to. The file is
// reached from the folder through folders alone and read from the descriptor opened: a symbolic
// link on the way or in its place fails the export with "Cannot use <path>: <link> is a symbolic
// link, which is never followed.", and a named pipe, a socket or a device in its place, which is
// not opened, with "Cannot read from <path>: it is a named pipe, not a file." and the like.
void ExportTexture(std::string& texture, const std::string& base, const FileSystem::FolderHandle& directory);

// Unique file names for the meshes of one export: a name that was taken gets "-2", "-3" and so
// on, the first that is free.
class ExportNames {
public:
    std::string Take(const std::string& name);

private:
    std::set<std::string> _taken;
};

} // namespace Kor::Sorn
