#include "Kor/Sorn/System/SettingsUpdate.h"

#include <algorithm>
#include <utility>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/String.h"
#include "Kor/Core/System.h"
#include "Kor/I18n/I18n.h"

namespace Kor::Sorn {
namespace {

// The request in its JSON form, which holds only what the client set, limited to the sections
// that the stored settings' member tables apply.
json AppliedChanges(const Settings::Scanner& request) {
    json changes;
    to_json(changes, request);
    if (!changes.is_object()) {
        return json::object();
    }
    // The devices' sections are the devices' own tasks; the software preference is applied only
    // once its marker file changed.
    for (const char* section : {"camera", "projector", "software"}) {
        changes.erase(section);
    }
    // The JSON form leaves an empty list out, but a page list that is sent replaces the stored
    // one even when it is empty: that is how a client forgets the pages viewed.
    if (request.tutorials && request.tutorials->viewed) {
        changes["tutorials"]["viewed"]["pages"] = JsonMapping::WriteValue(request.tutorials->viewed->pages);
    }
    return changes;
}

int RunWithoutShell(const std::vector<std::string>& arguments) {
    try {
        return RunCommand(arguments).exitStatus;
    } catch (const std::exception& error) {
        LOG(WARNING) << "Cannot run " << EscapedControls(arguments.front()) << ": " << EscapedControls(error.what());
        return -1;
    }
}

} // namespace

const std::string& MajorUpdateMarkerPath() {
    static const std::string path = "/var/quellfordstrand/dromi-controller/major";
    return path;
}

void UpdateSettings(Descriptors::Settings::Scanner& settings, const Settings::Scanner& request,
                    const CommandRunner& runner) {
    auto updated = settings;
    ApplyUpdate(AppliedChanges(request), updated);
    if (request.advanced && request.advanced->turntable) {
        // The clipping cylinder never ends below where it starts.
        auto& turntable = updated.advanced.turntable;
        turntable.pointClippingMaxHeight.value =
            std::max(turntable.pointClippingMaxHeight.value, turntable.pointClippingMinHeight.value);
    }
    if (request.i18n && request.i18n->language) {
        SetLanguage(*request.i18n->language);
    }
    settings = std::move(updated);
    UpdateSoftwareSettings(settings.software, request.software, runner);
}

void UpdateSoftwareSettings(Descriptors::Settings::Software& settings, const std::optional<Settings::Software>& request,
                            const CommandRunner& runner) {
    if (!request || !request->updateMajor) {
        return;
    }
    const bool updateMajor = *request->updateMajor;
    // Never waits for a password: a desktop without the right fails at once instead of
    // blocking the task loop. Removing a marker that is not there is no failure.
    const std::vector<std::string> command = updateMajor
                                                 ? std::vector<std::string>{"sudo", "-n", "rm", "-f", MajorUpdateMarkerPath()}
                                                 : std::vector<std::string>{"sudo", "-n", "touch", MajorUpdateMarkerPath()};
    const int status = runner ? runner(command) : RunWithoutShell(command);
    if (status != 0) {
        KOR_THROW("Cannot set major version update.");
    }
    settings.updateMajor.value = updateMajor;
}

void SetLanguage(Settings::I18n::Language language) {
    static const char* const codes[] = {"en", "fr", "de", "zh", "ja"};
    const auto value = static_cast<std::int32_t>(language);
    if (value < 0 || value > 4) {
        KOR_THROW("Unknown language setting: " + std::to_string(value));
    }
    LOG(INFO) << "Set language to " << codes[value];
    I18n::SetLanguage(codes[value]);
}

} // namespace Kor::Sorn
