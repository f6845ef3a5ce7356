#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <iomanip>
#include <set>
#include <string>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Sorn/Descriptors/ScanDataLayout.h"
#include "Kor/Sorn/Operations/Merge.h"
#include "Kor/Sorn/Server/ProcessingServer.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Kor/WebSocket/Buffer.h"

namespace Kor::Sorn {

namespace {

using Request = Settings::ScanData;
using Layout = Descriptors::ScanData::Buffer;
using Component = Layout::Component;

// The kinds of buffer in the order they are sent, whatever the order of the request.
constexpr std::array<Component::Type, 7> sendingOrder{Component::Position, Component::Normal,  Component::Color,
                                                      Component::UV,       Component::Quality, Component::Texture,
                                                      Component::Triangle};

const Layout& LayoutOf(Component::Type type) {
    static const std::array<Layout, 7> layouts{
        Descriptors::SingleComponentLayout(Component::Position), Descriptors::SingleComponentLayout(Component::Normal),
        Descriptors::SingleComponentLayout(Component::Color),    Descriptors::SingleComponentLayout(Component::UV),
        Descriptors::SingleComponentLayout(Component::Quality),  Descriptors::SingleComponentLayout(Component::Triangle),
        Descriptors::SingleComponentLayout(Component::Texture)};
    return layouts.at(static_cast<std::size_t>(type));
}

bool Requested(const Request& request, Request::Buffer buffer) {
    return std::any_of(request.buffers.begin(), request.buffers.end(),
                       [buffer](Request::Buffer entry) { return entry == buffer || entry == Request::All; });
}

// The kinds of buffer that the request asks for and the mesh can fill.
std::set<Component::Type> ChosenBuffers(const Request& request, const Geometry::AnyMesh& mesh,
                                        const std::vector<float>& quality) {
    std::set<Component::Type> chosen;
    const bool vertices = !mesh.positions.empty();
    const auto choose = [&](Component::Type type, bool available) {
        if (available) {
            chosen.insert(type);
        }
    };
    for (const auto buffer : request.buffers) {
        switch (buffer) {
        case Request::All:
        case Request::Position:
        case Request::Normal:
        case Request::Color:
        case Request::UV:
        case Request::Quality:
        case Request::Triangle:
        case Request::Texture:
            break;
        default:
            LOG(ERROR) << "Unknown scan buffer request: " << static_cast<int>(buffer);
        }
    }
    choose(Component::Position, vertices && Requested(request, Request::Position));
    choose(Component::Normal, mesh.HasNormals() && Requested(request, Request::Normal));
    choose(Component::Color, mesh.HasColors() && Requested(request, Request::Color));
    choose(Component::UV, mesh.HasUVs() && Requested(request, Request::UV));
    choose(Component::Quality, vertices && quality.size() == mesh.positions.size() &&
                                   Requested(request, Request::Quality));
    choose(Component::Triangle, mesh.FaceCount() > 0 && Requested(request, Request::Triangle));
    choose(Component::Texture, !mesh.texture.empty() && Requested(request, Request::Texture));
    return chosen;
}

std::vector<float> Mean(const Geometry::AnyMesh& mesh) {
    std::array<double, 3> sum{};
    for (const auto& position : mesh.positions) {
        for (int axis = 0; axis < 3; ++axis) {
            sum[axis] += position[axis];
        }
    }
    const double scale = mesh.positions.empty() ? 0.0 : 1.0 / static_cast<double>(mesh.positions.size());
    return {static_cast<float>(sum[0] * scale), static_cast<float>(sum[1] * scale), static_cast<float>(sum[2] * scale)};
}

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

std::vector<float> BoundingBox(const Geometry::AnyMesh& mesh) {
    if (mesh.positions.empty()) {
        return std::vector<float>(6, 0.0f);
    }
    const auto [minimum, maximum] = mesh.AxisAlignedBoundingBox();
    return {minimum[0], minimum[1], minimum[2], maximum[0], maximum[1], maximum[2]};
}

void AddStatistics(const Request& request, const Geometry::AnyMesh& mesh, Descriptors::ScanData& output) {
    const std::set<Request::Metadata> requested(request.metadata.begin(), request.metadata.end());
    for (const auto metadata : requested) {
        switch (metadata) {
        case Request::Mean:
            if (output.mean.empty()) {
                output.mean = Mean(mesh);
            }
            break;
        case Request::StdDev:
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
    case ScanDataType::TestScan:
        output.name = Workspace::ScanName(request.index);
        file = _workspace.TestScanFilename(request.index);
        break;
    case ScanDataType::Merge: {
        const Sorn::Merge merge(_workspace.ProjectMergeDirectory(_openProjects.Get(connection).project.index));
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
    Geometry::Asset::ReadPLY(file, mesh, true);
    // A mesh file that came from elsewhere may name any file as its texture; only images
    // beside the mesh are the scan's own and may go to a client.
    const auto directory = std::filesystem::path(file).parent_path().string();
    if (!mesh.texture.empty() && !Workspace::ResolvesInside(mesh.texture, directory)) {
        LOG(WARNING) << "Leaving out the texture " << std::quoted(mesh.texture) << " of " << std::quoted(file)
                     << ": it is not in the directory of the mesh.";
        mesh.texture.clear();
    }
    SendScanData(connection, task, request, output, mesh, {});
}

void ProcessingServer::SendScanData(Connection& connection, Task& task, const Settings::ScanData& request,
                                    Descriptors::ScanData& output, Geometry::AnyMesh& mesh,
                                    const std::vector<float>& quality) {
    mesh.Triangulate();
    if (mesh.HasFaceUVs() && Requested(request, Request::UV)) {
        mesh.Serialize();
    }
    const auto chosen = ChosenBuffers(request, mesh, quality);
    int index = 0;
    for (const auto type : sendingOrder) {
        if (chosen.count(type) == 0) {
            continue;
        }
        std::string texture;
        const void* bytes = nullptr;
        std::uint64_t size = 0;
        switch (type) {
        case Component::Position:
            bytes = mesh.positions.data();
            size = mesh.positions.size() * sizeof(mesh.positions[0]);
            break;
        case Component::Normal:
            bytes = mesh.normals.data();
            size = mesh.normals.size() * sizeof(mesh.normals[0]);
            break;
        case Component::Color:
            bytes = mesh.colors.data();
            size = mesh.colors.size() * sizeof(mesh.colors[0]);
            break;
        case Component::UV:
            bytes = mesh.uvs.data();
            size = mesh.uvs.size() * sizeof(mesh.uvs[0]);
            break;
        case Component::Quality:
            bytes = quality.data();
            size = quality.size() * sizeof(quality[0]);
            break;
        case Component::Texture:
            ReadBinary(mesh.texture, texture);
            bytes = texture.data();
            size = texture.size();
            break;
        case Component::Triangle:
            bytes = mesh.triangles.data();
            size = mesh.triangles.size() * sizeof(mesh.triangles[0]);
            break;
        }
        const auto& layout = LayoutOf(type);
        output.buffers.push_back(layout);
        SendBuffer(connection, WebSocket::Buffer::Message(task, index, size, layout), bytes, size);
        ++index;
    }
    AddStatistics(request, mesh, output);
    task.SetOutput(output);
}

} // namespace Kor::Sorn
