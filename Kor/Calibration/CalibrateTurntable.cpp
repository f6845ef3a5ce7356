/*
 * Turns card corners seen on a stepping turntable into calibrated cameras, a table pose, a card
 * pose and one angle per capture. The camera calibration runs first because it yields the card
 * pose of each capture, which PoseEstimator then compares pair by pair. Its links fill the angles
 * and add to two pose collections, whose combined results start the joint refinement. That
 * refinement works on internal copies of the cameras, written back afterwards. Angles stay in
 * radians until the very end, so the linking and refining steps must not be given converted
 * values.
 */
#include "Kor/Calibration/CalibrateTurntable.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>

#include <glog/logging.h>

#include "Kor/Calibration/CalibrateCameras.h"
#include "Kor/Calibration/Internal/Camera.h"
#include "Kor/Calibration/Internal/RecoverTurntable.h"
#include "Kor/Calibration/Internal/RecoverTurntableCenter.h"
#include "Kor/Calibration/Internal/RefineTurntable.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/Rotation.h"
#include "Kor/Core/ScopeTimer.h"

namespace Kor::Calibration {
namespace {

constexpr double degreesPerRadian = 57.29577951308232;

// Degrees in [0, 360): the callers keep angles of a full circle.
double NormalisedDegrees(double radians) {
    // The remainder takes the sign of the dividend, so it lies between -360 and 360 and needs one
    // correction at most: -450 degrees gives -90, then 270.
    double degrees = std::fmod(radians * degreesPerRadian, 360.0);
    if (degrees < 0) {
        degrees += 360;
    }
    // A tiny negative value would otherwise round up to 360 itself.
    return degrees < 360 ? degrees : 0;
}

} // namespace

void CalibrateTurntable(Kor::Pose& turntablePose, Kor::Pose& objectPose, std::vector<TurntableAngle>& angles,
                        std::vector<Camera>& cameras, const std::vector<Observation>& observations, bool reverse,
                        const std::function<void(const std::string&)>& progress) {
    const std::string name = "Turntable calibration";
    LOG(INFO) << name << " started.";
    const auto start = std::chrono::steady_clock::now();

    std::vector<Object> objects;
    CalibrateCameras(cameras, objects, observations, progress, 1, 8);

    // The estimator holds references to both vectors and fills this one through them, so both must
    // outlive it and have the same length.
    std::vector<TurntableAngle> estimated(objects.size());
    const PoseEstimator estimator(objects, estimated, reverse);
    // The reference capture counts as found on its own, so a count of 2 means that at least one
    // link was recorded and both pose collections hold something to combine. The cameras have
    // already been calibrated in place when this throws.
    if (estimator.foundCount < 2) {
        KOR_THROW("Not enough calibration objects were found.  At least 2 objects are required.");
    }
    estimator.turntablePoses.GetPose(turntablePose.rotation, turntablePose.translation);
    estimator.objectPoses.GetPose(objectPose.rotation, objectPose.translation);

    std::vector<Internal::Camera> working;
    working.reserve(cameras.size());
    for (const Camera& camera : cameras) {
        working.push_back(Internal::ToInternalCamera(camera));
        working.back().placed = true;
    }
    if (progress) {
        progress("Refine turntable");
    }
    Internal::RefineTurntable(turntablePose, objectPose, estimated, working, observations);
    // The working copies were made in the order of the cameras, so the same index pairs them.
    for (std::size_t c = 0; c < cameras.size(); ++c) {
        Internal::FromInternalCamera(working[c], cameras[c]);
    }

    // Refinement is over, so the summed radians can now be wrapped; a sum of 7 radians becomes
    // about 41.07 degrees.
    for (TurntableAngle& angle : estimated) {
        angle.angle = angle.found ? NormalisedDegrees(angle.angle) : 0.0;
    }
    angles = std::move(estimated);
    LOG(INFO) << name << " finished. [" << ElapsedMilliseconds(start) << " ms]";
}

void CalibrateTurntable(Kor::Pose& turntablePose, Kor::Pose& objectPose, std::vector<TurntableAngle>& angles,
                        std::vector<Camera>& cameras, const std::vector<Observation>& observations, bool reverse,
                        double left, double right, double top, double bottom,
                        const std::function<void(const std::string&)>& progress) {
    CalibrateTurntable(turntablePose, objectPose, angles, cameras, observations, reverse, progress);
    Internal::RecoverTurntableCenter(turntablePose, objectPose, left, right, top, bottom);
}

// Compares by steps only, so that sorting puts the nearest candidates first whichever side they
// lie on. Distances 1 and -1 are equal here, and std::sort may leave them in either order.
bool PoseEstimator::SolvePair::operator<(const SolvePair& other) const {
    return std::abs(distance) < std::abs(other.distance);
}

PoseEstimator::PoseEstimator(std::vector<Object>& objects, std::vector<TurntableAngle>& angles, bool reverse)
    : objects(objects), angles(angles), count(static_cast<int>(objects.size())), reverse(reverse) {
    transforms.resize(objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) {
        if (objects[i].found) {
            transforms[i] = Kor::RigidTransform(objects[i].rotation, objects[i].translation);
        }
    }
    // Without any card pose the constructor returns with foundCount 0 and referenceIndex still
    // INT_MAX, so referenceIndex may only be used as an index once foundCount is above 0.
    const auto reference = std::find_if(objects.begin(), objects.end(), [](const Object& o) { return o.found; });
    if (reference == objects.end()) {
        return;
    }
    referenceIndex = static_cast<int>(reference - objects.begin());
    angles.at(static_cast<std::size_t>(referenceIndex)) = {0, true};
    foundCount = 1;
    // The walk wraps past the last capture, so an unbroken ring is linked completely here and the
    // loop below ends after one pass.
    SolveAdjacentRight(referenceIndex);

    // Each pass links the one candidate nearest to a known capture that gives a usable turn,
    // then walks on outward from it, until a pass finds nothing new.
    for (int last = foundCount;; last = foundCount) {
        // Rebuilt in each pass because the walk of the pass before may have given angles to
        // several captures. A pass that continues the loop has added at least one, so the loop
        // ends.
        std::vector<SolvePair> candidates = Candidates();
        std::sort(candidates.begin(), candidates.end());
        for (const SolvePair& candidate : candidates) {
            // A positive distance means the known capture lies to the left, so the link runs to
            // the right. With index 5, adjacent 3 and distance 2, it links 3 to 5 and the walk
            // goes on at 6.
            const bool rightwards = candidate.distance > 0;
            double turn = 0;
            Kor::RigidTransform turntable;
            if (Link(turn, turntable, candidate.adjacent, candidate.index, rightwards)) {
                RecordLink(candidate.adjacent, candidate.index, turn, turntable);
                Walk(candidate.index, rightwards);
                // The other candidates are out of date after the walk: some may have an angle by
                // now, or a nearer neighbour.
                break;
            }
        }
        if (foundCount <= last) {
            break;
        }
    }
}

void PoseEstimator::SolveAdjacentRight(int start) {
    Walk(start, true);
}

void PoseEstimator::SolveAdjacentLeft(int start) {
    Walk(start, false);
}

void PoseEstimator::Walk(int start, bool rightwards) {
    if (count <= 1) {
        return;
    }
    int previous = start;
    // Takes at most count - 1 steps, which is once round the ring without coming back to the
    // start.
    for (int i = 1; i < count; ++i) {
        // Adding count before subtracting keeps the left operand of the remainder positive: with 8
        // captures, start 1 and i 3, the next is 6.
        const int next = rightwards ? (start + i) % count : (start + count - i) % count;
        const auto n = static_cast<std::size_t>(next);
        // A missing card ends the walk instead of being skipped. Gaps are bridged by the
        // candidates in the constructor, which try the shortest bridge first.
        if (!objects.at(n).found || angles.at(n).found) {
            return;
        }
        double turn = 0;
        Kor::RigidTransform turntable;
        if (!Link(turn, turntable, previous, next, rightwards)) {
            return;
        }
        RecordLink(previous, next, turn, turntable);
        previous = next;
    }
}

bool PoseEstimator::Link(double& turn, Kor::RigidTransform& turntable, int from, int to, bool rightwards) const {
    const Kor::RigidTransform& fromPose = transforms.at(static_cast<std::size_t>(from));
    const Kor::RigidTransform& toPose = transforms.at(static_cast<std::size_t>(to));
    // Walking left visits the captures against the order in which they were taken, so the turning
    // direction is inverted for that side.
    const bool flag = rightwards ? reverse : !reverse;
    if (!Internal::RecoverTurntable(turn, turntable, fromPose, toPose, flag)) {
        return false;
    }
    // The first link has no earlier axis to be compared with. It is accepted as it is and sets the
    // direction for those that follow.
    if (turntablePoses.Empty()) {
        return true;
    }
    // The order of the captures says which way the table turned between them, but when the
    // captures do not go round the whole table, the step from the last capture to the first
    // went the other way: its axis would point against the axis of the links already made, and
    // its angle would be off by the difference to a full turn. Such a link is taken the way the
    // table really turned.
    cv::Vec3d rotation, translation;
    turntablePoses.GetPose(rotation, translation);
    const cv::Matx33d known = Kor::RotationMatrix(rotation);
    // The third column of a rotation matrix is the image of the z axis, here the table's rotation
    // axis in world coordinates. A negative dot product means that the two axes are more than 90
    // degrees apart.
    const cv::Vec3d knownAxis(known(0, 2), known(1, 2), known(2, 2));
    const cv::Vec3d axis(turntable.rotation(0, 2), turntable.rotation(1, 2), turntable.rotation(2, 2));
    if (axis.dot(knownAxis) < 0) {
        Internal::RecoverTurntable(turn, turntable, fromPose, toPose, !flag);
    }
    return true;
}

// Uses the card pose of the reference capture for each link, not that of the linked capture. The
// reference stands at angle 0, so the collected card poses all describe the same table position
// and can be combined. The previous capture must already have its angle, since the new one is
// added to it.
void PoseEstimator::RecordLink(int previous, int next, double turn, const Kor::RigidTransform& turntable) {
    const Kor::RigidTransform onTurntable =
        Internal::ObjectToTurntableTransform(turntable, transforms.at(static_cast<std::size_t>(referenceIndex)));
    turntablePoses.AddPose(Kor::RotationVector(turntable.rotation), turntable.translation);
    objectPoses.AddPose(Kor::RotationVector(onTurntable.rotation), onTurntable.translation);
    angles.at(static_cast<std::size_t>(next)) = {angles.at(static_cast<std::size_t>(previous)).angle + turn, true};
    ++foundCount;
}

std::vector<PoseEstimator::SolvePair> PoseEstimator::Candidates() const {
    std::vector<SolvePair> candidates;
    if (count <= 1) {
        return candidates;
    }
    for (int n = 0; n < count; ++n) {
        const auto index = static_cast<std::size_t>(n);
        if (!objects.at(index).found || angles.at(index).found) {
            continue;
        }
        // On a ring no capture is further away than count / 2 steps by the shorter way. With 7
        // captures, 3 steps to each side reach all 6 others; with 8, both sides meet at step 4,
        // where the left test comes first and gives +4.
        for (int d = 1; d <= count / 2; ++d) {
            const int leftNeighbour = (n + count - d) % count;
            const int rightNeighbour = (n + d) % count;
            if (angles.at(static_cast<std::size_t>(leftNeighbour)).found) {
                candidates.push_back({n, leftNeighbour, d});
                break;
            }
            if (angles.at(static_cast<std::size_t>(rightNeighbour)).found) {
                candidates.push_back({n, rightNeighbour, -d});
                break;
            }
        }
    }
    return candidates;
}

} // namespace Kor::Calibration
