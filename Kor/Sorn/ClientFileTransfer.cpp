/*
 * Moves whole files between the local workspace and the other side of the connection. Both
 * directions accept only paths under the workspace directory and send the part after it, so the
 * two sides can keep their workspaces in different places.
 */
#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Client.h"
#include "Kor/Sorn/WorkspaceFiles.h"

namespace Kor::Sorn {

namespace {

constexpr int transferMilliseconds = 5000;

// The prefix ends in a slash, so with "/work/" the path "/work2/a.ply" is refused.
bool InWorkspace(const std::string& path, const std::string& prefix) {
    return path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

void Client::DownloadFile(const std::string& source, const std::string& destination) {
    const std::string prefix = _workspace.WorkspaceDirectory() + "/";
    if (!InWorkspace(source, prefix)) {
        KOR_THROW("Cannot download file from " + source + ".  It is not in the workspace " + prefix + ".");
    }
    if (!InWorkspace(destination, prefix)) {
        KOR_THROW("Cannot download file to " + destination + ".  It is not in the workspace " + prefix + ".");
    }
    // With the prefix "/work/", "/work/a/b.ply" is requested as "a/b.ply".
    const auto task = SendCompleted(SornTask::DownloadFile, source.substr(prefix.size()), transferMilliseconds);
    const auto buffer = GetBuffer(task, 0, Scaled(transferMilliseconds));
    WriteBinary(destination, buffer.data);
}

void Client::DownloadFile(const std::string& path) { DownloadFile(path, path); }

void Client::UploadFile(const std::string& path) {
    const std::string prefix = _workspace.WorkspaceDirectory() + "/";
    if (!InWorkspace(path, prefix)) {
        KOR_THROW("Cannot upload file " + path + ".  It is not in the workspace " + prefix + ".");
    }
    std::string bytes;
    ReadBinary(path, bytes);
    // The file is read before this, so a failed read that throws starts no task. The payload needs
    // the task it belongs to, and completion is awaited only once the bytes are sent.
    const auto task = SendNewTask(SornTask::UploadFile, path.substr(prefix.size()));
    SendPayload(task, 0, bytes.data(), bytes.size());
    WaitCompleted(task, transferMilliseconds);
}

} // namespace Kor::Sorn
