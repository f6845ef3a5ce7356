/*
 * Converts the parameters of a capture to JSON and back. The conversions nest: the outer pair
 * hands cameras, settings and turntable to the conversions of their own types, and the turntable's
 * goes through the vector helpers here. Both readers fill a local value first and assign it last,
 * so a failure part way never leaves a mixture in the target.
 */
#include "Kor/Sorn/Scan/ScanParameters.h"

#include <cstddef>
#include <utility>

#include "Kor/Core/JsonChecks.h"

namespace Kor::Sorn {
namespace {

json WriteVector(const std::array<double, 3>& vector) {
    return json::array({vector[0], vector[1], vector[2]});
}

// Elements beyond the third are ignored, as older writers may have stored homogeneous vectors.
std::array<double, 3> ReadVector(const json& source) {
    if (!source.is_array()) {
        JsonChecks::ThrowTypeError(source, "array");
    }
    std::array<double, 3> vector{};
    for (std::size_t i = 0; i < vector.size(); ++i) {
        // A fourth element is never looked at, while a missing one makes at() throw.
        vector[i] = JsonChecks::ReadDouble(source.at(i));
    }
    return vector;
}

} // namespace

// The numbers are compared exactly, with no tolerance for rounding.
bool operator==(const ScanParameters::Turntable& a, const ScanParameters::Turntable& b) {
    return a.rotation == b.rotation && a.translation == b.translation && a.angle == b.angle;
}

void to_json(json& target, const ScanParameters::Turntable& turntable) {
    target = json::object();
    target["angle"] = turntable.angle;
    target["rotation"] = WriteVector(turntable.rotation);
    target["translation"] = WriteVector(turntable.translation);
}

void from_json(const json& source, ScanParameters::Turntable& turntable) {
    // All three keys are required; if one fails, the caller's turntable keeps its old value.
    ScanParameters::Turntable read;
    read.angle = JsonChecks::ReadDouble(source.at("angle"));
    read.rotation = ReadVector(source.at("rotation"));
    read.translation = ReadVector(source.at("translation"));
    turntable = read;
}

void to_json(json& target, const ScanParameters& parameters) {
    // Assigning by key turns the null into an object, so the first member set decides the kind of
    // document.
    target = nullptr;
    if (!parameters.cameras.empty()) {
        target["cameras"] = parameters.cameras;
    }
    if (parameters.settings) {
        target["settings"] = *parameters.settings;
    }
    if (parameters.turntable) {
        target["turntable"] = *parameters.turntable;
    }
}

void from_json(const json& source, ScanParameters& parameters) {
    // Cleared before anything can throw, so a failed read leaves no values from an earlier
    // document.
    parameters = ScanParameters{};
    if (!source.is_object()) {
        return;
    }
    ScanParameters read;
    if (const auto cameras = source.find("cameras"); cameras != source.end()) {
        if (!cameras->is_array()) {
            JsonChecks::ThrowTypeError(*cameras, "array");
        }
        read.cameras.reserve(cameras->size());
        for (const json& camera : *cameras) {
            if (!camera.is_object()) {
                JsonChecks::ThrowTypeError(camera, "object");
            }
            read.cameras.push_back(camera.get<Camera>());
        }
    }
    if (const auto settings = source.find("settings"); settings != source.end()) {
        // Settings with no member set are written as null.
        if (!settings->is_object() && !settings->is_null()) {
            JsonChecks::ThrowTypeError(*settings, "object");
        }
        // A null still sets the member, so settings that were written empty stay distinct from an
        // absent key.
        read.settings = settings->get<Settings::Scan>();
    }
    if (const auto turntable = source.find("turntable"); turntable != source.end()) {
        read.turntable = turntable->get<ScanParameters::Turntable>();
    }
    parameters = std::move(read);
}

} // namespace Kor::Sorn
