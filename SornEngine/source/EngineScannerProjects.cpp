#include <algorithm>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fcntl.h>

#include <nlohmann/json.hpp>

#include "Engine.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Sorn/Descriptors/StorageInfo.h"
#include "Kor/Sorn/SornTask.h"
#include "Kor/Sorn/Workspace/WorkingPath.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Kor/WebSocket/Buffer.h"

namespace fs = std::filesystem;

namespace Kor::Sorn {

namespace {

// How long a project archive may take to cross the network in either direction.
constexpr int projectTransferMilliseconds = 600000;

// Progress numbers are plain ints on the wire; sums of a peer's numbers must not overflow them.
int Saturated(std::int64_t value) {
    return static_cast<int>(std::clamp<std::int64_t>(value, std::numeric_limits<int>::min(),
                                                      std::numeric_limits<int>::max()));
}

// The scanner's "Output" of a request, or an empty list when it gave none.
nlohmann::json OutputOrEmpty(const nlohmann::json& reply) {
    const auto output = reply.find("Output");
    return output == reply.end() ? nlohmann::json::array() : *output;
}

// The scanner's free space in its "SystemInfo" report, when the report carries one. A space
// that is there but incomplete is an error: a made-up figure could lead the user to send a
// project that does not fit.
std::optional<Descriptors::StorageInfo::Space> ScannerSpace(const nlohmann::json& reply) {
    const auto output = reply.find("Output");
    if (output == reply.end() || !output->is_object()) {
        return std::nullopt;
    }
    const auto diskSpace = output->find("diskSpace");
    if (diskSpace == output->end()) {
        return std::nullopt;
    }
    try {
        return diskSpace->get<Descriptors::StorageInfo::Space>();
    } catch (const nlohmann::json::exception& error) {
        KOR_THROW(std::string("Cannot read the scanner's storage space: ") + error.what());
    }
}

} // namespace

void Engine::ListScannerProjectsTask(Connection&, Task& task, LinkedScanner) {
    const auto reply =
        ScannerRequest(SornTask::Name(SornTask::ListProjects), nullptr, Scaled(scannerRequestMilliseconds));
    task.SetOutput(OutputOrEmpty(reply));
}

void Engine::RemoveScannerProjectsTask(Connection&, Task& task, LinkedScanner, const nlohmann::json& indexes) {
    const auto reply =
        ScannerRequest(SornTask::Name(SornTask::RemoveProjects), indexes, Scaled(scannerRequestMilliseconds));
    task.SetOutput(OutputOrEmpty(reply));
}

void Engine::StorageInfoTask(Connection&, Task& task) {
    Descriptors::StorageInfo info;
    const auto local = fs::space(_workspace.WorkspaceDirectory());
    info.local.available = local.available;
    info.local.capacity = local.capacity;
    if (_connected) {
        info.scanner = ScannerSpace(
            ScannerRequest(SornTask::Name(SornTask::SystemInfo), nullptr, Scaled(scannerRequestMilliseconds)));
    }
    task.SetOutput(info);
}

void Engine::DownloadScannerProjectTask(Connection& connection, Task& task, LinkedScanner,
                                        const Settings::ProjectIndex& requested) {
    const auto index = requested.value;
    std::string bytes;
    nlohmann::json descriptor;
    ScannerRequest(SornTask::Name(SornTask::DownloadProject), index, Scaled(projectTransferMilliseconds), &bytes,
                   &descriptor, ProgressRelay(connection, task));
    const auto name = descriptor.is_string() ? descriptor.get<std::string>() : Workspace::ProjectName(index) + ".zip";
    SendBuffer(connection, WebSocket::Buffer::Message(task, 0, bytes.size(), name), bytes.data(), bytes.size());
}

void Engine::PullProjectTask(Connection& connection, Task& task, LinkedScanner,
                             const Settings::ProjectIndex& requested) {
    const auto index = requested.value;
    // Written on the link's thread while the download runs, read here once it has ended. Shared,
    // because a late update of a request that timed out may still be relayed after this returns.
    const auto downloadTotal = std::make_shared<std::atomic<int>>(0);
    std::string bytes;
    ScannerRequest(SornTask::Name(SornTask::DownloadProject), index, Scaled(projectTransferMilliseconds), &bytes,
                   nullptr, ProgressRelay(connection, task, [downloadTotal](WebSocket::Progress progress) {
                       downloadTotal->store(progress.total);
                       progress.total = Saturated(2 * std::int64_t(progress.total) + 1);
                       return progress;
                   }));

    CheckAvailableSpace(bytes.size(), _workspace.WorkspaceDirectory());
    const WorkingPath archive(_workspace, "PullProject-" + std::to_string(index) + ".zip");
    _workspace.WriteFile(archive.Path(), bytes);
    bytes = std::string();

    const std::int64_t downloaded = downloadTotal->load();
    WebSocket::Progress progress;
    ImportProjectArchive(_workspace.OpenFile(archive.Path(), O_RDONLY), archive.Path(),
                         [&](const std::string& entry, std::uint64_t done, std::uint64_t count) {
                             CheckForCancel();
                             progress.step = "Extracting " + entry;
                             progress.current = Saturated(static_cast<std::int64_t>(done) + downloaded + 1);
                             progress.total = Saturated(static_cast<std::int64_t>(count) + downloaded + 1);
                             SendProgress(connection, task, progress);
                         });
    ListProjects(connection, task);
}

void Engine::PushProjectTask(Connection& connection, Task& task, LinkedScanner,
                             const Settings::ProjectIndex& requested) {
    const auto index = requested.value;
    int fileCount = 0;
    WebSocket::Progress progress;
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    {
        // The archive is only needed until it is in memory.
        const WorkingPath archive(_workspace, "PushProject-" + std::to_string(index) + ".zip");
        // Written and read back through the one descriptor opened in the temporary folder held
        // from the root, so that a link swapped in meanwhile leads neither out.
        const auto file = _workspace.OpenFile(archive.Path(), O_RDWR | O_CREAT | O_TRUNC);
        ArchiveProject(index, file, archive.Path(), [&](std::uint64_t position, const std::vector<std::string>& files) {
            CheckForCancel();
            fileCount = Saturated(static_cast<std::int64_t>(files.size()));
            progress.current = Saturated(static_cast<std::int64_t>(position));
            progress.total = Saturated(2 * std::int64_t(fileCount) + 1);
            progress.step = "Archiving " + fs::path(files.at(position)).filename().string();
            SendProgress(connection, task, progress);
        });
        std::string read;
        FileSystem::ReadWhole(file, archive.Path(), read);
        bytes->assign(read.begin(), read.end());
    }

    progress.step = "Transferring to the scanner.";
    progress.current = fileCount;
    progress.total = Saturated(2 * std::int64_t(fileCount) + 1);
    SendProgress(connection, task, progress);
    ScannerRequestWithPayload(SornTask::Name(SornTask::UploadProject), nullptr, bytes,
                              Scaled(projectTransferMilliseconds),
                              ProgressRelay(connection, task, [fileCount](WebSocket::Progress uploaded) {
                                  uploaded.current = Saturated(std::int64_t(uploaded.current) + fileCount + 1);
                                  uploaded.total = Saturated(std::int64_t(uploaded.total) + fileCount + 1);
                                  return uploaded;
                              }));

    const auto reply =
        ScannerRequest(SornTask::Name(SornTask::ListProjects), nullptr, Scaled(scannerRequestMilliseconds));
    task.SetOutput(OutputOrEmpty(reply));
}

} // namespace Kor::Sorn
