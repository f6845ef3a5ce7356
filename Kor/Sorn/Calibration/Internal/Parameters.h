#pragma once

#include <array>
#include <vector>

#include "Kor/Calibration/Camera.h"
#include "Kor/Calibration/Card.h"
#include "Kor/Core/Json.h"

namespace Kor::Sorn::Calibration::Internal {

// Reads a run parameters document: "cameras", "captures" (triples of ints) and "card", each
// required, in this order. An output keeps its old value unless its own key was read whole.
void ReadParametersDocument(const json& document, std::vector<Kor::Calibration::Camera>& cameras,
                            std::vector<std::array<int, 3>>& captures, Kor::Calibration::Card& card);

} // namespace Kor::Sorn::Calibration::Internal
