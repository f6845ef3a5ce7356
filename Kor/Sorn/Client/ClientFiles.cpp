/*
 * Moves files, projects, imports and exports between the client and the server, and sends vertex
 * removals. Uploads read the whole file into memory and send it along with the request; downloads
 * complete a task first and then fetch its buffer 0. Single-file transfers are limited to the
 * workspace and name the file by its relative path, whereas projects and imports may come from any
 * local path because that path is not sent.
 */
#include <cstdint>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Client/Client.h"
#include "Kor/Sorn/Settings/RemoveVertices.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace Kor::Sorn {

namespace {

constexpr int fileMilliseconds = 5000;
constexpr int uploadProjectMilliseconds = 30000;
constexpr int importMilliseconds = 30000;
// Bounds the export task itself, up to five minutes; fetching the finished buffer has its own,
// shorter limit.
constexpr int exportMilliseconds = 300000;
constexpr int exportFormatsMilliseconds = 5000;
constexpr int removeVerticesMilliseconds = 60000;

std::string ReadFile(const std::string& path) {
    std::string bytes;
    ReadBinary(path, bytes);
    return bytes;
}

// A record with no value set writes as null, which a server reads as no record at all.
template <typename Record>
nlohmann::json RecordInput(const Record& record) {
    nlohmann::json input = record;
    return input.is_null() ? nlohmann::json::object() : input;
}

} // namespace

std::optional<std::string> Client::WorkspaceRelative(const std::string& path) const {
    // The trailing slash keeps sibling directories out: with workspace /work, /work/a/b.json gives
    // a/b.json, while /work2/b.json gives no value. The comparison is purely textual, so the path
    // must be spelled the same way as the workspace directory.
    const std::string prefix = _workspace.WorkspaceDirectory() + "/";
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) {
        return std::nullopt;
    }
    return path.substr(prefix.size());
}

void Client::DownloadFile(const std::string& source, const std::string& destination) {
    const std::string prefix = _workspace.WorkspaceDirectory() + "/";
    const auto relativeSource = WorkspaceRelative(source);
    if (!relativeSource) {
        KOR_THROW("Cannot download file from " + source + ".  It is not in the workspace " + prefix + ".");
    }
    // The destination is checked before anything is requested, so a refused path costs no
    // transfer. Its relative form is not needed, as the file is written locally under the full
    // path.
    if (!WorkspaceRelative(destination)) {
        KOR_THROW("Cannot download file to " + destination + ".  It is not in the workspace " + prefix + ".");
    }
    const auto task = SendCompleted(SornTask::DownloadFile, nlohmann::json(*relativeSource), fileMilliseconds);
    const auto buffer = GetBuffer(task, 0, Scaled(fileMilliseconds));
    WriteBinary(destination, buffer.data);
}

void Client::DownloadFile(const std::string& path) { DownloadFile(path, path); }

void Client::UploadFile(const std::string& path) {
    const auto relative = WorkspaceRelative(path);
    if (!relative) {
        KOR_THROW("Cannot upload file " + path + ".  It is not in the workspace " + _workspace.WorkspaceDirectory() +
                  "/.");
    }
    SendCompletedUpload(SornTask::UploadFile, nlohmann::json(*relative), ReadFile(path), fileMilliseconds);
}

void Client::UploadProject(const std::string& path) {
    SendCompletedUpload(SornTask::UploadProject, std::nullopt, ReadFile(path), uploadProjectMilliseconds);
}

void Client::Import(const std::string& path, const Settings::Import& import) {
    SendCompletedUpload(SornTask::Import, RecordInput(import), ReadFile(path), importMilliseconds);
}

WebSocket::Buffer Client::Export(const Settings::Export& exportSettings) {
    const auto task = SendCompleted(SornTask::Export, RecordInput(exportSettings), exportMilliseconds);
    return GetBuffer(task, 0, Scaled(fileMilliseconds));
}

std::vector<Descriptors::Export> Client::ListExportFormats() {
    const auto task = SendCompleted(SornTask::ListExportFormats, std::nullopt, exportFormatsMilliseconds);
    return task.Output<std::vector<Descriptors::Export>>();
}

void Client::RemoveVertices(const std::vector<int>& scanIndexes, const std::vector<std::vector<int>>& vertexIndexes) {
    // Entry n of both lists belongs together, so unequal lengths are refused before the task is
    // created.
    if (scanIndexes.size() != vertexIndexes.size()) {
        KOR_THROW("Assertion failed: scanIndexes.size() == vertexIndexes.size()");
    }
    // The server reads the object form; a bare array would read as a request that removes nothing.
    Settings::RemoveVertices request;
    request.scans.assign(scanIndexes.begin(), scanIndexes.end());
    const auto task = SendNewTask(SornTask::RemoveVertices, nlohmann::json(request));
    // Payload n holds the vertices of the nth listed scan: for scans 2 and 5, payload 0 belongs to
    // scan 2 and payload 1 to scan 5. An empty list is still sent, which keeps the numbering
    // aligned.
    for (std::size_t n = 0; n < vertexIndexes.size(); ++n) {
        // Copying to 32-bit integers fixes the element size whatever the width of int; three
        // indexes make 12 bytes.
        const std::vector<std::int32_t> indexes(vertexIndexes[n].begin(), vertexIndexes[n].end());
        SendPayload(task, static_cast<int>(n), indexes.data(), indexes.size() * sizeof(std::int32_t));
    }
    // Waiting comes after the last payload, because the task needs all of them to complete.
    const auto finished = WaitCompleted(task, removeVerticesMilliseconds);
    std::cout << "RemoveVertices:\n" << finished.dump(4) << '\n' << std::flush;
}

} // namespace Kor::Sorn
