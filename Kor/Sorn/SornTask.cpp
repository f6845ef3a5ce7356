#include "Kor/Sorn/SornTask.h"

#include <array>

namespace Kor::Sorn {

namespace SornTask {
namespace {

const std::array<std::string, 107> name{
    "CaptureCalibrationImage",
    "DownloadCalibrationData",
    "ProcessCalibrationData",
    "UploadCalibrationResult",
    "SetProcessingDevices",
    "SetCalibrationCards",
    "SetExposure",
    "SetAnalogGain",
    "SetDigitalGain",
    "SetFocus",
    "DownloadFile",
    "UploadFile",
    "SynchronizeTestScanIndex",
    "TestScanIndexes",
    "TestScanNames",
    "TestScanData",
    "NewTestScan",
    "RemoveTestScans",
    "ClearTestScans",
    "AlignTestScans",
    "CaptureImage",
    "SystemInfo",
    "ListSettings",
    "PushSettings",
    "PopSettings",
    "UpdateSettings",
    "ClearSettings",
    "CameraCalibration",
    "TurntableCalibration",
    "CalibrationCaptureTargets",
    "CalibrateCameras",
    "CalibrateTurntable",
    "RestoreFactoryCalibration",
    "StartVideo",
    "StopVideo",
    "SetCameras",
    "SetProjector",
    "HasCameras",
    "HasProjector",
    "HasTurntable",
    "AutoFocus",
    "TurntablePose",
    "SetTurntablePosition",
    "RotateTurntableTo",
    "RotateTurntable",
    "DetectCalibrationCard",
    "ListProjects",
    "DownloadProject",
    "UploadProject",
    "SetProject",
    "NewProject",
    "OpenProject",
    "CloseProject",
    "CopyProject",
    "RemoveProjects",
    "ClearProjectActions",
    "ListProjectActions",
    "UndoProjectActions",
    "RedoProjectActions",
    "ListScans",
    "ScanData",
    "NewScan",
    "ListGroups",
    "SetGroup",
    "NewGroup",
    "MoveGroup",
    "CopyGroups",
    "FlattenGroup",
    "SplitGroup",
    "RemoveGroups",
    "TransformGroup",
    "BoundingBox",
    "Align",
    "Smooth",
    "Merge",
    "MergeData",
    "AddMergeToProject",
    "ListExportFormats",
    "Export",
    "ExportHeatMap",
    "ExportMerge",
    "ExportLogs",
    "ExportFactoryCalibrationLogs",
    "Import",
    "ListWifi",
    "ConnectWifi",
    "ForgetWifi",
    "ListNetworkInterfaces",
    "DepthMap",
    "HeatMap",
    "RemoveVertices",
    "ListSoftware",
    "UpdateSoftware",
    "FactoryReset",
    "Reboot",
    "Shutdown",
    "GetProtocolInfo",
    "ConnectScanner",
    "DisconnectScanner",
    "GetScannerStatus",
    "ListScannerProjects",
    "PushProject",
    "PullProject",
    "RemoveScannerProjects",
    "DownloadScannerProject",
    "StorageInfo",
    "DiscoverScanners",
};

} // namespace

const std::string& Name(Type type) { return name.at(static_cast<std::size_t>(static_cast<int>(type))); }

} // namespace SornTask

namespace Message {
namespace {

const std::array<std::string, 1> name{"HasTurntable"};

} // namespace

const std::string& String(Type type) { return name.at(static_cast<std::size_t>(static_cast<int>(type))); }

} // namespace Message

} // namespace Kor::Sorn
