#include <cstdint>
#include <vector>

#include <Eigen/Core>

#include "Kor/Core/Exception.h"
#include "Kor/Core/Rotation.h"
#include "Kor/Geometry/BoundingBox.h"
#include "Kor/Geometry/Mesh.h"
#include "Kor/Geometry/PointCloud.h"
#include "Kor/Sorn/Descriptors/BoundingBox.h"
#include "Kor/Sorn/Descriptors/Transform.h"
#include "Kor/Sorn/Operations/Align.h"
#include "Kor/Sorn/Operations/ProgressTask.h"
#include "Kor/Sorn/Server/ProcessingServer.h"
#include "Kor/Sorn/Settings/Align.h"
#include "Kor/Sorn/Settings/BoundingBox.h"
#include "Kor/Sorn/Settings/CopyGroups.h"
#include "Kor/Sorn/Settings/Import.h"
#include "Kor/Sorn/Settings/RemoveVertices.h"
#include "Kor/Sorn/Settings/Smooth.h"
#include "Kor/Sorn/Workspace/Project.h"

namespace Kor::Sorn {

namespace {

bool HasScan(const Project& project, std::int32_t scan) {
    try {
        project.FindScan(scan);
        return true;
    } catch (const Kor::Exception&) {
        return false;
    }
}

} // namespace

void ProcessingServer::Align(Connection& connection, Task& task, const Settings::Align& request,
                             Sorn::OpenProject& open) {
    const auto& project = open.project;
    auto progressTask = ProgressTask(task);
    // The scans are read through the folders that the open project holds, as its edits read them.
    const auto readScan = [&open](std::int32_t scan, Geometry::PointCloud& cloud) { open.ReadScanPoints(scan, cloud); };
    const auto alignment =
        AlignGroups(request, project, readScan, ProgressRelay(*this, connection, progressTask, "Align scans"));
    const RigidTransform& transform = alignment.transform;
    const cv::Vec3d rotation = RotationVector(transform.rotation);
    Descriptors::Transform output;
    output.rotation = {rotation[0], rotation[1], rotation[2]};
    output.translation = {transform.translation[0], transform.translation[1], transform.translation[2]};
    if (alignment.fit) {
        output.matchedFraction = alignment.fit->matchedFraction;
        output.inlierRmse = alignment.fit->inlierRmse;
    }
    task.SetOutput(output);
}

// The box is measured in world coordinates over the vertices that the scans' triangles use.
void ProcessingServer::BoundingBox(Connection&, Task& task, const Settings::BoundingBox& request,
                                   Sorn::OpenProject& open) {
    const auto& project = open.project;
    std::vector<Eigen::Vector3d> points;
    Geometry::Mesh mesh;
    for (const auto& group : project.ListScans(request.selection)) {
        CheckForCancel();
        open.ReadScan(group.scan, mesh);
        mesh.RemoveUnreferencedVerticesSafe();
        const auto toWorld = project.GroupToWorld(group.index);
        points.reserve(points.size() + mesh.vertices_.size());
        for (const auto& vertex : mesh.vertices_) {
            const cv::Vec3d world = toWorld.rotation * cv::Vec3d(vertex.x(), vertex.y(), vertex.z()) + toWorld.translation;
            points.emplace_back(world[0], world[1], world[2]);
        }
    }
    CheckForCancel();
    const Geometry::BoundingBox box(points, request.axisAligned);
    Descriptors::BoundingBox output;
    output.center.assign(box.center.begin(), box.center.end());
    output.size.assign(box.size.begin(), box.size.end());
    output.rotation.assign(box.rotation.begin(), box.rotation.end());
    output.transform = Descriptors::BoxTransform(output);
    task.SetOutput(output);
}

void ProcessingServer::Smooth(Connection& connection, Task& task, Sorn::OpenProject& open,
                              const TaskInput::Request<Settings::Smooth>& request) {
    auto progressTask = ProgressTask(task);
    open.Smooth(task, request, ProgressRelay(*this, connection, progressTask, "Smooth scans"));
}

void ProcessingServer::CopyGroups(Connection& connection, Task& task, Sorn::OpenProject& open,
                                  const TaskInput::Request<Settings::CopyGroups>& request) {
    auto progressTask = ProgressTask(task);
    open.CopyGroups(task, request, ProgressRelay(*this, connection, progressTask, "Copy groups"));
}

// The operation asks for one buffer per listed scan and skips a scan whose buffer does not
// come. After one wait has run out, later scans take only buffers that are already there: a
// client that sends none would otherwise hold the task thread for a full wait per scan.
void ProcessingServer::RemoveVertices(Connection& connection, Task& task, Sorn::OpenProject& open,
                                      const TaskInput::OptionalRequest<Settings::RemoveVertices>& request) {
    // The buffers of all listed scans are awaited outside the handler lane, not only the first;
    // a scan that does not exist takes no buffer, and its step fails at once.
    std::vector<int> uploads;
    for (std::size_t i = 0; i < request.scans.size(); ++i) {
        if (HasScan(open.project, request.scans[i])) {
            uploads.push_back(static_cast<int>(i));
        }
    }
    AwaitUploads(connection, task, uploads, _uploadTimeoutMilliseconds);
    int timeoutMilliseconds = _uploadTimeoutMilliseconds;
    open.RemoveVertices(task, request, [&](std::int32_t index) {
        try {
            return GetBuffer(connection, task, index, timeoutMilliseconds);
        } catch (...) {
            timeoutMilliseconds = 0;
            throw;
        }
    });
}

void ProcessingServer::Import(Connection& connection, Task& task, Sorn::OpenProject& open, WebSocket::Buffer buffer,
                              const TaskInput::OptionalRequest<Settings::Import>& request) {
    CheckForCancel();
    auto progressTask = ProgressTask(task);
    open.Import(task, request, buffer, ProgressRelay(*this, connection, progressTask, "Import"));
}

} // namespace Kor::Sorn
