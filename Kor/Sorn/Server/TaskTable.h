#pragma once

#include <set>
#include <string>

#include "Kor/Sorn/SornTask.h"

namespace Kor::Sorn::TaskTable {

// Who answers a task.
enum class Owner {
    Processing,  // a handler of the processing server, on a scanner and in the engine alike
    OpenProject, // a step of the connection's open project, run by the processing server
    Engine,      // the engine's own handler; a scanner does not know the task
    Scanner,     // the scanner's own, beyond the processing server: the engine relays it
};

// Where an engine linked to a scanner sends a task.
enum class Route {
    Local,       // served by the engine itself; relayed only while the engine passes everything through
    Link,        // the link to the scanner itself: served by the engine even while it passes through
    Relayed,     // sent to the scanner, which holds what the task reads or changes
    Calibration, // sent to the scanner, which processes the captures itself while the task runs
};

// Every task once, in the order of its number: its name, who answers it, the handler that does
// (a member of the processing server, the open project or the engine; none for the scanner's
// own) and its route. A handler's input is the type of its parameter after the task; see
// ProcessingServer::Serve.
// clang-format off
#define KOR_SORN_TASK_TABLE(row)                                                                \
    row(CaptureCalibrationImage, Scanner, none, Relayed)                                        \
    row(DownloadCalibrationData, Scanner, none, Relayed)                                        \
    row(ProcessCalibrationData, Scanner, none, Relayed)                                         \
    row(UploadCalibrationResult, Scanner, none, Relayed)                                        \
    row(SetProcessingDevices, Processing, SetProcessingDevices, Local)                          \
    row(SetCalibrationCards, Processing, SetCalibrationCards, Local)                            \
    row(SetExposure, Scanner, none, Relayed)                                                    \
    row(SetAnalogGain, Scanner, none, Relayed)                                                  \
    row(SetDigitalGain, Scanner, none, Relayed)                                                 \
    row(SetFocus, Scanner, none, Relayed)                                                       \
    row(DownloadFile, Processing, DownloadFile, Local)                                          \
    row(UploadFile, Processing, UploadFile, Local)                                              \
    row(SynchronizeTestScanIndex, Processing, SynchronizeTestScanIndexTo, Local)                \
    row(TestScanIndexes, Processing, TestScanIndexes, Local)                                    \
    row(TestScanNames, Processing, TestScanNames, Local)                                        \
    row(TestScanData, Processing, TestScanData, Local)                                          \
    row(NewTestScan, Scanner, none, Relayed)                                                    \
    row(RemoveTestScans, Processing, RemoveTestScansAt, Local)                                  \
    row(ClearTestScans, Processing, ClearTestScans, Local)                                      \
    row(AlignTestScans, Scanner, none, Relayed)                                                 \
    row(CaptureImage, Scanner, none, Relayed)                                                   \
    row(SystemInfo, Scanner, none, Relayed)                                                     \
    row(ListSettings, Processing, ListSettings, Relayed)                                        \
    row(PushSettings, Processing, PushSettings, Relayed)                                        \
    row(PopSettings, Scanner, none, Relayed)                                                    \
    row(UpdateSettings, Processing, UpdateScannerSettings, Relayed)                             \
    row(ClearSettings, Processing, ClearSettings, Relayed)                                      \
    row(CameraCalibration, Scanner, none, Relayed)                                              \
    row(TurntableCalibration, Scanner, none, Relayed)                                           \
    row(CalibrationCaptureTargets, Scanner, none, Relayed)                                      \
    row(CalibrateCameras, Scanner, none, Calibration)                                           \
    row(CalibrateTurntable, Scanner, none, Calibration)                                         \
    row(RestoreFactoryCalibration, Scanner, none, Calibration)                                  \
    row(StartVideo, Scanner, none, Relayed)                                                     \
    row(StopVideo, Scanner, none, Relayed)                                                      \
    row(SetCameras, Scanner, none, Relayed)                                                     \
    row(SetProjector, Scanner, none, Relayed)                                                   \
    row(HasCameras, Scanner, none, Relayed)                                                     \
    row(HasProjector, Scanner, none, Relayed)                                                   \
    row(HasTurntable, Scanner, none, Relayed)                                                   \
    row(AutoFocus, Scanner, none, Relayed)                                                      \
    row(TurntablePose, Scanner, none, Relayed)                                                  \
    row(SetTurntablePosition, Scanner, none, Relayed)                                           \
    row(RotateTurntableTo, Scanner, none, Relayed)                                              \
    row(RotateTurntable, Scanner, none, Relayed)                                                \
    row(DetectCalibrationCard, Scanner, none, Relayed)                                          \
    row(ListProjects, Processing, ListProjects, Local)                                          \
    row(DownloadProject, Processing, DownloadProject, Local)                                    \
    row(UploadProject, Processing, UploadProject, Local)                                        \
    row(SetProject, Processing, SetProject, Local)                                              \
    row(NewProject, Processing, NewProject, Local)                                              \
    row(OpenProject, Processing, OpenProject, Local)                                            \
    row(CloseProject, Processing, CloseProject, Local)                                          \
    row(CopyProject, Processing, CopyProject, Local)                                            \
    row(RemoveProjects, Processing, RemoveProjects, Local)                                      \
    row(ClearProjectActions, Processing, ClearProjectActions, Local)                            \
    row(ListProjectActions, OpenProject, ListActions, Local)                                    \
    row(UndoProjectActions, OpenProject, Undo, Local)                                           \
    row(RedoProjectActions, OpenProject, Redo, Local)                                           \
    row(ListScans, Processing, ListScans, Local)                                                \
    row(ScanData, Processing, ScanData, Local)                                                  \
    row(NewScan, Engine, NewScan, Local)                                                        \
    row(ListGroups, Processing, ListGroups, Local)                                              \
    row(SetGroup, OpenProject, SetGroup, Local)                                                 \
    row(NewGroup, OpenProject, NewGroup, Local)                                                 \
    row(MoveGroup, OpenProject, MoveGroup, Local)                                               \
    row(CopyGroups, Processing, CopyGroups, Local)                                              \
    row(FlattenGroup, OpenProject, FlattenGroup, Local)                                         \
    row(SplitGroup, OpenProject, SplitGroup, Local)                                             \
    row(RemoveGroups, OpenProject, RemoveGroups, Local)                                         \
    row(TransformGroup, OpenProject, TransformGroup, Local)                                     \
    row(BoundingBox, Processing, BoundingBox, Local)                                            \
    row(Align, Processing, Align, Local)                                                        \
    row(Smooth, Processing, Smooth, Local)                                                      \
    row(Merge, Processing, Merge, Local)                                                        \
    row(MergeData, Processing, MergeData, Local)                                                \
    row(AddMergeToProject, OpenProject, AddMerge, Local)                                        \
    row(ListExportFormats, Processing, ListExportFormats, Local)                                \
    row(Export, Processing, Export, Local)                                                      \
    row(ExportHeatMap, Processing, ExportHeatMap, Local)                                        \
    row(ExportMerge, Processing, ExportMerge, Local)                                            \
    row(ExportLogs, Processing, ExportLogs, Local)                                              \
    row(ExportFactoryCalibrationLogs, Scanner, none, Relayed)                                   \
    row(Import, Processing, Import, Local)                                                      \
    row(ListWifi, Scanner, none, Relayed)                                                       \
    row(ConnectWifi, Scanner, none, Relayed)                                                    \
    row(ForgetWifi, Scanner, none, Relayed)                                                     \
    row(ListNetworkInterfaces, Scanner, none, Relayed)                                          \
    row(DepthMap, Scanner, none, Relayed)                                                       \
    row(HeatMap, Processing, HeatMap, Local)                                                    \
    row(RemoveVertices, Processing, RemoveVertices, Local)                                      \
    row(ListSoftware, Scanner, none, Relayed)                                                   \
    row(UpdateSoftware, Scanner, none, Relayed)                                                 \
    row(FactoryReset, Scanner, none, Relayed)                                                   \
    row(Reboot, Scanner, none, Relayed)                                                         \
    row(Shutdown, Scanner, none, Relayed)                                                       \
    row(GetProtocolInfo, Processing, GetProtocolInfo, Local)                                    \
    row(ConnectScanner, Engine, ConnectScannerTask, Link)                                       \
    row(DisconnectScanner, Engine, DisconnectScannerTask, Link)                                 \
    row(GetScannerStatus, Engine, GetScannerStatus, Link)                                       \
    row(ListScannerProjects, Engine, ListScannerProjectsTask, Local)                            \
    row(PushProject, Engine, PushProjectTask, Local)                                            \
    row(PullProject, Engine, PullProjectTask, Local)                                            \
    row(RemoveScannerProjects, Engine, RemoveScannerProjectsTask, Local)                        \
    row(DownloadScannerProject, Engine, DownloadScannerProjectTask, Local)                      \
    row(StorageInfo, Engine, StorageInfoTask, Local)                                            \
    row(DiscoverScanners, Engine, DiscoverScannersTask, Local)
// clang-format on

struct Row {
    SornTask::Type type;
    Owner owner;
    Route route;
};

#define KOR_SORN_TASK_TABLE_ROW(name, owner, handler, route) Row{SornTask::name, Owner::owner, Route::route},
inline constexpr Row rows[] = {KOR_SORN_TASK_TABLE(KOR_SORN_TASK_TABLE_ROW)};
#undef KOR_SORN_TASK_TABLE_ROW

// The row of the task of that name; null for a name that is no task.
const Row* Find(const std::string& name);

// The route of the task of that name. A name that is no task goes to the scanner, which answers
// it.
Route RouteOf(const std::string& name);

// Whether an engine linked to a scanner sends the task there; passthrough is the engine's mode
// in which it serves nothing but the link.
bool Relayed(const std::string& name, bool passthrough);

// The names of the rows that pass the test.
template <typename Test>
std::set<std::string> Names(Test test) {
    std::set<std::string> names;
    for (const auto& row : rows) {
        if (test(row)) {
            names.insert(SornTask::Name(row.type));
        }
    }
    return names;
}

} // namespace Kor::Sorn::TaskTable
