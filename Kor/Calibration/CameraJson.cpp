/*
 * Writes cameras to JSON and reads them back, leaving out values equal to those of a default
 * camera. Reading therefore starts by resetting the target, and an absent key simply keeps the
 * default. Changing a default in the structs changes the meaning of files already written. Focus
 * entries are stored as an array of pairs, and both directions must keep the same keys and element
 * order.
 */
#include <cmath>

#include "Kor/Calibration/Camera.h"
#include "Kor/Calibration/Internal/JsonValues.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/JsonOpenCV.h"

namespace Kor::Calibration {
namespace {

using JsonChecks::ReadDouble;
using JsonChecks::ReadInteger;

template <int N>
bool IsFinite(const cv::Vec<double, N>& values) {
    for (int i = 0; i < N; ++i) {
        if (!std::isfinite(values[i])) {
            return false;
        }
    }
    return true;
}

// Covers the floating-point members only; flags, resolution and focus keys are integers and cannot
// be NaN or infinite.
bool IsFinite(const Camera& camera) {
    if (!IsFinite(camera.rotation) || !IsFinite(camera.translation) || !IsFinite(camera.radialDistortion)) {
        return false;
    }
    for (const auto& [focus, parameters] : camera.focusParameters) {
        if (!IsFinite(parameters.focalLength) || !IsFinite(parameters.principalPoint) ||
            !IsFinite(parameters.tangentialDistortion)) {
            return false;
        }
    }
    return true;
}

// A missing key leaves the target untouched, which is why callers reset it first. If the key is
// there, at() throws for an array shorter than N, while elements beyond N are not read.
template <int N>
void ReadVector(const json& source, const char* key, cv::Vec<double, N>& target) {
    if (const json* value = Kor::Internal::FindKey(source, key)) {
        for (int i = 0; i < N; ++i) {
            target[i] = ReadDouble(value->at(static_cast<std::size_t>(i)));
        }
    }
}

void ReadFlags(const json& source, int& flags) {
    if (const json* value = Kor::Internal::FindKey(source, "flags")) {
        flags = ReadInteger<int>(*value);
    }
}

} // namespace

// Has no check for finite numbers of its own: the camera writer tests all focus entries before it
// calls this.
void to_json(json& target, const FocusParameters& parameters) {
    static const FocusParameters _default;
    ToJsonOptional(target, "flags", parameters.flags, _default.flags);
    ToJsonOptional(target, "focalLength", parameters.focalLength, _default.focalLength);
    ToJsonOptional(target, "principalPoint", parameters.principalPoint, _default.principalPoint);
    ToJsonOptional(target, "tangentialDistortion", parameters.tangentialDistortion, _default.tangentialDistortion);
}

void from_json(const json& source, FocusParameters& parameters) {
    // Clears values left from earlier use, which would otherwise survive for keys the writer left
    // out.
    parameters = FocusParameters();
    ReadFlags(source, parameters.flags);
    ReadVector(source, "focalLength", parameters.focalLength);
    ReadVector(source, "principalPoint", parameters.principalPoint);
    ReadVector(source, "tangentialDistortion", parameters.tangentialDistortion);
}

void to_json(json& target, const Camera& camera) {
    // A non-finite number would be written as null, which no reader accepts: the calibration
    // file would be lost.
    if (!IsFinite(camera)) {
        KOR_THROW("Cannot write the camera.  It holds a number that is not finite.");
    }
    static const Camera _default;
    ToJsonOptional(target, "flags", camera.flags, _default.flags);
    if (camera.resolution != _default.resolution) {
        Kor::Internal::SetKey(target, "resolution", json::array({camera.resolution.width, camera.resolution.height}));
    }
    ToJsonOptional(target, "rotation", camera.rotation, _default.rotation);
    ToJsonOptional(target, "translation", camera.translation, _default.translation);
    ToJsonOptional(target, "radialDistortion", camera.radialDistortion, _default.radialDistortion);
    if (!camera.focusParameters.empty()) {
        // JSON object keys can only be strings, so the integer focus is kept as the first element
        // of a pair: entries at 100 and 200 become [[100, {...}], [200, {...}]]. The map yields
        // them in ascending focus order.
        json pairs = json::array();
        for (const auto& [focus, parameters] : camera.focusParameters) {
            json entry;
            to_json(entry, parameters);
            pairs.push_back(json::array({focus, std::move(entry)}));
        }
        Kor::Internal::SetKey(target, "focusParameters", std::move(pairs));
    }
}

void from_json(const json& source, Camera& camera) {
    camera = Camera();
    ReadFlags(source, camera.flags);
    if (const json* resolution = Kor::Internal::FindKey(source, "resolution")) {
        camera.resolution.width = ReadInteger<int>(resolution->at(0));
        camera.resolution.height = ReadInteger<int>(resolution->at(1));
    }
    ReadVector(source, "rotation", camera.rotation);
    ReadVector(source, "translation", camera.translation);
    ReadVector(source, "radialDistortion", camera.radialDistortion);
    if (const json* pairs = Kor::Internal::FindKey(source, "focusParameters")) {
        // Iterating over a JSON object would visit its values without complaint, so the array
        // shape is demanded explicitly, here and for each pair.
        Internal::RequireArray(*pairs);
        for (const json& pair : *pairs) {
            Internal::RequireArray(pair);
            FocusParameters parameters;
            from_json(pair.at(1), parameters);
            // The map sorts the entries, so their order in the file does not matter. When a focus
            // value occurs twice, emplace keeps the first entry and drops the later one.
            camera.focusParameters.emplace(ReadInteger<int>(pair.at(0)), parameters);
        }
    }
}

} // namespace Kor::Calibration
