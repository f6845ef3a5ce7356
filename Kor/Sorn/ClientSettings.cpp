/*
 * Turns the nested settings report of a task into a Scanner settings record. Listing and clearing
 * both send their task, wait for its completion and pass its "Output" through Parse, so each
 * returns the settings as the task reported them.
 */
#include <initializer_list>

#include "Kor/Sorn/Client.h"

namespace Kor::Sorn {

namespace {

constexpr int settingsMilliseconds = 5000;

// The setting's "value" at the end of the path, read by the setting's own checked reader.
template <typename Setting>
void ReadValue(const nlohmann::json& report, std::initializer_list<const char*> path, Setting& setting) {
    // A pointer can be moved down the tree step by step without copying any JSON.
    const nlohmann::json* node = &report;
    for (const char* key : path) {
        // A missing key throws here, so an incomplete report is an error and not a silent default.
        node = &node->at(key);
    }
    from_json(node->at("value"), setting);
}

} // namespace

// Fields are filled in order, so a throw midway leaves the earlier ones already changed. The
// callers below parse into a local record and therefore never return a half-filled one.
void Parse(Descriptors::Settings::Scanner& settings, const nlohmann::json& report) {
    auto& camera = settings.camera;
    ReadValue(report, {"camera", "autoExposure"}, camera.autoExposure);
    ReadValue(report, {"camera", "exposure"}, camera.exposure);
    ReadValue(report, {"camera", "analogGain"}, camera.analogGain);
    ReadValue(report, {"camera", "digitalGain"}, camera.digitalGain);
    // The last "value" here names the setting itself; ReadValue adds another, so the number is
    // read from camera.focus.value.value.
    ReadValue(report, {"camera", "focus", "value"}, camera.focus.value);
    ReadValue(report, {"camera", "focus", "box"}, camera.focus.box);
    ReadValue(report, {"projector", "brightness"}, settings.projector.brightness);
    ReadValue(report, {"projector", "on"}, settings.projector.on);
    auto& capture = settings.capture;
    ReadValue(report, {"capture", "quality"}, capture.quality);
    ReadValue(report, {"capture", "texture"}, capture.texture);
    ReadValue(report, {"capture", "blendCount"}, capture.blendCount);
    ReadValue(report, {"capture", "horizontalBlendFrequency"}, capture.horizontalBlendFrequency);
    ReadValue(report, {"capture", "verticalBlendFrequency"}, capture.verticalBlendFrequency);
    auto& advanced = settings.advanced.capture;
    ReadValue(report, {"advanced", "capture", "use"}, advanced.use);
    ReadValue(report, {"advanced", "capture", "horizontalFrequencies"}, advanced.horizontalFrequencies);
    ReadValue(report, {"advanced", "capture", "verticalFrequencies"}, advanced.verticalFrequencies);
}

Descriptors::Settings::Scanner Client::ListSettings() {
    const auto task = SendCompleted(SornTask::ListSettings, std::nullopt, settingsMilliseconds);
    Descriptors::Settings::Scanner settings;
    Parse(settings, task.at("Output"));
    return settings;
}

Descriptors::Settings::Scanner Client::ClearSettings() {
    const auto task = SendCompleted(SornTask::ClearSettings, std::nullopt, settingsMilliseconds);
    // A fresh record, so nothing from settings read earlier can remain in the result.
    Descriptors::Settings::Scanner settings;
    Parse(settings, task.at("Output"));
    return settings;
}

} // namespace Kor::Sorn
