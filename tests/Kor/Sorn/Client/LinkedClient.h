#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "EngineProcess.h"
#include "Support/Eventually.h"
#include "Support/PrivateNetwork.h"
#include "WorkingDirectory.h"

namespace Kor::Testing {

// A client of sornengine linked to the test scanner, in the private network of the calling
// thread; ready once the engine reports the scanner connected. prepareScanner may add files to
// the scanner's workspace before the engine links and adopts them.
class LinkedClient {
public:
    explicit LinkedClient(const std::function<void(const std::string&)>& prepareScanner = {}) {
        if (prepareScanner) {
            prepareScanner(scanner.Workspace());
        }
        engine = std::make_unique<EngineProcess>(EngineProcess::Link::Scanner);
        client.Connect("127.0.0.1", engine->Port());
        const bool linked =
            Eventually([this] { return client.Call("GetScannerStatus").at("Output").value("connected", false); });
        EXPECT_TRUE(linked) << "The engine did not link to the test scanner.";
    }

    // The inputs the scanner received of tasks of that type, in order.
    nlohmann::json ScannerInputs(const std::string& type) {
        auto inputs = nlohmann::json::array();
        const auto journal = client.Call("Journal");
        for (const auto& entry : journal.at("Output")) {
            if (entry.at(0).get<std::string>() == type) {
                inputs.push_back(entry.at(1));
            }
        }
        return inputs;
    }

    ScannerProgram scanner;
    std::unique_ptr<EngineProcess> engine;
    TestClient client;
};

} // namespace Kor::Testing
