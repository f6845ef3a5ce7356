#include <string>

#include "Kor/Sorn/Server/ProcessingServer.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Kor/WebSocket/Buffer.h"

namespace Kor::Sorn {

void ProcessingServer::DownloadFile(Connection& connection, Task& task) {
    const auto path = _workspace.ConfinedPath(task.at("Input").get<std::string>());
    std::string data;
    ReadBinary(path, data);
    SendBuffer(connection, WebSocket::Buffer::Message(task, 0, data.size()), data.data(), data.size());
}

void ProcessingServer::UploadFile(Connection& connection, Task& task) {
    const auto relative = task.at("Input").get<std::string>();
    // The upload is taken before the name is checked, so that a refused one is not left stored.
    const auto buffer = GetBuffer(connection, task, 0, _uploadTimeoutMilliseconds);
    WriteBinary(_workspace.ConfinedPath(relative), buffer.data);
}

} // namespace Kor::Sorn
