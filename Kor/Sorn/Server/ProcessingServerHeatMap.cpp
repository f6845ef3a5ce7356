#include <string>
#include <vector>

#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/ReadWrite.h"
#include "Kor/Sorn/Operations/ExportTask.h"
#include "Kor/Sorn/Operations/HeatMap.h"
#include "Kor/Sorn/Server/ProcessingServer.h"
#include "Kor/Sorn/Settings/HeatMap.h"

namespace Kor::Sorn {

void ProcessingServer::HeatMap(Connection& connection, Task& task,
                               const TaskInput::OptionalRequest<Settings::HeatMap>& request, Sorn::OpenProject& open) {
    const Project& project = open.project;
    const auto sources = Sorn::HeatMap::Scans(request.sources, project, _workspace);
    const auto targets = Sorn::HeatMap::Scans(request.targets, project, _workspace);
    Sorn::HeatMap heatMap(_workspace, project.index, sources, targets, request.outlierDistance.value_or(0.0f));
    // Everything is computed before the first buffer goes, so that a failure sends none.
    const auto sent = _heatMapBuffers.Get(heatMap);
    const Descriptors::HeatMap statistics = DistanceStatistics(sent->distances, heatMap.OutlierDistance());
    int index = 0;
    for (const auto& buffer : sent->buffers) {
        SendBuffer(connection, WebSocket::Buffer::Message(task, index++, buffer.payload.Size(), buffer.layout),
                   buffer.payload);
    }
    // The buffer layouts travel in the buffer headers; the answer is the statistics.
    task.SetOutput(statistics);
    _keepMemoryAfterTask = !heatMap.Built();
}

void ProcessingServer::ExportHeatMap(Connection& connection, Task& task,
                                     const TaskInput::OptionalRequest<Settings::Export>& request,
                                     Sorn::OpenProject& open) {
    const Project& project = open.project;
    const ExportFormat format(request);
    ExportTask exportTask(*this, connection, task, format.IsOBJ() ? 4 : 3);
    exportTask.Step("Processing heat map scan.");
    const std::string base = exportTask.CreateFolder(_workspace) + "/" + ExportPackageName(project);
    // The heat map of the folder as the last "HeatMap" task left it; the colours and the scale
    // apply to this copy only, not to its cached files.
    Sorn::HeatMap heatMap(_workspace, project.index);
    Geometry::AnyMesh& mesh = heatMap.SetColors(request.color);
    format.Scale(mesh);
    exportTask.Writing([&] {
        Geometry::Asset::Write(base + format.Extension(), mesh, format.normals, format.colors, format.faces, false);
    });
    exportTask.SendArchive(base + ".zip");
}

} // namespace Kor::Sorn
