#pragma once

#include <vector>

#include "Kor/Calibration/Card.h"

namespace Kor::Sorn::Calibration {

// The two cards shipped with the scanner: 11 × 9 squares of 22 and 7 × 9 squares of 11, whose
// markers start where the first card's end so that both can be told apart in one image. They
// stand in for the workspace's cards whenever its cards file cannot be used.
const std::vector<Kor::Calibration::Card>& DefaultCards();

} // namespace Kor::Sorn::Calibration
