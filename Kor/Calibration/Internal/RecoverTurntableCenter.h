#pragma once

#include "Kor/Core/Pose.h"

namespace Kor::Calibration::Internal {

// Moves the turntable origin down its axis onto the turntable surface, the plane of the card
// edge that rests on it, and lifts the card on the turntable by the same amount, so that every
// card pose stays as it was. The edges are in card coordinates: the x of the left and right
// edges, the y of the top and bottom edges. Throws, changing nothing, when the card lies within
// 30 degrees of flat or its resting edge is tilted more than 2 degrees from the surface.
void RecoverTurntableCenter(Kor::Pose& turntablePose, Kor::Pose& objectPose, double left, double right, double top,
                            double bottom);

} // namespace Kor::Calibration::Internal
