/*
 * Gives the protocol's tasks and the scanner's notifications their numbers and names. The task
 * list KOR_SORN_TASKS is a macro that takes another macro and applies it to each row; it is
 * expanded here into the enumerators of Type, and in SornTask.cpp into the array of numbers and
 * the table of names. One row therefore feeds all three, and Name only has to index the table. The
 * notifications have no such list, so their enumerators and their table are kept in step by hand.
 * Both enumerations are unscoped and called Type, and both contain HasTurntable, so each needs its
 * own namespace.
 */
#pragma once

#include <string>

namespace Kor::Sorn {

// The names of the tasks of the protocol, in the envelope key "Type". Every user of a task name
// takes it from here.
namespace SornTask {

// Every task once: its enumerator, which is also its name, and its number. The numbers travel
// on the wire and never change; they count up from 0 without a gap (checked where the names are
// built, so that a number is its name's position in the table).
#define KOR_SORN_TASKS(task)                                                                    \
    task(CaptureCalibrationImage, 0)                                                            \
    task(DownloadCalibrationData, 1)                                                            \
    task(ProcessCalibrationData, 2)                                                             \
    task(UploadCalibrationResult, 3)                                                            \
    task(SetProcessingDevices, 4)                                                               \
    task(SetCalibrationCards, 5)                                                                \
    task(SetExposure, 6)                                                                        \
    task(SetAnalogGain, 7)                                                                      \
    task(SetDigitalGain, 8)                                                                     \
    task(SetFocus, 9)                                                                           \
    task(DownloadFile, 10)                                                                      \
    task(UploadFile, 11)                                                                        \
    task(SynchronizeTestScanIndex, 12)                                                          \
    task(TestScanIndexes, 13)                                                                   \
    task(TestScanNames, 14)                                                                     \
    task(TestScanData, 15)                                                                      \
    task(NewTestScan, 16)                                                                       \
    task(RemoveTestScans, 17)                                                                   \
    task(ClearTestScans, 18)                                                                    \
    task(AlignTestScans, 19)                                                                    \
    task(CaptureImage, 20)                                                                      \
    task(SystemInfo, 21)                                                                        \
    task(ListSettings, 22)                                                                      \
    task(PushSettings, 23)                                                                      \
    task(PopSettings, 24)                                                                       \
    task(UpdateSettings, 25)                                                                    \
    task(ClearSettings, 26)                                                                     \
    task(CameraCalibration, 27)                                                                 \
    task(TurntableCalibration, 28)                                                              \
    task(CalibrationCaptureTargets, 29)                                                         \
    task(CalibrateCameras, 30)                                                                  \
    task(CalibrateTurntable, 31)                                                                \
    task(RestoreFactoryCalibration, 32)                                                         \
    task(StartVideo, 33)                                                                        \
    task(StopVideo, 34)                                                                         \
    task(SetCameras, 35)                                                                        \
    task(SetProjector, 36)                                                                      \
    task(HasCameras, 37)                                                                        \
    task(HasProjector, 38)                                                                      \
    task(HasTurntable, 39)                                                                      \
    task(AutoFocus, 40)                                                                         \
    task(TurntablePose, 41)                                                                     \
    task(SetTurntablePosition, 42)                                                              \
    task(RotateTurntableTo, 43)                                                                 \
    task(RotateTurntable, 44)                                                                   \
    task(DetectCalibrationCard, 45)                                                             \
    task(ListProjects, 46)                                                                      \
    task(DownloadProject, 47)                                                                   \
    task(UploadProject, 48)                                                                     \
    task(SetProject, 49)                                                                        \
    task(NewProject, 50)                                                                        \
    task(OpenProject, 51)                                                                       \
    task(CloseProject, 52)                                                                      \
    task(CopyProject, 53)                                                                       \
    task(RemoveProjects, 54)                                                                    \
    task(ClearProjectActions, 55)                                                               \
    task(ListProjectActions, 56)                                                                \
    task(UndoProjectActions, 57)                                                                \
    task(RedoProjectActions, 58)                                                                \
    task(ListScans, 59)                                                                         \
    task(ScanData, 60)                                                                          \
    task(NewScan, 61)                                                                           \
    task(ListGroups, 62)                                                                        \
    task(SetGroup, 63)                                                                          \
    task(NewGroup, 64)                                                                          \
    task(MoveGroup, 65)                                                                         \
    task(CopyGroups, 66)                                                                        \
    task(FlattenGroup, 67)                                                                      \
    task(SplitGroup, 68)                                                                        \
    task(RemoveGroups, 69)                                                                      \
    task(TransformGroup, 70)                                                                    \
    task(BoundingBox, 71)                                                                       \
    task(Align, 72)                                                                             \
    task(Smooth, 73)                                                                            \
    task(Merge, 74)                                                                             \
    task(MergeData, 75)                                                                         \
    task(AddMergeToProject, 76)                                                                 \
    task(ListExportFormats, 77)                                                                 \
    task(Export, 78)                                                                            \
    task(ExportHeatMap, 79)                                                                     \
    task(ExportMerge, 80)                                                                       \
    task(ExportLogs, 81)                                                                        \
    task(ExportFactoryCalibrationLogs, 82)                                                      \
    task(Import, 83)                                                                            \
    task(ListWifi, 84)                                                                          \
    task(ConnectWifi, 85)                                                                       \
    task(ForgetWifi, 86)                                                                        \
    task(ListNetworkInterfaces, 87)                                                             \
    task(DepthMap, 88)                                                                          \
    task(HeatMap, 89)                                                                           \
    task(RemoveVertices, 90)                                                                    \
    task(ListSoftware, 91)                                                                      \
    task(UpdateSoftware, 92)                                                                    \
    task(FactoryReset, 93)                                                                      \
    task(Reboot, 94)                                                                            \
    task(Shutdown, 95)                                                                          \
    task(GetProtocolInfo, 96)                                                                   \
    task(ConnectScanner, 97)                                                                    \
    task(DisconnectScanner, 98)                                                                 \
    task(GetScannerStatus, 99)                                                                  \
    task(ListScannerProjects, 100)                                                              \
    task(PushProject, 101)                                                                      \
    task(PullProject, 102)                                                                      \
    task(RemoveScannerProjects, 103)                                                            \
    task(DownloadScannerProject, 104)                                                           \
    task(StorageInfo, 105)                                                                      \
    task(DiscoverScanners, 106)

// Turns one row into one enumerator: task(SetFocus, 9) becomes "SetFocus = 9,". The comma after
// the last row is allowed in an enumerator list. The number is written out instead of being left
// to the order of the rows, so moving a row can never silently renumber a task; the check in
// SornTask.cpp stops the build instead. With the rows of Reboot and Shutdown swapped, position 94
// would hold 95. The helper is undefined right after its use to keep it out of the including
// files, while KOR_SORN_TASKS stays defined because SornTask.cpp expands it again.
#define KOR_SORN_TASK_ENUMERATOR(name, number) name = number,
// To add a task, append a row with the next number, 107 after DiscoverScanners; the enumerator and
// the name follow from it. Taking out a row from the middle breaks the build: without
// DisconnectScanner, position 98 would hold 99. Renaming an enumerator also changes the text that
// Name returns, because that text is the row's first argument turned into a string. The fixed
// underlying type int lets a Type hold any int, so a number with no task can be cast to it and
// then be caught by Name: 107 is one past the end of the table.
enum Type : int { KOR_SORN_TASKS(KOR_SORN_TASK_ENUMERATOR) };
#undef KOR_SORN_TASK_ENUMERATOR

// The name of the task; throws std::out_of_range for a value outside the table.
const std::string& Name(Type type);

} // namespace SornTask

// The names of the notifications a scanner sends to its clients in "Message" frames.
namespace Message {

// Each number is the position of the notification's text in the table in SornTask.cpp. A second
// notification needs the value 1 here, its text as the second element there and an array size of
// 2. Unlike the task numbers, these are not checked when the code is built: an enumerator added
// without its text compiles, and String throws once it is called with it. Texts in the wrong order
// would go unnoticed, since String returns whatever stands at that position. As with the tasks,
// the underlying type is fixed to int, so an int outside the table can be held and is refused by
// String.
enum Type : int {
    // Shares its spelling with task 39 but is a separate value, 0, of a separate type. Passing
    // SornTask::HasTurntable to String does not compile, because one enumeration does not convert
    // to the other. Both do convert to int, though, and then nothing tells them apart: 0 as a task
    // is CaptureCalibrationImage. The two texts are equal as well, so a receiver cannot tell the
    // task from the notification by the name alone.
    HasTurntable = 0,
};

// The name of the notification; throws std::out_of_range for a value outside the table.
const std::string& String(Type type);

} // namespace Message

} // namespace Kor::Sorn
