#pragma once

#include <string>

namespace Kor::Sorn {

// The names of the tasks of the protocol, in the envelope key "Type". Every user of a task name
// takes it from here; the values of Type are the positions in the table.
namespace SornTask {

enum Type : int {
    CaptureCalibrationImage = 0,
    DownloadCalibrationData = 1,
    ProcessCalibrationData = 2,
    UploadCalibrationResult = 3,
    SetProcessingDevices = 4,
    SetCalibrationCards = 5,
    SetExposure = 6,
    SetAnalogGain = 7,
    SetDigitalGain = 8,
    SetFocus = 9,
    DownloadFile = 10,
    UploadFile = 11,
    SynchronizeTestScanIndex = 12,
    TestScanIndexes = 13,
    TestScanNames = 14,
    TestScanData = 15,
    NewTestScan = 16,
    RemoveTestScans = 17,
    ClearTestScans = 18,
    AlignTestScans = 19,
    CaptureImage = 20,
    SystemInfo = 21,
    ListSettings = 22,
    PushSettings = 23,
    PopSettings = 24,
    UpdateSettings = 25,
    ClearSettings = 26,
    CameraCalibration = 27,
    TurntableCalibration = 28,
    CalibrationCaptureTargets = 29,
    CalibrateCameras = 30,
    CalibrateTurntable = 31,
    RestoreFactoryCalibration = 32,
    StartVideo = 33,
    StopVideo = 34,
    SetCameras = 35,
    SetProjector = 36,
    HasCameras = 37,
    HasProjector = 38,
    HasTurntable = 39,
    AutoFocus = 40,
    TurntablePose = 41,
    SetTurntablePosition = 42,
    RotateTurntableTo = 43,
    RotateTurntable = 44,
    DetectCalibrationCard = 45,
    ListProjects = 46,
    DownloadProject = 47,
    UploadProject = 48,
    SetProject = 49,
    NewProject = 50,
    OpenProject = 51,
    CloseProject = 52,
    CopyProject = 53,
    RemoveProjects = 54,
    ClearProjectActions = 55,
    ListProjectActions = 56,
    UndoProjectActions = 57,
    RedoProjectActions = 58,
    ListScans = 59,
    ScanData = 60,
    NewScan = 61,
    ListGroups = 62,
    SetGroup = 63,
    NewGroup = 64,
    MoveGroup = 65,
    CopyGroups = 66,
    FlattenGroup = 67,
    SplitGroup = 68,
    RemoveGroups = 69,
    TransformGroup = 70,
    BoundingBox = 71,
    Align = 72,
    Smooth = 73,
    Merge = 74,
    MergeData = 75,
    AddMergeToProject = 76,
    ListExportFormats = 77,
    Export = 78,
    ExportHeatMap = 79,
    ExportMerge = 80,
    ExportLogs = 81,
    ExportFactoryCalibrationLogs = 82,
    Import = 83,
    ListWifi = 84,
    ConnectWifi = 85,
    ForgetWifi = 86,
    ListNetworkInterfaces = 87,
    DepthMap = 88,
    HeatMap = 89,
    RemoveVertices = 90,
    ListSoftware = 91,
    UpdateSoftware = 92,
    FactoryReset = 93,
    Reboot = 94,
    Shutdown = 95,
    GetProtocolInfo = 96,
    ConnectScanner = 97,
    DisconnectScanner = 98,
    GetScannerStatus = 99,
    ListScannerProjects = 100,
    PushProject = 101,
    PullProject = 102,
    RemoveScannerProjects = 103,
    DownloadScannerProject = 104,
    StorageInfo = 105,
    DiscoverScanners = 106,
};

// The name of the task; throws std::out_of_range for a value outside the table.
const std::string& Name(Type type);

} // namespace SornTask

// The names of the notifications a scanner sends to its clients in "Message" frames.
namespace Message {

enum Type : int {
    HasTurntable = 0,
};

// The name of the notification; throws std::out_of_range for a value outside the table.
const std::string& String(Type type);

} // namespace Message

} // namespace Kor::Sorn
