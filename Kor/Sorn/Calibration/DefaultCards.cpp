#include "Kor/Sorn/Calibration/DefaultCards.h"

namespace Kor::Sorn::Calibration {

const std::vector<Kor::Calibration::Card>& DefaultCards() {
    // Built on first use: the card constructor needs OpenCV's dictionaries, whose own static
    // initialisation is not ordered with ours.
    static const std::vector<Kor::Calibration::Card> cards = {
        Kor::Calibration::Card({11, 9}, 22, 11, 24, 24.5f, 24.5f, 24.5f, 0),
        Kor::Calibration::Card({7, 9}, 11, 5.5f, 24, 24.5f, 24.5f, 24.5f, 49),
    };
    return cards;
}

} // namespace Kor::Sorn::Calibration
