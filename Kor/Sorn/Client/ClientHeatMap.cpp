/*
 * Requests a heat map for a fixed project, source and target, then writes it to the current
 * directory twice: as a mesh coloured on the client and as an archive exported by the server. The
 * task's buffers are turned into typed records, checked against one another and coloured from the
 * returned statistics before the mesh is written. A failed check throws, so neither file is
 * written from inconsistent data.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "Kor/Core/Exception.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/PLY.h"
#include "Kor/Measure/HeatMap/ColorRamp.h"
#include "Kor/Sorn/Client/Client.h"
#include "Kor/Sorn/Descriptors/HeatMap.h"
#include "Kor/Sorn/Descriptors/ScanDataLayout.h"
#include "Kor/Sorn/Settings/HeatMap.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace Kor::Sorn {

namespace {

constexpr int openProjectMilliseconds = 5000;
constexpr int heatMapMilliseconds = 60000;
constexpr int bufferMilliseconds = 5000;
constexpr int heatMapProject = 4;
constexpr int heatMapSource = 2;
constexpr int heatMapTarget = 3;

using Vector3 = Geometry::AnyMesh::Vector3;

// Copies whole records of `recordBytes` out of a payload that must hold nothing else.
template <typename Record>
std::vector<Record> Records(const std::string& payload, const char* what) {
    // For 4-byte floats, 12 bytes give 3 records, while 10 bytes leave a remainder of 2 and are
    // refused.
    if (payload.size() % sizeof(Record) != 0) {
        KOR_THROW(std::string("The heat map's ") + what + " buffer of " + std::to_string(payload.size()) +
                  " bytes is not a whole number of " + std::to_string(sizeof(Record)) + "-byte records.");
    }
    std::vector<Record> records(payload.size() / sizeof(Record));
    // An empty vector may return a null pointer, which memcpy must not be given even for zero
    // bytes.
    if (!records.empty()) {
        std::memcpy(records.data(), payload.data(), payload.size());
    }
    return records;
}

std::vector<Vector3> DistanceColors(const std::vector<float>& distances, const Descriptors::HeatMap& statistics) {
    const float radius = 2.0f * statistics.stddev;
    // Written as a negated comparison so that a NaN deviation is refused along with zero and
    // negative ones.
    if (!(radius > 0.0f)) {
        KOR_THROW("Assertion failed: radius > 0.0");
    }
    // The ramp spans four standard deviations around the mean, shifted up if it would start below
    // zero. Mean 3 and deviation 1 give radius 2, lower 1, scale 0.25 and offset -0.25, so
    // distance 1 maps to 0 and 5 to 1. With mean 1, lower is held at 0 and the span becomes 0 to
    // 4.
    const double lower = std::max(0.0, static_cast<double>(statistics.mean) - radius);
    const auto scale = static_cast<float>(1.0 / ((lower + 2.0 * radius) - lower));
    const auto offset = static_cast<float>(-static_cast<double>(scale) * lower);
    std::vector<Vector3> colors;
    colors.reserve(distances.size());
    for (const float distance : distances) {
        colors.push_back(Measure::HeatMap::RampColor(distance * scale + offset));
    }
    return colors;
}

} // namespace

void Client::HeatMap() {
    // The project must be open first, as the heat map request names only sources and targets.
    SendCompleted(SornTask::OpenProject, nlohmann::json(heatMapProject), openProjectMilliseconds);

    Settings::HeatMap request;
    request.sources = {heatMapSource};
    request.targets = {heatMapTarget};
    const auto task = SendCompleted(SornTask::HeatMap, nlohmann::json(request), heatMapMilliseconds);
    const auto statistics = task.Output<Descriptors::HeatMap>();
    std::cout << "Heat map:\n" << nlohmann::json(statistics).dump() << '\n' << std::flush;
    const auto buffers = GetBuffers(task, {0, 1, 2}, 0);
    for (const auto& [index, buffer] : buffers) {
        std::cout << "Buffer " << index << ": " << buffer.descriptor.dump() << '\n';
    }
    std::cout << std::flush;

    Geometry::AnyMesh mesh;
    mesh.positions = Records<Vector3>(buffers.at(0).data, "position");
    const auto distances = Records<float>(buffers.at(1).data, "distance");
    mesh.triangles = Records<Geometry::AnyMesh::Triangle>(buffers.at(2).data, "triangle");
    // Colours are matched to vertices by position in the list, so there must be exactly one
    // distance per vertex.
    if (distances.size() != mesh.positions.size()) {
        KOR_THROW("The heat map holds " + std::to_string(distances.size()) + " distances for " +
                  std::to_string(mesh.positions.size()) + " vertices.");
    }
    // Calling front() on an empty vector is undefined, hence the null pointer, which goes with a
    // count of 0. Otherwise the triangles are read as one flat run of three indices each.
    Descriptors::CheckTriangleIndices(mesh.triangles.empty() ? nullptr : mesh.triangles.front().data(),
                                      3 * mesh.triangles.size(), mesh.positions.size());
    mesh.colors = DistanceColors(distances, statistics);
    Geometry::Asset::WritePLY("./heatmap.ply", mesh);

    Settings::Export exportSettings;
    exportSettings.color.emplace();
    // This range applies to the server's export only; the local mesh keeps the range derived from
    // the statistics.
    exportSettings.color->min = 1.0f;
    exportSettings.color->max = 20.0f;
    const auto exportTask = SendCompleted(SornTask::ExportHeatMap, nlohmann::json(exportSettings), heatMapMilliseconds);
    const auto archive = GetBuffer(exportTask, 0, Scaled(bufferMilliseconds));
    std::cout << "Export buffer: " << archive.descriptor.dump() << '\n' << std::flush;
    WriteBinary("./heatmap.zip", archive.data);
}

} // namespace Kor::Sorn
