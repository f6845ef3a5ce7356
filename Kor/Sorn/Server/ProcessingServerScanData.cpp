/*
 * Answers a client's request for the mesh of a project scan, a test scan or a merge step. Three
 * thin task handlers pass their type to one SendScanData, which picks the name and the PLY file,
 * reads the mesh and settles which texture may be used. A second SendScanData then sends the
 * buffers that MeshBuffers lays out, adds the requested statistics and sets the task's output. One
 * descriptor is filled along the way: name and index first, then the buffer layouts, then the
 * statistics.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <set>
#include <string>

#include <fcntl.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/String.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Sorn/Descriptors/ScanDataLayout.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Kor/Sorn/Server/MeshBuffers.h"
#include "Kor/Sorn/Server/ProcessingServer.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Kor/WebSocket/Buffer.h"

namespace Kor::Sorn {

namespace {

using Request = Settings::ScanData;
using Layout = Descriptors::ScanData::Buffer;
using Component = Layout::Component;

// Sums in double, so that many float coordinates added up do not lose precision, and narrows only
// the result.
std::vector<float> Mean(const Geometry::AnyMesh& mesh) {
    std::array<double, 3> sum{};
    for (const auto& position : mesh.positions) {
        for (int axis = 0; axis < 3; ++axis) {
            sum[axis] += position[axis];
        }
    }
    // A mesh without points gets the scale 0, so the mean is three zeros instead of the NaN of
    // 0/0.
    const double scale = mesh.positions.empty() ? 0.0 : 1.0 / static_cast<double>(mesh.positions.size());
    return {static_cast<float>(sum[0] * scale), static_cast<float>(sum[1] * scale), static_cast<float>(sum[2] * scale)};
}

// Divides by the number of points, not by one less: x values 1 and 3 with mean 2 give squares
// summing to 2, times 1/2, so the deviation is 1. The mean must hold three values and belong to
// the same mesh.
std::vector<float> StandardDeviation(const Geometry::AnyMesh& mesh, const std::vector<float>& mean) {
    std::array<double, 3> sum{};
    for (const auto& position : mesh.positions) {
        for (int axis = 0; axis < 3; ++axis) {
            const double difference = static_cast<double>(position[axis]) - mean[axis];
            sum[axis] += difference * difference;
        }
    }
    const double scale = mesh.positions.empty() ? 0.0 : 1.0 / static_cast<double>(mesh.positions.size());
    std::vector<float> deviation(3);
    for (int axis = 0; axis < 3; ++axis) {
        deviation[axis] = static_cast<float>(std::sqrt(sum[axis] * scale));
    }
    return deviation;
}

// Six values, the minimum corner before the maximum; an empty mesh gives six zeros, without asking
// it for its bounds.
std::vector<float> BoundingBox(const Geometry::AnyMesh& mesh) {
    if (mesh.positions.empty()) {
        return std::vector<float>(6, 0.0f);
    }
    const auto [minimum, maximum] = mesh.AxisAlignedBoundingBox();
    return {minimum[0], minimum[1], minimum[2], maximum[0], maximum[1], maximum[2]};
}

void AddStatistics(const Request& request, const Geometry::AnyMesh& mesh, Descriptors::ScanData& output) {
    // The set drops repeated requests, so each statistic is worked out at most once.
    const std::set<Request::Metadata> requested(request.metadata.begin(), request.metadata.end());
    for (const auto metadata : requested) {
        switch (metadata) {
        case Request::Mean:
            if (output.mean.empty()) {
                output.mean = Mean(mesh);
            }
            break;
        case Request::StdDev:
            // The deviation needs the mean, so a request for the deviation alone fills in the mean
            // of the output too.
            if (output.mean.empty()) {
                output.mean = Mean(mesh);
            }
            output.stddev = StandardDeviation(mesh, output.mean);
            break;
        case Request::AxisAlignedBoundingBox:
            output.axisAlignedBoundingBox = BoundingBox(mesh);
            break;
        default:
            LOG(ERROR) << "Unhandled scan metadata request: " << static_cast<int>(metadata);
        }
    }
}

} // namespace

void ProcessingServer::ScanData(Connection& connection, Task& task, const Request& request) {
    SendScanData(connection, task, request, ScanDataType::Scan);
}

void ProcessingServer::TestScanData(Connection& connection, Task& task, const Request& request) {
    SendScanData(connection, task, request, ScanDataType::TestScan);
}

void ProcessingServer::MergeData(Connection& connection, Task& task, const Request& request) {
    SendScanData(connection, task, request, ScanDataType::Merge);
}

void ProcessingServer::SendScanData(Connection& connection, Task& task, const Request& request, ScanDataType type) {
    Descriptors::ScanData output;
    std::string file;
    switch (type) {
    case ScanDataType::Scan: {
        const auto& project = _openProjects.Get(connection).project;
        output.name = project.FindScan(request.index).name;
        file = _workspace.ScanFilename(project.index, request.index);
        break;
    }
    // Unlike the other two types, a test scan needs no open project on the connection.
    case ScanDataType::TestScan:
        output.name = Workspace::ScanName(request.index);
        file = _workspace.TestScanFilename(request.index);
        break;
    case ScanDataType::Merge: {
        const Sorn::Merge merge(_workspace, _openProjects.Get(connection).project.index);
        // The last step is asked for first, so that a project without a merge fails with the
        // merge's message whatever step the request names.
        const std::int32_t lastStep = merge.LastStep();
        file = merge.MeshFilename(request.mergeStep ? static_cast<std::int32_t>(*request.mergeStep) : lastStep);
        output.name = "Merge";
        break;
    }
    default:
        KOR_THROW("Unhandled scan data type.");
    }
    output.index = type == ScanDataType::Merge ? 0 : request.index;
    Geometry::AnyMesh mesh;
    // O_NONBLOCK keeps the open from waiting for a writer if a named pipe lies at the path.
    Geometry::Asset::ReadPLY(_workspace.OpenFile(file, O_RDONLY | O_NONBLOCK), file, mesh, true);
    // A mesh file that came from elsewhere may name any file as its texture; only images
    // beside the mesh are the scan's own and may go to a client. They are read as the mesh is,
    // through the folders held (SendScanData), so no link leads the reading elsewhere: a link
    // there fails the reading with the link's sentence.
    const auto directory = std::filesystem::path(file).parent_path().string();
    if (!mesh.texture.empty()) {
        // The comparison is on the text of the paths. With the mesh in /a/b, /a/b/c/../t.png
        // becomes t.png and stays, while /a/t.png becomes ../t.png and is dropped. A relative
        // texture name against an absolute directory gives an empty path and is dropped as well.
        const auto inside = std::filesystem::path(mesh.texture)
                                .lexically_normal()
                                .lexically_relative(std::filesystem::path(directory).lexically_normal());
        if (inside.empty() || *inside.begin() == ".." || inside == ".") {
            LOG(WARNING) << "Leaving out the texture " << Quoted(mesh.texture) << " of " << Quoted(file)
                         << ": it is not in the directory of the mesh.";
            mesh.texture.clear();
        } else {
            // Rebuilt from the normalized remainder, so the path read later has no ".." after the
            // directory.
            mesh.texture = directory + "/" + inside.string();
        }
    }
    SendScanData(connection, task, request, output, mesh, {});
}

// The index in a buffer's message equals the position of its layout in output.buffers, which lets
// a client pair the two. The output is set only after the last buffer has been passed to
// SendBuffer.
void ProcessingServer::SendScanData(Connection& connection, Task& task, const Settings::ScanData& request,
                                    Descriptors::ScanData& output, Geometry::AnyMesh& mesh,
                                    const std::vector<float>& quality) {
    int index = 0;
    for (const auto& buffer : MeshBuffers(request, mesh, quality)) {
        std::string texture;
        const void* bytes = buffer.bytes;
        std::uint64_t size = buffer.size;
        // A texture buffer names a file instead of carrying bytes: its contents and their size
        // replace the buffer's own. The string lives for one pass of the loop, so it outlasts the
        // SendBuffer call that reads from it.
        if (!buffer.textureFile.empty()) {
            _workspace.ReadFile(buffer.textureFile, texture);
            bytes = texture.data();
            size = texture.size();
        }
        output.buffers.push_back(buffer.layout);
        SendBuffer(connection, WebSocket::Buffer::Message(task, index, size, buffer.layout), bytes, size);
        ++index;
    }
    AddStatistics(request, mesh, output);
    task.SetOutput(output);
}

} // namespace Kor::Sorn
