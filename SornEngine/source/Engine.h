#pragma once

#include <functional>
#include <set>
#include <string>

#include "Kor/Sorn/ProcessingServer.h"

namespace Kor::Sorn {

// The processing server of the desktop engine program on its workspace, serving the desktop
// user interfaces that connect to it over loopback.
class Engine : public ProcessingServer {
public:
    // The engine serves only local processes: the user interface that started it.
    static constexpr const char* listenAddress = "127.0.0.1";

    // Creates or opens the workspace (its logs move into it), loads the scanner settings and
    // installs the handler table.
    explicit Engine(const std::string& workspaceDirectory);
    ~Engine() override;

    // Serves on the port until a termination signal is recorded; errors of the server propagate.
    // Calls listening, when given, with the port once it accepts connections.
    void Run(int port, const std::function<void(int)>& listening = {});

    // The tasks this engine serves itself, and those of them that read or change the scanner's
    // settings or its calibration.
    const std::set<std::string>& LocalTasks() const { return _localTasks; }
    const std::set<std::string>& SettingsTasks() const { return _settingsTasks; }
    const std::set<std::string>& CalibrationTasks() const { return _calibrationTasks; }

    // The engine's own tasks.
    void DiscoverScannersTask(Connection& connection, Task& task);

private:
    // The processing server's table with the engine's own tasks added.
    TaskFunctions EngineTaskFunctions();

    std::set<std::string> _localTasks;
    std::set<std::string> _settingsTasks;
    std::set<std::string> _calibrationTasks;
};

} // namespace Kor::Sorn
