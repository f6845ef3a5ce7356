#pragma once

#include "Kor/Core/RigidTransform.h"

namespace Kor::Calibration::Internal {

// The turn between two card poses (card to world) of captures between which only the turntable
// moved, and a turntable frame whose z axis is the turn axis and whose origin is the point of the
// axis at the height of the first card origin. With reverse, the angle and the axis are negated.
// Returns false, and writes nothing, when the turn lies outside 2 to 178 degrees: too small a
// turn leaves the axis undetermined, a half turn its direction.
bool RecoverTurntable(double& angle, Kor::RigidTransform& turntable, const Kor::RigidTransform& from,
                      const Kor::RigidTransform& to, bool reverse);

// The card pose on the turntable (card to turntable) for a card pose in world coordinates, with
// the card origin put into the turntable's xy-plane.
Kor::RigidTransform ObjectToTurntableTransform(const Kor::RigidTransform& turntable,
                                               const Kor::RigidTransform& cardPose);

} // namespace Kor::Calibration::Internal
