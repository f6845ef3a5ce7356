#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/JsonChecks.h"
#include "Kor/Core/Zip.h"
#include "Kor/Sorn/Calibration/CalibrationFiles.h"
#include "Kor/Sorn/Calibration/DefaultCards.h"
#include "Kor/Sorn/Server/CalibrationCardsInput.h"
#include "Kor/Sorn/Server/ProcessingServer.h"
#include "Kor/Sorn/System/LogExport.h"
#include "Kor/Sorn/Workspace/Recovery/RecordFolder.h"
#include "Kor/Sorn/Workspace/WorkingPath.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Kor/WebSocket/Buffer.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {
namespace {

constexpr int maximumCardIndex = 99;

void CopyWhenPresent(const std::string& source, const std::string& target) {
    if (fs::exists(source)) {
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);
    }
}

// A log folder that the process may not read and write holds no logs of this run, and the
// profile cannot be gathered in it: the export says so instead of sending an archive without
// them. So does a file in its place, which the access check alone would take for a folder
// that may not be searched, or pass when it is executable. A missing folder is made again by
// the export.
void RequireUsableLogFolder(const std::string& logs) {
    struct stat status {};
    int error = 0;
    if (stat(logs.c_str(), &status) == 0 && !S_ISDIR(status.st_mode)) {
        error = ENOTDIR;
    } else if (faccessat(AT_FDCWD, logs.c_str(), R_OK | W_OK | X_OK, AT_EACCESS) != 0) {
        error = errno;
    }
    if (error != 0 && error != ENOENT) {
        KOR_THROW("Cannot export the logs: the log folder " + logs +
                  " cannot be used: " + FileSystem::FolderCause(logs, error) + ".");
    }
}

void SendArchive(ProcessingServer& server, ProcessingServer::Connection& connection, ProcessingServer::Task& task,
                 const std::string& path) {
    std::string bytes;
    ReadBinary(path, bytes);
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
    RequireUsableLogFolder(_workspace.LogsDirectory());
    google::FlushLogFiles(google::GLOG_INFO);
    const std::string profile = _workspace.LogProfileDirectory();
    _workspace.RequireNoLink(profile);
    {
        // Emptied and made from the workspace root through folders alone: the log folder swapped
        // for a link meanwhile leads no deletion into a folder of the user's.
        RecordFolders folders(_workspace.WorkspaceDirectory());
        DeleteEverythingIn(MadeFolder(folders, profile));
    }
    // The archive leaves the machine: a link inside the workspace must not bring in another file.
    _workspace.RequireNoLink(_workspace.CameraCalibrationFilename());
    CopyWhenPresent(_workspace.CameraCalibrationFilename(), profile + "/Cameras.json");
    CopyWhenPresent(_factoryCalibrationFilename, profile + "/CamerasFactory.json");
    CopyWhenPresent(_controllerLogFilename, profile + "/Controller.txt");
    LogExport::WriteKernelLog(profile + "/Kernel.txt");
    LogExport::WriteSystemProfile(profile + "/System.txt");
    const auto files = LogExport::ChooseFiles(profile, _workspace.LogImagesDirectory(), _workspace.LogsDirectory());
    CheckForCancel();
    const WorkingPath archive(_workspace, "logs.zip");
    ZipFiles(archive.Path(), files, _workspace.LogsDirectory(), [](unsigned long, const std::vector<std::string>&) {});
    SendArchive(*this, connection, task, archive.Path());
}

void ProcessingServer::ExportFactoryCalibrationLogs(Connection& connection, Task& task) {
    const std::string logs = _factoryCalibrationLogsDirectory.empty() ? FactoryCalibration::LogsDirectory()
                                                                      : _factoryCalibrationLogsDirectory;
    const WorkingPath archive(_workspace, "logs.zip");
    ZipDirectory(archive.Path(), logs, [](unsigned long, const std::vector<std::string>&) {});
    SendArchive(*this, connection, task, archive.Path());
}

void ProcessingServer::SetCalibrationCards(Connection&, Task& task, const TaskInput::CalibrationCards& requested) {
    // Read, kept aside and saved in the one Calibration folder held from the root: a link swapped
    // in for it leads no step to a folder of the user's.
    const std::string path = _workspace.CalibrationCardFilename();
    const auto folder = _workspace.HeldFolder(_workspace.CalibrationDirectory(), path);
    const std::string name = path.substr(path.rfind('/') + 1);
    auto cards = ReadCalibrationCards(folder, name);
    for (const auto& [index, card] : requested.cards) {
        PlaceCard(cards, index, card);
    }
    SaveCalibrationCards(cards, folder, name);
    task.SetOutput(cards);
}

} // namespace Kor::Sorn
