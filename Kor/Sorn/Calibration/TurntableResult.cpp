#include "Kor/Sorn/Calibration/TurntableResult.h"

namespace Kor::Sorn::Calibration {

TurntableResult::TurntableResult(const Kor::Pose& turntable, const Kor::Pose& board,
                                 const std::vector<Kor::Calibration::TurntableAngle>& angles,
                                 const std::vector<Kor::Calibration::Camera>& cameras,
                                 const Kor::Calibration::ReprojectionErrors& errors)
    : CameraResult{cameras, errors}, turntable(turntable), board(board), angles(angles) {}

void to_json(json& target, const TurntableResult& result) {
    json angles = json::array();
    for (const auto& angle : result.angles) {
        angles.push_back({{"angle", angle.angle}, {"found", angle.found}});
    }
    // The camera part goes first: it is the one conversion that can refuse a value, and a refusal
    // must leave the target as it was.
    to_json(target, static_cast<const CameraResult&>(result));
    Kor::Internal::SetKey(target, "turntable", result.turntable);
    Kor::Internal::SetKey(target, "board", result.board);
    Kor::Internal::SetKey(target, "angles", std::move(angles));
}

} // namespace Kor::Sorn::Calibration
