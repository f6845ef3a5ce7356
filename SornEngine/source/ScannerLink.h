#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Kor/WebSocket/Client.h"

namespace Kor::Sorn {

class Engine;

// The engine's connection to a scanner. Frames of the engine's own requests and of the streamed
// scan go to the engine; every other frame of the scanner is relayed to the engine's user
// interfaces, unless it belongs to a task that ended or that the engine answered. Its loss is
// reported to the engine.
class ScannerLink : public WebSocket::Client {
public:
    explicit ScannerLink(Engine& engine) : _engine(&engine) {}
    ~ScannerLink() override;

protected:
    void OnClose(WebSocket::ConnectionHandle connection) override;
    void OnFail(WebSocket::ConnectionHandle connection) override;
    void OnMessage(WebSocket::ConnectionHandle connection, WebSocket::MessagePointer message) override;

private:
    // Frames that cannot be read are dropped with a warning that shows them.
    void OnText(const std::string& text);
    void OnBufferHeader(const nlohmann::json& header, const nlohmann::json& frame, std::int64_t index,
                        std::optional<std::uint64_t> size, const std::string& text);
    // Whether the frame belongs to a request of the engine's that waits for nothing any more, which
    // is then dropped with a warning.
    bool WarnOfUnawaited(std::int64_t index, const nlohmann::json& frame, const std::string& text);
    void OnBinary(std::string& bytes);

    Engine* _engine;
    // Bytes of binary frames still to come for a buffer the engine collects, and for one that
    // passes to the user interfaces, while its frames are due. A buffer of no bytes comes with one
    // empty frame: the user interfaces need it to complete the buffer, the engine does not.
    std::optional<std::uint64_t> _consumeBytes;
    std::optional<std::uint64_t> _forwardBytes;
    std::int64_t _forwardIndex = 0;
    // Those of a buffer of a task that ended, or that the engine answered: they go nowhere.
    std::optional<std::uint64_t> _dropBytes;
};

// Ends a link's connection and its threads on the calling thread, so that its last owner never
// ends them from the link's own I/O thread; failures are logged.
void StopLink(const std::shared_ptr<ScannerLink>& link);

} // namespace Kor::Sorn
