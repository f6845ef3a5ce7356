#include <string>

#include "Kor/Sorn/Server/ProcessingServer.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Kor/WebSocket/Buffer.h"

namespace Kor::Sorn {

void ProcessingServer::DownloadFile(Connection& connection, Task& task, const std::string& relative) {
    const auto path = _workspace.ConfinedPath(relative);
    std::string data;
    ReadBinary(path, data);
    SendBuffer(connection, WebSocket::Buffer::Message(task, 0, data.size()), data.data(), data.size());
}

// The upload is taken before the name is checked, so that a refused one is not left stored.
void ProcessingServer::UploadFile(Connection&, Task&, const std::string& relative, WebSocket::Buffer buffer) {
    WriteBinary(_workspace.ConfinedPath(relative), buffer.data);
}

} // namespace Kor::Sorn
