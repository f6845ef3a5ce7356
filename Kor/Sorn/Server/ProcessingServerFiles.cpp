#include <string>

#include "Kor/Sorn/Server/ProcessingServer.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/WebSocket/Buffer.h"

namespace Kor::Sorn {
namespace {

// The file a client names, once it is known to lie in the workspace and to be no file of a
// project that every other task refuses.
std::string ServedPath(const Workspace& workspace, const std::string& relative) {
    const auto path = workspace.ConfinedPath(relative);
    workspace.RecoverProjectHolding(path);
    return path;
}

} // namespace

void ProcessingServer::DownloadFile(Connection& connection, Task& task, const std::string& relative) {
    const auto path = ServedPath(_workspace, relative);
    std::string data;
    _workspace.ReadFile(path, data);
    SendBuffer(connection, WebSocket::Buffer::Message(task, 0, data.size()), data.data(), data.size());
}

// The upload is taken before the name is checked, so that a refused one is not left stored.
void ProcessingServer::UploadFile(Connection&, Task&, const std::string& relative, WebSocket::Buffer buffer) {
    _workspace.WriteFile(ServedPath(_workspace, relative), buffer.data);
}

} // namespace Kor::Sorn
