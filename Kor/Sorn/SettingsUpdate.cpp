/*
 * Merges a partial settings request into the stored settings, group by group. UpdateSettings
 * visits the groups it applies and hands the larger ones to Apply functions, whose Clamp, Copy and
 * ReplaceUnlessEmpty calls keep the stored value where an optional is unset or a list is empty.
 * Two groups also act outside the stored settings: the language goes on to I18n, and the
 * major-update choice creates or removes a marker file. Both act before they store their value, so
 * a throw leaves that value as it was.
 */
#include "Kor/Sorn/SettingsUpdate.h"

#include <algorithm>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/System.h"
#include "Kor/I18n/I18n.h"

namespace Kor::Sorn {
namespace {

namespace Stored = Descriptors::Settings;

template <typename Setting, typename Value>
void Clamp(Setting& setting, const Value& value) {
    using Type = typename Setting::ValueType;
    const auto converted = static_cast<Type>(value);
    setting.value = converted < Setting::min ? Setting::min : std::min(converted, Setting::max);
}

// Overload resolution prefers this more specialised template for an optional; the dereferenced
// value then goes to the overload above.
template <typename Setting, typename Value>
void Clamp(Setting& setting, const std::optional<Value>& value) {
    if (value) {
        Clamp(setting, *value);
    }
}

// For settings without a range, such as switches and enumerators: the value is stored as it comes.
template <typename Setting, typename Value>
void Copy(Setting& setting, const std::optional<Value>& value) {
    if (value) {
        setting.value = *value;
    }
}

// A plain list cannot say "not set", so an empty one counts as that. A request therefore cannot
// clear such a setting.
template <typename Setting, typename Element>
void ReplaceUnlessEmpty(Setting& setting, const std::vector<Element>& values) {
    if (!values.empty()) {
        setting.value = values;
    }
}

void ApplyTurntable(Stored::Turntable& stored, const Settings::Turntable& request) {
    // scans and sweep are plain integers, so every turntable request writes them; a 0 is stored as
    // the nearest value in range. The clipping members and offsetAngle of this request are not
    // stored here.
    Clamp(stored.scans, request.scans);
    Clamp(stored.sweep, request.sweep);
    Copy(stored.use, request.use);
}

void ApplyCapture(Stored::Capture& stored, const Settings::Capture& request) {
    Copy(stored.texture, request.texture);
    Copy(stored.quality, request.quality);
    Clamp(stored.blendCount, request.blendCount);
    Clamp(stored.horizontalBlendFrequency, request.horizontalBlendFrequency);
    Clamp(stored.verticalBlendFrequency, request.verticalBlendFrequency);
}

void ApplyI18n(Stored::I18n& stored, const Settings::I18n& request) {
    if (request.language) {
        // Runs first because it throws for an unknown language, which must not reach the stored
        // settings.
        SetLanguage(*request.language);
        stored.language.value = *request.language;
    }
}

void ApplyAdvancedTurntable(Stored::Advanced& stored, const Settings::Advanced::Turntable& request) {
    auto& turntable = stored.turntable;
    Copy(turntable.use, request.use);
    Clamp(turntable.rampAngle, request.rampAngle);
    Clamp(turntable.pointClippingRadius, request.pointClippingRadius);
    Clamp(turntable.pointClippingMinHeight, request.pointClippingMinHeight);
    Clamp(turntable.pointClippingMaxHeight, request.pointClippingMaxHeight);
    // Keeps the clipping range from turning upside down, whichever end the request changed. With a
    // stored maximum of 20, a request that sets only the minimum to 30 also lifts the maximum to
    // 30.
    turntable.pointClippingMaxHeight.value =
        std::max(turntable.pointClippingMaxHeight.value, turntable.pointClippingMinHeight.value);
}

// Each step is merged on its own: an absent step keeps all its stored values, and a present one
// changes just the members it sets. A step's use switch is independent of its parameters, so these
// can be updated while the step stays off.
void ApplyAdvancedProcessing(Stored::Advanced& stored, const Settings::Advanced& request) {
    if (const auto& capture = request.capture) {
        Copy(stored.capture.use, capture->use);
        ReplaceUnlessEmpty(stored.capture.horizontalFrequencies, capture->horizontalFrequencies);
        ReplaceUnlessEmpty(stored.capture.verticalFrequencies, capture->verticalFrequencies);
    }
    if (const auto& sampling = request.sampling) {
        Copy(stored.sampling.use, sampling->use);
        Clamp(stored.sampling.projectorSampleRate, sampling->projectorSampleRate);
        Clamp(stored.sampling.imageSampleRate, sampling->imageSampleRate);
    }
    if (const auto& edges = request.edgeDetection) {
        auto& target = stored.edgeDetection;
        Copy(target.use, edges->use);
        Clamp(target.threshold, edges->threshold);
        Clamp(target.laplacianKernelRadius, edges->laplacianKernelRadius);
        Clamp(target.gaussianBlurRadius, edges->gaussianBlurRadius);
        Clamp(target.gaussianBlurStdDev, edges->gaussianBlurStdDev);
        Clamp(target.maximumWidthForProcessing, edges->maximumWidthForProcessing);
    }
    if (const auto& filter = request.phaseFilter) {
        Copy(stored.phaseFilter.use, filter->use);
        Clamp(stored.phaseFilter.kernelRadius, filter->kernelRadius);
        Clamp(stored.phaseFilter.spatialWeightStdDev, filter->spatialWeightStdDev);
    }
    if (const auto& sampling = request.adaptiveSampling) {
        Copy(stored.adaptiveSampling.use, sampling->use);
        Copy(stored.adaptiveSampling.type, sampling->type);
        Clamp(stored.adaptiveSampling.rate, sampling->rate);
    }
    if (const auto& normals = request.normalEstimation) {
        auto& target = stored.normalEstimation;
        Copy(target.use, normals->use);
        Copy(target.method, normals->method);
        Clamp(target.maximumNeighbourCount, normals->maximumNeighbourCount);
        Clamp(target.maximumNeighbourRadius, normals->maximumNeighbourRadius);
        Copy(target.useMaximumNeighbourCount, normals->useMaximumNeighbourCount);
        Copy(target.useMaximumNeighbourRadius, normals->useMaximumNeighbourRadius);
    }
    if (const auto& outliers = request.outlierRemoval) {
        Copy(stored.outlierRemoval.use, outliers->use);
        Clamp(stored.outlierRemoval.neighbourCount, outliers->neighbourCount);
        Clamp(stored.outlierRemoval.neighbourRadius, outliers->neighbourRadius);
    }
    if (const auto& remesh = request.remesh) {
        auto& target = stored.remesh;
        Copy(target.use, remesh->use);
        Clamp(target.voxelSize, remesh->voxelSize);
        Clamp(target.depth, remesh->depth);
        Clamp(target.scale, remesh->scale);
        Copy(target.linearInterpolation, remesh->linearInterpolation);
    }
}

void ApplyAdvanced(Stored::Advanced& stored, const Settings::Advanced& request) {
    if (request.camera) {
        Copy(stored.camera.useContinuousExposureValues, request.camera->useContinuousExposureValues);
    }
    if (request.turntable) {
        ApplyAdvancedTurntable(stored, *request.turntable);
    }
    ApplyAdvancedProcessing(stored, request);
}

// Turns a failed start into the status -1, so the caller has one test, non-zero, for both a
// command that failed and one that could not run. The argument list must not be empty, since the
// log line reads its first element.
int RunWithoutShell(const std::vector<std::string>& arguments) {
    try {
        return RunCommand(arguments).exitStatus;
    } catch (const std::exception& error) {
        LOG(WARNING) << "Cannot run " << arguments.front() << ": " << error.what();
        return -1;
    }
}

} // namespace

// The file's presence means that major updates are off: UpdateSoftwareSettings removes it for true
// and touches it for false.
const std::string& MajorUpdateMarkerPath() {
    static const std::string path = "/var/quellfordstrand/dromi-controller/major";
    return path;
}

// Changes settings in place, one group after another, without a rollback: when the language or the
// software step throws, the groups before it are already changed. The request's camera and
// projector groups are not applied here.
void UpdateSettings(Descriptors::Settings::Scanner& settings, const Settings::Scanner& request,
                    const CommandRunner& runner) {
    if (request.turntable) {
        ApplyTurntable(settings.turntable, *request.turntable);
    }
    if (request.capture) {
        ApplyCapture(settings.capture, *request.capture);
    }
    if (request.style) {
        Copy(settings.style.theme, request.style->theme);
    }
    if (request.viewer) {
        Clamp(settings.viewer.textureOpacity, request.viewer->textureOpacity);
    }
    if (request.tutorials) {
        Copy(settings.tutorials.show, request.tutorials->show);
        // This list is optional, so unlike the frequency lists an empty one is applied and clears
        // the viewed pages.
        if (request.tutorials->viewed) {
            settings.tutorials.viewed.pages.value = request.tutorials->viewed->pages;
        }
    }
    if (request.i18n) {
        ApplyI18n(settings.i18n, *request.i18n);
    }
    if (request.advanced) {
        ApplyAdvanced(settings.advanced, *request.advanced);
    }
    // Takes the optional itself and does its own check for absence. Being last, a failing command
    // cannot keep the other groups from being merged.
    UpdateSoftwareSettings(settings.software, request.software, runner);
}

void UpdateSoftwareSettings(Descriptors::Settings::Software& settings, const std::optional<Settings::Software>& request,
                            const CommandRunner& runner) {
    // Without updateMajor no command runs; updateNightly alone changes nothing here.
    if (!request || !request->updateMajor) {
        return;
    }
    const bool updateMajor = *request->updateMajor;
    // Never waits for a password: a desktop without the right fails at once instead of
    // blocking the task loop. Removing a marker that is not there is no failure.
    const std::vector<std::string> command = updateMajor
                                                 ? std::vector<std::string>{"sudo", "-n", "rm", "-f", MajorUpdateMarkerPath()}
                                                 : std::vector<std::string>{"sudo", "-n", "touch", MajorUpdateMarkerPath()};
    // An empty runner selects the real command. A supplied one gets the same argument list, and
    // its exceptions pass through to the caller.
    const int status = runner ? runner(command) : RunWithoutShell(command);
    if (status != 0) {
        KOR_THROW("Cannot set major version update.");
    }
    // Reached only after status 0, which keeps the stored value in step with the marker file.
    settings.updateMajor.value = updateMajor;
}

void SetLanguage(Settings::I18n::Language language) {
    // Indexed by the enumerator's number, so the order must match Settings::I18n::Language: 2
    // gives "de".
    static const char* const codes[] = {"en", "fr", "de", "zh", "ja"};
    const auto value = static_cast<std::int32_t>(language);
    // 4 is the last index of codes; a longer table needs a higher limit here.
    if (value < 0 || value > 4) {
        KOR_THROW("Unknown language setting: " + std::to_string(value));
    }
    LOG(INFO) << "Set language to " << codes[value];
    I18n::SetLanguage(codes[value]);
}

} // namespace Kor::Sorn
