/*
 * Turns a run parameters document into cameras, captures and a card, key by key. Each list is
 * built in a local vector and moved to its output only after its last entry was read, so a bad
 * capture leaves the new cameras in place beside the old captures and card.
 */
#include "Kor/Sorn/Calibration/Internal/Parameters.h"

namespace Kor::Sorn::Calibration::Internal {
namespace {

// A json object, number or null can be iterated too, so without this check a wrong type would pass
// as a list.
const json& RequireArray(const json& value) {
    if (!value.is_array()) {
        JsonChecks::ThrowTypeError(value, "array");
    }
    return value;
}

// [1, 800, 2] becomes camera 1, focus 800, pose 2; an array of any other length is refused before
// its elements are read.
std::array<int, 3> ReadCapture(const json& value) {
    if (!value.is_array() || value.size() != 3) {
        JsonChecks::ThrowTypeError(value, "array of 3 integers", "capture");
    }
    return {JsonChecks::ReadInteger<int>(value[0]), JsonChecks::ReadInteger<int>(value[1]),
            JsonChecks::ReadInteger<int>(value[2])};
}

} // namespace

void ReadParametersDocument(const json& document, std::vector<Kor::Calibration::Camera>& cameras,
                            std::vector<std::array<int, 3>>& captures, Kor::Calibration::Card& card) {
    std::vector<Kor::Calibration::Camera> readCameras;
    for (const json& camera : RequireArray(document.at("cameras"))) {
        readCameras.push_back(camera.get<Kor::Calibration::Camera>());
    }
    cameras = std::move(readCameras);
    std::vector<std::array<int, 3>> readCaptures;
    for (const json& capture : RequireArray(document.at("captures"))) {
        readCaptures.push_back(ReadCapture(capture));
    }
    captures = std::move(readCaptures);
    card = document.at("card").get<Kor::Calibration::Card>();
}

} // namespace Kor::Sorn::Calibration::Internal
