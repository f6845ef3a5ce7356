#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FolderHandle.h"
#include "Kor/Core/JsonChecks.h"
#include "Kor/Core/Zip.h"
#include "Kor/Sorn/Calibration/CalibrationFiles.h"
#include "Kor/Sorn/Calibration/DefaultCards.h"
#include "Kor/Sorn/Server/CalibrationCardsInput.h"
#include "Kor/Sorn/Server/ProcessingServer.h"
#include "Kor/Sorn/System/LogExport.h"
#include "Kor/Sorn/Workspace/HeldDocument.h"
#include "Kor/Sorn/Workspace/Recovery/RecordFolder.h"
#include "Kor/Sorn/Workspace/WorkingFile.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Kor/WebSocket/Buffer.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {
namespace {

using FileSystem::FolderHandle;
using FileSystem::WalkStop;

constexpr int maximumCardIndex = 99;

// A file of the scanner's system, outside the workspace, copied when it is there into a new file
// of that name in the profile folder.
void CopyWhenPresent(const std::string& source, const FolderHandle& profile, const std::string& name) {
    if (fs::exists(source)) {
        FileSystem::CopyFile(source, profile, name);
    }
}

// The workspace's camera calibration file, copied when it is there: opened in the folder that
// holds it, reached from the root, and never through a link, so that the archive, which leaves
// the machine, brings in no other file. A link on the way fails the export.
void CopyCameraCalibration(const std::string& path, RecordFolders& folders, const FolderHandle& profile) {
    const auto entry = folders.EntryOf(path);
    if (entry.folder == nullptr) {
        if (entry.stop.error == ENOENT || entry.stop.error == ENOTDIR) {
            return;
        }
        KOR_THROW(CannotUse(path, entry.stop));
    }
    // A named pipe, a socket or a device holds no calibration: it is named, not opened.
    FileSystem::RefuseSpecialToReadFrom(*entry.folder, entry.name);
    UniqueDescriptor file;
    const int error = entry.folder->OpenFile(entry.name, O_RDONLY | O_NONBLOCK | O_NOCTTY, file);
    if (error == ENOENT) {
        return;
    }
    if (error == ELOOP) {
        KOR_THROW(CannotUse(path, {ELOOP, path}));
    }
    if (error != 0) {
        FileSystem::ThrowStepError("read from", path, std::error_code(error, std::generic_category()));
    }
    FileSystem::CopyFile(file, path, profile, "Cameras.json");
}

// The log-images folder held, or none when nothing is there; a link in its place fails the export.
const FolderHandle* LogImagesFolder(RecordFolders& folders, const std::string& path) {
    WalkStop stop;
    const FolderHandle* folder = folders.Folder(path, stop);
    if (folder == nullptr && stop.error != ENOENT && stop.error != ENOTDIR) {
        KOR_THROW(CannotUse(path, stop));
    }
    return folder;
}

// A log folder that the process may not read and write holds no logs of this run, and the
// profile cannot be gathered in it: the export says so instead of sending an archive without
// them. So does a file in its place, which the access check alone would take for a folder
// that may not be searched, or pass when it is executable. A missing folder is made again by
// the export, and a link in its place is refused by the walk from the root with the one sentence
// for links, which names nothing behind it.
void RequireUsableLogFolder(const std::string& logs) {
    struct stat status {};
    int error = 0;
    if (lstat(logs.c_str(), &status) != 0) {
        error = errno;
    } else if (S_ISLNK(status.st_mode)) {
        return;
    } else if (!S_ISDIR(status.st_mode)) {
        error = ENOTDIR;
    } else if (faccessat(AT_FDCWD, logs.c_str(), R_OK | W_OK | X_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
        error = errno;
    }
    if (error != 0 && error != ENOENT) {
        KOR_THROW("Cannot export the logs: the log folder " + logs +
                  " cannot be used: " + FileSystem::FolderCause(logs, error) + ".");
    }
}

// Zips the files, each read from the folder held that holds it, into the working file.
void ZipChosenFiles(const WorkingFile& archive, const std::vector<LogExport::ChosenFile>& files,
                    const std::string& logs) {
    std::vector<std::string> paths;
    std::map<std::string, const LogExport::ChosenFile*> byPath;
    for (const auto& file : files) {
        paths.push_back(file.path);
        byPath.emplace(file.path, &file);
    }
    const auto open = [&byPath](const std::string& path) {
        const LogExport::ChosenFile& file = *byPath.at(path);
        UniqueDescriptor opened;
        const int error = file.folder->OpenFile(file.name, O_RDONLY | O_NONBLOCK | O_NOCTTY, opened);
        if (error == ELOOP) {
            KOR_THROW(CannotUse(path, {ELOOP, path}));
        }
        if (error != 0) {
            FileSystem::ThrowStepError("read from", path, std::error_code(error, std::generic_category()));
        }
        return opened;
    };
    ZipFiles(
        archive.File(), archive.Path(), paths, logs, [](unsigned long, const std::vector<std::string>&) {}, open);
}

void SendArchive(ProcessingServer& server, ProcessingServer::Connection& connection, ProcessingServer::Task& task,
                 const WorkingFile& archive) {
    std::string bytes;
    FileSystem::ReadWhole(archive.File(), archive.Path(), bytes);
    server.SendBuffer(connection, WebSocket::Buffer::Message(task, 0, bytes.size()), bytes.data(), bytes.size());
}

} // namespace

// Read whole before anything is stored, so that a malformed list changes nothing.
void TaskInput::from_json(const json& input, CalibrationCards& requested) {
    // The JSON library's own errors, as its reading of a map from pairs gives them: peers match
    // their texts.
    if (!input.is_array()) {
        JsonChecks::ThrowTypeError(input, "array", "calibration card list");
    }
    for (const auto& pair : input) {
        if (!pair.is_array()) {
            JsonChecks::ThrowTypeError(pair, "array", "calibration card pair");
        }
        const auto index = JsonChecks::ReadInteger<int>(pair.at(0), "card index");
        auto card = pair.at(1).get<Kor::Calibration::Card>();
        requested.cards.emplace(index, std::move(card));
    }
}

namespace {

// Puts the card in its place; a place beyond the list's end extends the list, the places between
// taking the default cards.
void PlaceCard(std::vector<Kor::Calibration::Card>& cards, int index, const Kor::Calibration::Card& card) {
    if (index < 0 || index > maximumCardIndex) {
        const std::string message =
            "Cannot set calibration card with index " + std::to_string(index) + ". The index is out of range.";
        LOG(ERROR) << message;
        KOR_THROW(message);
    }
    const auto& defaults = Calibration::DefaultCards();
    while (cards.size() <= static_cast<std::size_t>(index)) {
        cards.push_back(defaults[std::min(cards.size(), defaults.size() - 1)]);
    }
    cards[static_cast<std::size_t>(index)] = card;
}

} // namespace

void ProcessingServer::ExportLogs(Connection& connection, Task& task) {
    const std::string logs = _workspace.LogsDirectory();
    RequireUsableLogFolder(logs);
    google::FlushLogFiles(google::GLOG_INFO);
    // Every folder and file is reached from the workspace root through folders alone and held;
    // each later step names an entry of a folder held. A folder swapped for a link to a folder of
    // the user's meanwhile leads no write, listing or reading behind it: the user's files are
    // neither replaced nor sent, and nothing is left among them.
    RecordFolders folders(_workspace.WorkspaceDirectory());
    const FolderHandle& profile = MadeFolder(folders, _workspace.LogProfileDirectory());
    DeleteEverythingIn(profile);
    WalkStop stop;
    const FolderHandle* logFolder = folders.Folder(logs, stop);
    if (logFolder == nullptr) {
        KOR_THROW(CannotUse(logs, stop));
    }
    CopyCameraCalibration(_workspace.CameraCalibrationFilename(), folders, profile);
    CopyWhenPresent(_factoryCalibrationFilename, profile, "CamerasFactory.json");
    CopyWhenPresent(_controllerLogFilename, profile, "Controller.txt");
    LogExport::WriteKernelLog(profile, "Kernel.txt");
    LogExport::WriteSystemProfile(profile, "System.txt");
    const auto files =
        LogExport::ChooseFiles(&profile, LogImagesFolder(folders, _workspace.LogImagesDirectory()), *logFolder);
    CheckForCancel();
    const WorkingFile archive(_workspace, "logs.zip");
    ZipChosenFiles(archive, files, logs);
    SendArchive(*this, connection, task, archive);
}

void ProcessingServer::ExportFactoryCalibrationLogs(Connection& connection, Task& task) {
    const std::string logs = _factoryCalibrationLogsDirectory.empty() ? FactoryCalibration::LogsDirectory()
                                                                      : _factoryCalibrationLogsDirectory;
    const WorkingFile archive(_workspace, "logs.zip");
    ZipDirectory(archive.File(), archive.Path(), logs, [](unsigned long, const std::vector<std::string>&) {});
    SendArchive(*this, connection, task, archive);
}

void ProcessingServer::SetCalibrationCards(Connection&, Task& task, const TaskInput::CalibrationCards& requested) {
    // Read, kept aside and saved in the one Calibration folder held from the root: a link swapped
    // in for it leads no step to a folder of the user's.
    const HeldDocument file(_workspace, _workspace.CalibrationCardFilename());
    auto cards = ReadCalibrationCards(file);
    for (const auto& [index, card] : requested.cards) {
        PlaceCard(cards, index, card);
    }
    SaveCalibrationCards(cards, file);
    task.SetOutput(cards);
}

} // namespace Kor::Sorn
