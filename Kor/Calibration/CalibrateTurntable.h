#pragma once

#include <climits>
#include <functional>
#include <string>
#include <vector>

#include "Kor/Calibration/Camera.h"
#include "Kor/Calibration/Internal/PoseEstimator.h"
#include "Kor/Calibration/Object.h"
#include "Kor/Calibration/Observation.h"
#include "Kor/Core/Pose.h"
#include "Kor/Core/RigidTransform.h"

namespace Kor::Calibration {

// Calibrates the cameras and the turntable together from the card corners of captures taken
// while the card stood on the turntable and the turntable turned between captures: the cameras
// (read as the start with their flags, written calibrated), the turntable pose (turntable to
// world, its z axis the rotation axis), the card's pose on the turntable, and one angle per
// capture (replaced: degrees in [0, 360) from the first capture with a card pose; angle 0, not
// found, for a capture that could not be linked). The card pose's translation z is 0: the
// turntable origin lies at the height of the card origin. With reverse the turntable turns the
// other way round. The progress function, when set, is told the name of each long step.
void CalibrateTurntable(Kor::Pose& turntablePose, Kor::Pose& objectPose, std::vector<TurntableAngle>& angles,
                        std::vector<Camera>& cameras, const std::vector<Observation>& observations, bool reverse,
                        const std::function<void(const std::string&)>& progress);

// The same, then the turntable origin is moved down the axis onto the turntable surface, the
// plane of the card edge that rests on it (edges in card coordinates: the x of the left and
// right edges, the y of the top and bottom edges), and the card is lifted by as much. When the
// card's placement does not show the surface, this throws with the finished calibration in the
// outputs, the origin not moved.
void CalibrateTurntable(Kor::Pose& turntablePose, Kor::Pose& objectPose, std::vector<TurntableAngle>& angles,
                        std::vector<Camera>& cameras, const std::vector<Observation>& observations, bool reverse,
                        double left, double right, double top, double bottom,
                        const std::function<void(const std::string&)>& progress);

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
