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

// What the processing server does with the memory a task's handler used once the task is done.
enum class Memory {
    Keep,    // little, or soon needed again
    Release, // handed back to the system: the task worked on or let go of whole meshes
};

// Every task once, in the order of its number: its name, who answers it, the handler that does
// (a member of the processing server, the open project or the engine; none for the scanner's
// own), its route and what becomes of the memory its handler used. A handler's input is the
// type of its parameter after the task; see ProcessingServer::Serve.
// clang-format off
#define KOR_SORN_TASK_TABLE(row)                                                                    \
    row(CaptureCalibrationImage, Scanner, none, Relayed, Keep)                                      \
    row(DownloadCalibrationData, Scanner, none, Relayed, Keep)                                      \
    row(ProcessCalibrationData, Scanner, none, Relayed, Keep)                                       \
    row(UploadCalibrationResult, Scanner, none, Relayed, Keep)                                      \
    row(SetProcessingDevices, Processing, SetProcessingDevices, Local, Keep)                        \
    row(SetCalibrationCards, Processing, SetCalibrationCards, Local, Keep)                          \
    row(SetExposure, Scanner, none, Relayed, Keep)                                                  \
    row(SetAnalogGain, Scanner, none, Relayed, Keep)                                                \
    row(SetDigitalGain, Scanner, none, Relayed, Keep)                                               \
    row(SetFocus, Scanner, none, Relayed, Keep)                                                     \
    row(DownloadFile, Processing, DownloadFile, Local, Keep)                                        \
    row(UploadFile, Processing, UploadFile, Local, Keep)                                            \
    row(SynchronizeTestScanIndex, Processing, SynchronizeTestScanIndex, Local, Keep)                \
    row(TestScanIndexes, Processing, TestScanIndexes, Local, Keep)                                  \
    row(TestScanNames, Processing, TestScanNames, Local, Keep)                                      \
    row(TestScanData, Processing, TestScanData, Local, Keep)                                        \
    row(NewTestScan, Scanner, none, Relayed, Keep)                                                  \
    row(RemoveTestScans, Processing, RemoveTestScans, Local, Keep)                                  \
    row(ClearTestScans, Processing, ClearTestScans, Local, Keep)                                    \
    row(AlignTestScans, Scanner, none, Relayed, Keep)                                               \
    row(CaptureImage, Scanner, none, Relayed, Keep)                                                 \
    row(SystemInfo, Scanner, none, Relayed, Keep)                                                   \
    row(ListSettings, Processing, ListSettings, Relayed, Keep)                                      \
    row(PushSettings, Processing, PushSettings, Relayed, Keep)                                      \
    row(PopSettings, Scanner, none, Relayed, Keep)                                                  \
    row(UpdateSettings, Processing, UpdateSettings, Relayed, Keep)                                  \
    row(ClearSettings, Processing, ClearSettings, Relayed, Keep)                                    \
    row(CameraCalibration, Scanner, none, Relayed, Keep)                                            \
    row(TurntableCalibration, Scanner, none, Relayed, Keep)                                         \
    row(CalibrationCaptureTargets, Scanner, none, Relayed, Keep)                                    \
    row(CalibrateCameras, Scanner, none, Calibration, Keep)                                         \
    row(CalibrateTurntable, Scanner, none, Calibration, Keep)                                       \
    row(RestoreFactoryCalibration, Scanner, none, Calibration, Keep)                                \
    row(StartVideo, Scanner, none, Relayed, Keep)                                                   \
    row(StopVideo, Scanner, none, Relayed, Keep)                                                    \
    row(SetCameras, Scanner, none, Relayed, Keep)                                                   \
    row(SetProjector, Scanner, none, Relayed, Keep)                                                 \
    row(HasCameras, Scanner, none, Relayed, Keep)                                                   \
    row(HasProjector, Scanner, none, Relayed, Keep)                                                 \
    row(HasTurntable, Scanner, none, Relayed, Keep)                                                 \
    row(AutoFocus, Scanner, none, Relayed, Keep)                                                    \
    row(TurntablePose, Scanner, none, Relayed, Keep)                                                \
    row(SetTurntablePosition, Scanner, none, Relayed, Keep)                                         \
    row(RotateTurntableTo, Scanner, none, Relayed, Keep)                                            \
    row(RotateTurntable, Scanner, none, Relayed, Keep)                                              \
    row(DetectCalibrationCard, Scanner, none, Relayed, Keep)                                        \
    row(ListProjects, Processing, ListProjects, Local, Keep)                                        \
    row(DownloadProject, Processing, DownloadProject, Local, Keep)                                  \
    row(UploadProject, Processing, UploadProject, Local, Keep)                                      \
    row(SetProject, Processing, SetProject, Local, Keep)                                            \
    row(NewProject, Processing, NewProject, Local, Keep)                                            \
    row(OpenProject, Processing, OpenProject, Local, Keep)                                          \
    row(CloseProject, Processing, CloseProject, Local, Release)                                     \
    row(CopyProject, Processing, CopyProject, Local, Keep)                                          \
    row(RemoveProjects, Processing, RemoveProjects, Local, Keep)                                    \
    row(ClearProjectActions, Processing, ClearProjectActions, Local, Keep)                          \
    row(ListProjectActions, OpenProject, ListActions, Local, Keep)                                  \
    row(UndoProjectActions, OpenProject, Undo, Local, Keep)                                         \
    row(RedoProjectActions, OpenProject, Redo, Local, Keep)                                         \
    row(ListScans, Processing, ListScans, Local, Keep)                                              \
    row(ScanData, Processing, ScanData, Local, Keep)                                                \
    row(NewScan, Engine, NewScan, Local, Release)                                                   \
    row(ListGroups, Processing, ListGroups, Local, Keep)                                            \
    row(SetGroup, OpenProject, SetGroup, Local, Keep)                                               \
    row(NewGroup, OpenProject, NewGroup, Local, Keep)                                               \
    row(MoveGroup, OpenProject, MoveGroup, Local, Keep)                                             \
    row(CopyGroups, Processing, CopyGroups, Local, Keep)                                            \
    row(FlattenGroup, OpenProject, FlattenGroup, Local, Keep)                                       \
    row(SplitGroup, OpenProject, SplitGroup, Local, Keep)                                           \
    row(RemoveGroups, OpenProject, RemoveGroups, Local, Keep)                                       \
    row(TransformGroup, OpenProject, TransformGroup, Local, Keep)                                   \
    row(BoundingBox, Processing, BoundingBox, Local, Keep)                                          \
    row(Align, Processing, Align, Local, Release)                                                   \
    row(Smooth, Processing, Smooth, Local, Release)                                                 \
    row(Merge, Processing, Merge, Local, Release)                                                   \
    row(MergeData, Processing, MergeData, Local, Release)                                           \
    row(AddMergeToProject, OpenProject, AddMerge, Local, Release)                                   \
    row(ListExportFormats, Processing, ListExportFormats, Local, Keep)                              \
    row(Export, Processing, Export, Local, Release)                                                 \
    row(ExportHeatMap, Processing, ExportHeatMap, Local, Release)                                   \
    row(ExportMerge, Processing, ExportMerge, Local, Release)                                       \
    row(ExportLogs, Processing, ExportLogs, Local, Keep)                                            \
    row(ExportFactoryCalibrationLogs, Scanner, none, Relayed, Keep)                                 \
    row(Import, Processing, Import, Local, Release)                                                 \
    row(ListWifi, Scanner, none, Relayed, Keep)                                                     \
    row(ConnectWifi, Scanner, none, Relayed, Keep)                                                  \
    row(ForgetWifi, Scanner, none, Relayed, Keep)                                                   \
    row(ListNetworkInterfaces, Scanner, none, Relayed, Keep)                                        \
    row(DepthMap, Scanner, none, Relayed, Keep)                                                     \
    row(HeatMap, Processing, HeatMap, Local, Release)                                               \
    row(RemoveVertices, Processing, RemoveVertices, Local, Release)                                 \
    row(ListSoftware, Scanner, none, Relayed, Keep)                                                 \
    row(UpdateSoftware, Scanner, none, Relayed, Keep)                                               \
    row(FactoryReset, Scanner, none, Relayed, Keep)                                                 \
    row(Reboot, Scanner, none, Relayed, Keep)                                                       \
    row(Shutdown, Scanner, none, Relayed, Keep)                                                     \
    row(GetProtocolInfo, Processing, GetProtocolInfo, Local, Keep)                                  \
    row(ConnectScanner, Engine, ConnectScannerTask, Link, Keep)                                     \
    row(DisconnectScanner, Engine, DisconnectScannerTask, Link, Keep)                               \
    row(GetScannerStatus, Engine, GetScannerStatus, Link, Keep)                                     \
    row(ListScannerProjects, Engine, ListScannerProjectsTask, Local, Keep)                          \
    row(PushProject, Engine, PushProjectTask, Local, Keep)                                          \
    row(PullProject, Engine, PullProjectTask, Local, Keep)                                          \
    row(RemoveScannerProjects, Engine, RemoveScannerProjectsTask, Local, Keep)                      \
    row(DownloadScannerProject, Engine, DownloadScannerProjectTask, Local, Keep)                    \
    row(StorageInfo, Engine, StorageInfoTask, Local, Keep)                                          \
    row(DiscoverScanners, Engine, DiscoverScannersTask, Local, Keep)
// clang-format on

struct Row {
    SornTask::Type type;
    Owner owner;
    Route route;
    Memory memory;
};

#define KOR_SORN_TASK_TABLE_ROW(name, owner, handler, route, memory)                                                   \
    Row{SornTask::name, Owner::owner, Route::route, Memory::memory},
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
