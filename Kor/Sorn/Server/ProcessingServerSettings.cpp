#include "Kor/Sorn/Descriptors/Settings/ScannerFile.h"

#include <exception>
#include <utility>

#include "Kor/Sorn/Server/ProcessingServer.h"
#include "Kor/Sorn/Workspace/HeldDocument.h"

namespace Kor::Sorn {

namespace {

// The settings file in the Settings folder reached from the workspace root and held, so that a
// link swapped in for the folder leads neither the reading, the keeping aside of an unreadable
// file, nor the save to a folder of the user's.
HeldDocument SettingsFile(const Workspace& workspace) {
    return HeldDocument(workspace, workspace.ScannerSettingsFilename());
}

} // namespace

void ProcessingServer::LoadScannerSettings() {
    // Read outside the lock: only the finished object replaces the current one.
    Descriptors::Settings::Scanner loaded;
    const HeldDocument file = SettingsFile(_workspace);
    file.ReadUsable(Descriptors::Settings::UnreadableScannerFilePath(file.Name()),
                    {"scanner settings", "read", "settings"},
                    [&](const json& document) { loaded = Descriptors::Settings::ReadScannerDocument(document); });
    std::lock_guard<std::mutex> lock(_settingsMutex);
    _settings = loaded;
    _savedSettings = std::move(loaded);
}

void ProcessingServer::SaveScannerSettings() {
    std::lock_guard<std::mutex> lock(_settingsMutex);
    if (_settings == _savedSettings) {
        return;
    }
    json document;
    to_json(document, _settings);
    try {
        SettingsFile(_workspace).Write(document, 4);
    } catch (const std::exception& error) {
        // Each idle pass tries again, about once a second: a refusal is told once, until its
        // cause changes or a save succeeds.
        if (std::exchange(_saveRefusal, error.what()) != error.what()) {
            throw;
        }
        return;
    }
    _saveRefusal.clear();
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
