#include "Support/ScannerLinkWait.h"

#include <stdexcept>

#include "Support/WebSocketTestClient.h"

namespace Kor::Testing {

nlohmann::json WaitForScannerLink(int port, int timeoutMilliseconds) {
    WebSocketTestClient client(port);
    client.SendText(R"({"Task":{"Index":1,"Type":"GetScannerStatus"}})");
    // The answer gives the status when the link is already up; otherwise the engine tells every
    // interface once the link is up, or that none is when a link it had started to set up failed.
    for (;;) {
        const auto frame = nlohmann::json::parse(client.NextText(timeoutMilliseconds));
        if (const auto message = frame.find("Message"); message != frame.end() && message->is_object()) {
            const auto status = message->value("ScannerStatus", nlohmann::json());
            if (!status.is_object()) {
                continue;
            }
            if (!status.value("connected", false)) {
                throw std::runtime_error("The engine did not link to the scanner; see its standard error.");
            }
            return status;
        }
        if (const auto task = frame.find("Task"); task != frame.end()) {
            const auto status = task->value("Output", nlohmann::json());
            if (status.is_object() && status.value("connected", false)) {
                return status;
            }
        }
    }
}

} // namespace Kor::Testing
