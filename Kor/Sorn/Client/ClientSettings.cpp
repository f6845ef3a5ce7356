/*
 * Fetches the scanner's settings and turns the JSON report into a typed structure. Listing and
 * clearing differ only in the task they send: both wait for its reply and pass it to Parse, which
 * follows a fixed path of keys for each setting. A path missing from the report throws, so callers
 * get a fully read result or an exception.
 */
#include <initializer_list>

#include "Kor/Sorn/Client/Client.h"

namespace Kor::Sorn {

namespace {

constexpr int settingsMilliseconds = 5000;

// The setting's "value" at the end of the path, read by the setting's own checked reader.
template <typename Setting>
void ReadValue(const nlohmann::json& report, std::initializer_list<const char*> path, Setting& setting) {
    // A pointer is used because it moves down one level per key, without copying the report. The
    // path camera, exposure ends at the "value" inside exposure; at() throws when a key is
    // missing.
    const nlohmann::json* node = &report;
    for (const char* key : path) {
        node = &node->at(key);
    }
    from_json(node->at("value"), setting);
}

} // namespace

// Settings are overwritten one by one, so an exception leaves the earlier ones changed. SettingsOf
// passes a local object, which is then dropped.
void Parse(Descriptors::Settings::Scanner& settings, const nlohmann::json& report) {
    auto& camera = settings.camera;
    ReadValue(report, {"camera", "autoExposure"}, camera.autoExposure);
    ReadValue(report, {"camera", "exposure"}, camera.exposure);
    ReadValue(report, {"camera", "analogGain"}, camera.analogGain);
    ReadValue(report, {"camera", "digitalGain"}, camera.digitalGain);
    // Focus groups two settings, one of them itself called value, so this reads the "value" inside
    // focus's "value".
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
    // This is the capture group under "advanced", separate from the top-level one read above.
    auto& advanced = settings.advanced.capture;
    ReadValue(report, {"advanced", "capture", "use"}, advanced.use);
    ReadValue(report, {"advanced", "capture", "horizontalFrequencies"}, advanced.horizontalFrequencies);
    ReadValue(report, {"advanced", "capture", "verticalFrequencies"}, advanced.verticalFrequencies);
}

Descriptors::Settings::Scanner Client::ListSettings() { return SettingsOf(SornTask::ListSettings); }

Descriptors::Settings::Scanner Client::ClearSettings() { return SettingsOf(SornTask::ClearSettings); }

Descriptors::Settings::Scanner Client::SettingsOf(SornTask::Type type) {
    const auto task = SendCompleted(type, std::nullopt, settingsMilliseconds);
    // Whatever the report leaves out keeps its built-in default, not a value of an earlier call.
    Descriptors::Settings::Scanner settings;
    Parse(settings, task.Output<nlohmann::json>());
    return settings;
}

} // namespace Kor::Sorn
