/*
 * Rebuilds cameras, reprojection errors and turntable angles from a parsed result document. Each
 * reader looks up its own top-level key and fills a local value that is returned only when
 * complete, so a failure throws and the caller gets no partial result.
 */
#include "Kor/Sorn/Calibration/Internal/ResultReading.h"

namespace Kor::Sorn::Calibration::Internal {
namespace {

using Kor::Calibration::ReprojectionErrors;

// Guards the loops below: iterating a json null simply yields nothing, which would make a wrong
// document look like one with an empty list.
const json& RequireArray(const json& value) {
    if (!value.is_array()) {
        JsonChecks::ThrowTypeError(value, "array");
    }
    return value;
}

// Every statistic is required, since at() throws on an absent key instead of leaving a default in
// place.
ReprojectionErrors::Statistics ReadStatistics(const json& source) {
    ReprojectionErrors::Statistics statistics;
    statistics.count = JsonChecks::ReadInteger<int>(source.at("count"));
    statistics.rmse = JsonChecks::ReadDouble(source.at("rmse"));
    statistics.median = JsonChecks::ReadDouble(source.at("median"));
    statistics.mean = JsonChecks::ReadDouble(source.at("mean"));
    statistics.stddev = JsonChecks::ReadDouble(source.at("stddev"));
    statistics.min = JsonChecks::ReadDouble(source.at("min"));
    statistics.max = JsonChecks::ReadDouble(source.at("max"));
    return statistics;
}

} // namespace

std::vector<Kor::Calibration::Camera> ReadCameras(const json& document) {
    std::vector<Kor::Calibration::Camera> cameras;
    for (const json& camera : RequireArray(document.at("cameras"))) {
        cameras.push_back(camera.get<Kor::Calibration::Camera>());
    }
    return cameras;
}

ReprojectionErrors ReadReprojectionErrors(const json& document) {
    const json& source = document.at("reprojectionError");
    ReprojectionErrors errors;
    errors.allCameras = ReadStatistics(source.at("allCameras"));
    // Document order is kept, because entry i belongs to camera i.
    for (const json& statistics : RequireArray(source.at("perCamera"))) {
        errors.perCamera.push_back(ReadStatistics(statistics));
    }
    return errors;
}

// The position of an entry is its pose index, so entries with found false are kept as well;
// dropping one would shift the angles of all later poses.
std::vector<Kor::Calibration::TurntableAngle> ReadAngles(const json& document) {
    std::vector<Kor::Calibration::TurntableAngle> angles;
    for (const json& entry : RequireArray(document.at("angles"))) {
        Kor::Calibration::TurntableAngle angle;
        angle.angle = JsonChecks::ReadDouble(entry.at("angle"));
        angle.found = JsonChecks::ReadBoolean(entry.at("found"));
        angles.push_back(angle);
    }
    return angles;
}

} // namespace Kor::Sorn::Calibration::Internal
