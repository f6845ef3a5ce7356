#pragma once

#include <climits>
#include <vector>

#include "Kor/Calibration/Internal/PoseEstimator.h"
#include "Kor/Calibration/Object.h"
#include "Kor/Core/RigidTransform.h"

namespace Kor::Calibration {

// The first estimate of a turntable calibration: links the captures, taken in cyclic order while
// the turntable turned one way, pair by pair from a reference capture (the first with a card
// pose, at angle 0), and collects a turntable pose and a card-on-turntable pose from every link.
// Angles are radians relative to the reference, summed over the links and not wrapped. Captures
// that no link reaches keep angle 0, not found. A link whose turn went against the turning
// direction of the links before it (the step across the gap of captures that do not go round
// the whole table) is taken the way the table really turned. All the work is done by the
// constructor.
class PoseEstimator {
public:
    // A candidate link for a capture without an angle from the nearest capture with one;
    // distance is +d when that capture lies d to the left, −d when it lies d to the right.
    struct SolvePair {
        int index;
        int adjacent;
        int distance;
        bool operator<(const SolvePair& other) const;
    };

    // The angles hold one entry per object, all 0 and not found.
    PoseEstimator(std::vector<Object>& objects, std::vector<TurntableAngle>& angles, bool reverse);

    // Links the captures to the right of one with an angle, one after the other, until a card is
    // missing, an angle is already known or a link fails.
    void SolveAdjacentRight(int start);
    // The same walk to the left.
    void SolveAdjacentLeft(int start);

    std::vector<Object>& objects;
    std::vector<TurntableAngle>& angles;
    std::vector<Kor::RigidTransform> transforms;  // card pose of each capture, identity when not found
    Internal::PoseEstimator turntablePoses;
    Internal::PoseEstimator objectPoses;
    int count = 0;
    int foundCount = 0;
    int referenceIndex = INT_MAX;
    bool reverse = false;

private:
    void Walk(int start, bool rightwards);
    // RecoverTurntable from one capture to another, in the direction their order gives.
    bool Link(double& turn, Kor::RigidTransform& turntable, int from, int to, bool rightwards) const;
    void RecordLink(int previous, int next, double turn, const Kor::RigidTransform& turntable);
    std::vector<SolvePair> Candidates() const;
};

} // namespace Kor::Calibration
