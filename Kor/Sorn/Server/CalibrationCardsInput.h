#pragma once

#include <map>

#include <nlohmann/json.hpp>

#include "Kor/Calibration/Card.h"

namespace Kor::Sorn::TaskInput {

// The input of "SetCalibrationCards": a list of [index, card] pairs, read whole, the first card
// of an index kept.
struct CalibrationCards {
    std::map<int, Kor::Calibration::Card> cards;
};

void from_json(const nlohmann::json& input, CalibrationCards& requested);

} // namespace Kor::Sorn::TaskInput
