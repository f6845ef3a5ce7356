/*
 * Finds which card edge is lowest from the heights of the card's x and y axes, then shifts the
 * turntable and the card by opposite amounts along the turntable axis. Both checks come before the
 * first write.
 */
#include "Kor/Calibration/Internal/RecoverTurntableCenter.h"

#include <cmath>

#include "Kor/Core/Exception.h"
#include "Kor/Core/Rotation.h"

namespace Kor::Calibration::Internal {
namespace {

constexpr double cos30 = 0.8660254037844386;
constexpr double squaredSin2 = 0.001217974870087876;

[[noreturn]] void ThrowNotAligned() {
    KOR_THROW("The calibration card's edge is not well aligned with the turntable surface.  Place the calibration "
              "card so that one of the card's edges is aligned with the turntable surface.");
}

} // namespace

void RecoverTurntableCenter(Kor::Pose& turntablePose, Kor::Pose& objectPose, double left, double right, double top,
                            double bottom) {
    const cv::Matx33d turntable = Kor::RotationMatrix(turntablePose.rotation);
    const cv::Vec3d axis(turntable(0, 2), turntable(1, 2), turntable(2, 2));
    // Heights along the turntable axis of the card's x axis, y axis and normal.
    const cv::Matx33d card = Kor::RotationMatrix(objectPose.rotation);
    const double ux = card(2, 0);
    const double uy = card(2, 1);
    const double uz = card(2, 2);
    if (std::abs(uz) > cos30) {
        // The message is quoted elsewhere word for word, its spelling included.
        KOR_THROW("The calibration card is lying too flat on the turntable.  Place the calibration card at a minium "
                  "angle of 45 degrees with the turntable.");
    }
    // Compares squared sines within the card plane, which needs no square root. With uy = 0.9 the
    // tolerance is about 0.001, so ux = 0.03 passes and ux = 0.04 throws.
    const double tolerance = (ux * ux + uy * uy) * squaredSin2;
    double shift = 0;
    if (std::abs(uy) > std::abs(ux)) {
        if (ux * ux > tolerance) {
            ThrowNotAligned();
        }
        // With y pointing up, the top edge is the lowest: top = -100 and uy = 0.9 give a shift of
        // 90. Heights count from the card origin, which must therefore start in the turntable's
        // xy-plane.
        shift = uy >= 0 ? -top * uy : -bottom * uy;
    } else {
        if (uy * uy > tolerance) {
            ThrowNotAligned();
        }
        shift = ux >= 0 ? -left * ux : -right * ux;
    }
    turntablePose.translation -= shift * axis;
    objectPose.translation[2] += shift;
}

} // namespace Kor::Calibration::Internal
