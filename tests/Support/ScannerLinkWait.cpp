#include "Support/ScannerLinkWait.h"

#include <stdexcept>

#include "Support/WebSocketTestClient.h"

namespace Kor::Testing {

nlohmann::json WaitForScannerLink(int port, int timeoutMilliseconds) {
    WebSocketTestClient client(port);
    client.SendText(R"({"Task":{"Index":1,"Type":"GetScannerStatus"}})");
    // The answer gives the status when the link is already settled; otherwise the engine tells
    // every interface once the link is up or has failed.
    for (;;) {
        const auto frame = nlohmann::json::parse(client.NextText(timeoutMilliseconds));
        nlohmann::json status;
        if (const auto message = frame.find("Message"); message != frame.end() && message->is_object()) {
            status = message->value("ScannerStatus", nlohmann::json());
        } else if (const auto task = frame.find("Task"); task != frame.end()) {
            status = task->value("Output", nlohmann::json());
        }
        if (!status.is_object()) {
            continue;
        }
        if (status.value("connected", false)) {
            return status;
        }
        if (status.contains("error")) {
            throw std::runtime_error("The engine did not link to the scanner: " + status.dump());
        }
    }
}

} // namespace Kor::Testing
