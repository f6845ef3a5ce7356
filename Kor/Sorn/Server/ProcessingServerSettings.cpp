#include "Kor/Sorn/Descriptors/Settings/ScannerFile.h"
#include "Kor/Sorn/Server/ProcessingServer.h"

namespace Kor::Sorn {

void ProcessingServer::LoadScannerSettings() {
    // Read outside the lock: only the finished object replaces the current one.
    auto loaded = Descriptors::Settings::LoadScannerFile(_workspace.ScannerSettingsFilename());
    std::lock_guard<std::mutex> lock(_settingsMutex);
    _settings = loaded;
    _savedSettings = std::move(loaded);
}

void ProcessingServer::SaveScannerSettings() {
    std::lock_guard<std::mutex> lock(_settingsMutex);
    if (_settings == _savedSettings) {
        return;
    }
    Descriptors::Settings::SaveScannerFile(_workspace.ScannerSettingsFilename(), _settings);
    _savedSettings = _settings;
}

Descriptors::Settings::Scanner ProcessingServer::ScannerSettings() const {
    std::lock_guard<std::mutex> lock(_settingsMutex);
    return _settings;
}

void ProcessingServer::ListSettings(Connection&, Task& task) {
    std::lock_guard<std::mutex> lock(_settingsMutex);
    task.SetOutput(_settings.Descriptor());
}

void ProcessingServer::PushSettings(Connection&, Task&) {
    std::lock_guard<std::mutex> lock(_settingsMutex);
    if (_settingsStack.size() >= maximumSettingsSnapshots) {
        _settingsStack.pop_front();
    }
    _settingsStack.push_back(_settings);
}

void ProcessingServer::UpdateSettings(Connection&, Task& task, const Settings::Scanner& request) {
    std::lock_guard<std::mutex> lock(_settingsMutex);
    Sorn::UpdateSettings(_settings, request, _commandRunner);
    task.SetOutput(_settings.Descriptor());
}

void ProcessingServer::ClearSettings(Connection&, Task& task) {
    std::lock_guard<std::mutex> lock(_settingsMutex);
    _settings = Descriptors::Settings::Scanner();
    task.SetOutput(_settings.Descriptor());
}

} // namespace Kor::Sorn
