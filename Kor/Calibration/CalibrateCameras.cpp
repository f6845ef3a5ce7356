/*
 * Calibrates a group of cameras from image points of known object points, giving intrinsics, lens
 * distortion and the poses of cameras and objects. Each camera is first fitted on its own at each
 * of its focus values; this fills a working copy of the cameras and a table of object-to-camera
 * poses. Starting from camera 0, whose given pose is kept, poses then spread through objects that
 * several cameras saw, with a bundle adjustment after every pass that adds something. The refined
 * cameras are copied back once all of them are placed; otherwise an exception names the rest.
 */
#include "Kor/Calibration/CalibrateCameras.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <limits>
#include <map>
#include <sstream>

#include <glog/logging.h>
#include <opencv2/calib3d.hpp>

#include "Kor/Calibration/Internal/Camera.h"
#include "Kor/Calibration/Internal/PoseEstimator.h"
#include "Kor/Calibration/Internal/RefineCameras.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/Pose.h"
#include "Kor/Core/RigidTransform.h"
#include "Kor/Core/Rotation.h"
#include "Kor/Core/ScopeTimer.h"

namespace Kor::Calibration {
namespace {

// Object index, then camera index, to the object-to-camera pose of the first estimate.
using PoseTable = std::map<int, std::map<int, Kor::Pose>>;

// References into the observation list, not copies, so these records may not outlive it or a
// change to it. AcceptObjects uses them for grouping and copies the values out before it returns.
struct ObjectObservation {
    const cv::Vec2d& imagePoint;
    const cv::Vec3d& objectPoint;
};

// The radial flags are read from the camera and the others from its focus entry, since the radial
// distortion is shared by all focus values. CalibrateCamera skips the intrinsic fit only if both
// masks are fully set.
constexpr int allRadialFixed = FIX_K1 | FIX_K2 | FIX_K3 | FIX_K4 | FIX_K5 | FIX_K6;
constexpr int allIntrinsicsFixed = FIX_FOCAL_LENGTH | FIX_ASPECT_RATIO | FIX_PRINCIPAL_POINT | FIX_TANGENTIAL_DISTORTION;

// OpenCV's own minimiser solves each step by LU, not by its default SVD: the system LAPACK's SVD
// picks its vectorised kernels by the alignment of the scratch buffers OpenCV allocates, so the
// same views gave first estimates that differed in the tenth digit with the state of the heap,
// and the bundle adjustment carried that into calibrations that differed in the fourth. Its LU
// gave the same digits at every alignment, and the damped normal equations it solves are
// positive definite, where LU is as accurate.
int OpenCVFlags(int flags) {
    // The rational model is requested in every case, so that k4, k5 and k6 take part unless their
    // flags hold them.
    int result = cv::CALIB_RATIONAL_MODEL | cv::CALIB_USE_LU;
    const std::pair<int, int> table[] = {
        {FIX_FOCAL_LENGTH, cv::CALIB_FIX_FOCAL_LENGTH},
        {FIX_ASPECT_RATIO, cv::CALIB_FIX_ASPECT_RATIO},
        {FIX_PRINCIPAL_POINT, cv::CALIB_FIX_PRINCIPAL_POINT},
        {FIX_TANGENTIAL_DISTORTION, cv::CALIB_FIX_TANGENT_DIST},
        {FIX_K1, cv::CALIB_FIX_K1},
        {FIX_K2, cv::CALIB_FIX_K2},
        {FIX_K3, cv::CALIB_FIX_K3},
        {FIX_K4, cv::CALIB_FIX_K4},
        {FIX_K5, cv::CALIB_FIX_K5},
        {FIX_K6, cv::CALIB_FIX_K6},
        {USE_INTRINSIC_GUESS, cv::CALIB_USE_INTRINSIC_GUESS},
    };
    // Bits without a row in the table are not passed on, FIX_EXTRINSICS for instance, which
    // matters when the cameras are placed.
    for (const auto& [bit, openCVFlag] : table) {
        if (flags & bit) {
            result |= openCVFlag;
        }
    }
    return result;
}

// True when the card points do not all lie on one line: some point makes an angle of more than
// 2 degrees with the line through the first two (cos² 2° = 0.9987820251299121).
bool SpansPlane(const std::vector<ObjectObservation>& points) {
    // The caller must pass at least two points. If the first two coincide, a is zero, both sides
    // of the test below are 0 and the set is rejected.
    const cv::Vec3d a = points[1].objectPoint - points[0].objectPoint;
    for (std::size_t k = 2; k < points.size(); ++k) {
        const cv::Vec3d b = points[k].objectPoint - points[0].objectPoint;
        const double dot = a.dot(b);
        // This is cos² of the angle compared without a division or root, and squaring the dot
        // product treats both directions along the line alike. For a = (10, 0, 0), b = (10, 1, 0)
        // gives about 10088 > 10000 and passes at 5.7 degrees, while b = (20, 0.5, 0) gives about
        // 39976 against 40000 and fails at 1.4 degrees.
        if (b.dot(b) * a.dot(a) * 0.9987820251299121 > dot * dot) {
            return true;
        }
    }
    return false;
}

// The OpenCV distortion vector k1, k2, p1, p2, k3, k4, k5, k6 of one focus entry.
cv::Mat DistortionCoefficients(const Camera& camera, const FocusParameters& entry) {
    // The third radial term goes behind the tangential pair; WriteWorkingCamera undoes this order
    // when it reads a result.
    const cv::Vec6d& k = camera.radialDistortion;
    const cv::Vec2d& p = entry.tangentialDistortion;
    return (cv::Mat_<double>(8, 1) << k[0], k[1], p[0], p[1], k[2], k[3], k[4], k[5]);
}

cv::Mat CameraMatrixOf(const FocusParameters& entry) {
    return cv::Mat(Kor::CameraMatrix(entry.focalLength[0], entry.focalLength[1], entry.principalPoint[0],
                                     entry.principalPoint[1]));
}

// Parallel lists: entry i of each belongs to the same object, and the rotations and translations
// solved from them follow the same order. Removing an entry from one list alone would assign poses
// to the wrong objects.
struct AcceptedObjects {
    std::vector<int> indexes;
    std::vector<std::vector<cv::Point3f>> cardPoints;
    std::vector<std::vector<cv::Point2f>> imagePoints;
};

// Collects the views one camera has at one focus value, grouped by object in ascending index. An
// object left out here gets no pose from this fit, so it cannot link the camera to others through
// it.
AcceptedObjects AcceptObjects(const std::vector<Observation>& observations, int cameraIndex, int focus,
                              std::size_t minimumPoints) {
    std::map<int, std::vector<ObjectObservation>> byObject;
    for (const Observation& observation : observations) {
        if (observation.camera == cameraIndex && observation.focus == focus) {
            byObject[observation.object].push_back({observation.imagePoint, observation.objectPoint});
        }
    }
    AcceptedObjects accepted;
    for (const auto& [object, points] : byObject) {
        // The size tests must come before SpansPlane, which reads the first two points unchecked.
        // Points on a single line leave the rotation about that line open, so such a view fixes no
        // pose.
        if (points.size() < minimumPoints || points.size() < 3 || !SpansPlane(points)) {
            continue;
        }
        accepted.indexes.push_back(object);
        auto& card = accepted.cardPoints.emplace_back();
        auto& image = accepted.imagePoints.emplace_back();
        for (const ObjectObservation& point : points) {
            card.emplace_back(static_cast<float>(point.objectPoint[0]), static_cast<float>(point.objectPoint[1]),
                              static_cast<float>(point.objectPoint[2]));
            image.emplace_back(static_cast<float>(point.imagePoint[0]), static_cast<float>(point.imagePoint[1]));
        }
    }
    return accepted;
}

// Stores one fit in the working camera. The radial distortion is common to the camera and is
// overwritten by each call, while the remaining intrinsics go into the entry of this focus value.
void WriteWorkingCamera(Internal::Camera& working, int focus, const Camera& camera, const FocusParameters& entry,
                        const cv::Matx33d& K, const std::vector<double>& distortion) {
    const Internal::Camera converted = Internal::ToInternalCamera(camera);
    std::copy(converted.parameters, converted.parameters + 6, working.parameters);
    working.resolution = camera.resolution;
    working.flags = camera.flags;
    const std::size_t n = distortion.size();
    double* radial = working.radialDistortion();
    // The thresholds follow OpenCV's vector lengths: four values give k1, k2, p1, p2, a fifth adds
    // k3, and eight add k4 to k6. Terms the vector lacks keep what the working camera already
    // held.
    if (n > 3) {
        radial[0] = distortion[0];
        radial[1] = distortion[1];
    }
    if (n > 4) {
        radial[2] = distortion[4];
    }
    if (n > 7) {
        radial[3] = distortion[5];
        radial[4] = distortion[6];
        radial[5] = distortion[7];
    }
    Internal::FocusParameters& parameters = working.focusParameters[focus];
    // The focal length is kept as fy with the ratio fx / fy beside it: fx = 3030 and fy = 3000
    // become 3000 and 1.01. The ratio can so be held while the focal length varies.
    parameters.intrinsics[Internal::focalIndex] = K(1, 1);
    parameters.intrinsics[Internal::aspectIndex] = K(0, 0) / K(1, 1);
    parameters.intrinsics[Internal::principalXIndex] = K(0, 2);
    parameters.intrinsics[Internal::principalYIndex] = K(1, 2);
    if (n > 3) {
        parameters.intrinsics[Internal::p1Index] = distortion[2];
        parameters.intrinsics[Internal::p2Index] = distortion[3];
    }
    parameters.flags = entry.flags;
    parameters.valid = true;
}

// The first estimate of one camera at one focus value, on its own: OpenCV's calibration, or the
// object poses alone when every intrinsic is held.
void CalibrateCamera(Internal::Camera& working, PoseTable& poses, int cameraIndex, int focus, const Camera& camera,
                     const std::vector<Observation>& observations, std::size_t minimumObjects,
                     std::size_t minimumPoints) {
    const std::string name = "Calibrate camera " + std::to_string(cameraIndex);
    LOG(INFO) << name << " started.";
    const auto start = std::chrono::steady_clock::now();
    if (camera.resolution.width < 1 || camera.resolution.height < 1) {
        KOR_THROW("Camera " + std::to_string(cameraIndex) + " resolution is invalid.  Width and height must be positive.");
    }
    const AcceptedObjects accepted = AcceptObjects(observations, cameraIndex, focus, minimumPoints);
    const FocusParameters& entry = camera.focusParameters.at(focus);
    std::vector<cv::Mat> rotations, translations;
    cv::Mat K, distortion;
    // With nothing left to fit, each object's pose can be solved separately, so the minimum number
    // of objects is not demanded here. Without an accepted object the camera still gets its
    // intrinsics but adds no poses to the table.
    if ((camera.flags & allRadialFixed) == allRadialFixed && (entry.flags & allIntrinsicsFixed) == allIntrinsicsFixed) {
        LOG(INFO) << "Camera intrinsics are fixed.  Solving object poses.";
        K = CameraMatrixOf(entry);
        distortion = DistortionCoefficients(camera, entry);
        for (std::size_t i = 0; i < accepted.indexes.size(); ++i) {
            cv::Mat rotation, translation;
            // The false means that rotation and translation are outputs only and give no starting
            // pose.
            cv::solvePnP(accepted.cardPoints[i], accepted.imagePoints[i], K, distortion, rotation, translation, false,
                         cv::SOLVEPNP_ITERATIVE);
            rotations.push_back(rotation);
            translations.push_back(translation);
        }
    } else {
        LOG(INFO) << "Solving camera intrinsics and object poses.";
        if (accepted.indexes.size() < minimumObjects) {
            KOR_THROW("Cannot calibrate camera " + std::to_string(cameraIndex) + ".  At least " +
                      std::to_string(minimumObjects) + " objects are required.");
        }
        int flags = camera.flags | entry.flags;
        // A guess needs intrinsics to start from; OpenCV would start from the identity matrix.
        if ((flags & USE_INTRINSIC_GUESS) && entry.focalLength[0] > 0 && entry.focalLength[1] > 0) {
            K = CameraMatrixOf(entry);
            distortion = DistortionCoefficients(camera, entry);
        } else {
            // Without a usable guess the flag is cleared and OpenCV finds its own starting values.
            // The identity then matters only through its ratio of 1, which is what a fixed aspect
            // ratio is held at.
            flags &= ~USE_INTRINSIC_GUESS;
            K = cv::Mat::eye(3, 3, CV_64F);
        }
        cv::calibrateCamera(accepted.cardPoints, accepted.imagePoints, camera.resolution, K, distortion, rotations,
                            translations, OpenCVFlags(flags),
                            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 30,
                                             std::numeric_limits<double>::epsilon()));
    }
    for (std::size_t i = 0; i < accepted.indexes.size(); ++i) {
        Kor::Pose pose;
        pose.rotation = cv::Vec3d(rotations[i].reshape(1, 3));
        pose.translation = cv::Vec3d(translations[i].reshape(1, 3));
        // emplace leaves an existing entry alone. If a camera saw the same object at several focus
        // values, the pose solved first stays, and the middle focus value is solved first.
        poses[accepted.indexes[i]].emplace(cameraIndex, pose);
    }
    WriteWorkingCamera(working, focus, camera, entry, cv::Matx33d(K), distortion.reshape(1, 1));
    LOG(INFO) << name << " finished. [" << ElapsedMilliseconds(start) << " ms]";
}

// Estimates every focus value of one camera. The middle focus value is fitted first and its
// radial distortion is then held for the others, which start from its intrinsics.
void CalibrateFocusValues(std::vector<Camera>& cameras, std::vector<Internal::Camera>& working, PoseTable& poses,
                          int index, const std::vector<Observation>& observations, std::size_t minimumObjects,
                          std::size_t minimumPoints) {
    Camera& camera = cameras[static_cast<std::size_t>(index)];
    Internal::Camera& workingCamera = working[static_cast<std::size_t>(index)];
    std::vector<int> keys;
    for (const auto& [focus, entry] : camera.focusParameters) {
        keys.push_back(focus);
    }
    // CheckArguments has made sure that there is at least one key. Three keys give index 1, four
    // give index 2 and a single key gives index 0.
    const int middle = keys[keys.size() / 2];
    CalibrateCamera(workingCamera, poses, index, middle, camera, observations, minimumObjects, minimumPoints);
    // The copy into the caller's camera is what hands the distortion on: the fits below read it
    // from there through DistortionCoefficients.
    std::copy(workingCamera.radialDistortion(), workingCamera.radialDistortion() + 6, camera.radialDistortion.val);
    for (const int focus : keys) {
        if (focus == middle) {
            continue;
        }
        const int kept = camera.flags;
        // These flags are meant for this fit only. WriteWorkingCamera copies them into the working
        // camera, so both records are reset afterwards; otherwise the radial terms would remain
        // marked as fixed in the stages that follow.
        camera.flags |= USE_INTRINSIC_GUESS | allRadialFixed;
        FocusParameters& entry = camera.focusParameters[focus];
        // An entry without a focal length takes over the intrinsics of the middle fit but keeps
        // its own flags, so its choice of fixed parameters still applies. An entry that has one
        // starts from its own values.
        if (entry.focalLength[0] <= 0) {
            const int flags = entry.flags;
            entry = workingCamera.focusParameters.at(middle).ToCalibration();
            entry.flags = flags;
        }
        CalibrateCamera(workingCamera, poses, index, focus, camera, observations, minimumObjects, minimumPoints);
        camera.flags = kept;
        workingCamera.flags = kept;
    }
}

std::string IndexList(const std::vector<int>& indexes) {
    std::ostringstream text;
    text << "[";
    for (std::size_t i = 0; i < indexes.size(); ++i) {
        text << (i ? ", " : "") << indexes[i];
    }
    text << "]";
    return text.str();
}

Kor::RigidTransform WorldToCamera(const Internal::Camera& camera) {
    return Kor::RigidTransform(cv::Vec3d(camera.rotation()), cv::Vec3d(camera.translation()));
}

Kor::RigidTransform ObjectToCamera(const Kor::Pose& pose) {
    return Kor::RigidTransform(pose.rotation, pose.translation);
}

// The camera's pose from the found objects it saw: the median of P · O⁻¹ over them.
bool EstimateCameraPose(Internal::Camera& camera, int index, const std::vector<Object>& objects,
                        const PoseTable& poses) {
    Internal::PoseEstimator estimator;
    for (std::size_t o = 0; o < objects.size(); ++o) {
        const auto seen = poses.find(static_cast<int>(o));
        // Objects placed during the current pass do not count yet, because their found flag is set
        // at its end.
        if (!objects[o].found || seen == poses.end()) {
            continue;
        }
        const auto pose = seen->second.find(index);
        if (pose == seen->second.end()) {
            continue;
        }
        const Kor::RigidTransform object(objects[o].rotation, objects[o].translation);
        // P takes the object to the camera and O takes it to the world, so P · O⁻¹ takes the world
        // to the camera. Without rotation, an object at (100, 0, 0) in the world and at (20, 0,
        // 500) before the camera gives the translation (-80, 0, 500).
        const Kor::RigidTransform worldToCamera = ObjectToCamera(pose->second).Apply(object.Invert());
        estimator.AddPose(Kor::RotationVector(worldToCamera.rotation), worldToCamera.translation);
    }
    // No link to a found object yet: the pose stays untouched and the camera is tried again in the
    // next pass.
    if (estimator.Empty()) {
        return false;
    }
    cv::Vec3d rotation, translation;
    estimator.GetPose(rotation, translation);
    std::copy(rotation.val, rotation.val + 3, camera.rotation());
    std::copy(translation.val, translation.val + 3, camera.translation());
    return true;
}

// Places the objects that this camera saw and that no camera has placed yet: C⁻¹ · P.
void PlaceObjects(const Internal::Camera& camera, int index, std::vector<Object>& objects, const PoseTable& poses,
                  std::vector<int>& objectsAdded) {
    const Kor::RigidTransform cameraToWorld = WorldToCamera(camera).Invert();
    for (const auto& [o, seenBy] : poses) {
        Object& object = objects[static_cast<std::size_t>(o)];
        const auto pose = seenBy.find(index);
        // The search in objectsAdded is needed because found is not set until the pass ends. If
        // two cameras of one pass saw the same new object, the one with the lower index places it.
        if (object.found || pose == seenBy.end() ||
            std::find(objectsAdded.begin(), objectsAdded.end(), o) != objectsAdded.end()) {
            continue;
        }
        // The reverse of the step in EstimateCameraPose: a camera with translation (-80, 0, 500)
        // and no rotation takes an object at (20, 0, 500) back to (100, 0, 0) in the world.
        const Kor::RigidTransform objectToWorld = cameraToWorld.Apply(ObjectToCamera(pose->second));
        object.rotation = Kor::RotationVector(objectToWorld.rotation);
        object.translation = objectToWorld.translation;
        objectsAdded.push_back(o);
    }
}

// Runs before the first fit, so that bad input fails early. The largest object index found here
// sets the size of the object list, which is why negative indexes and those above
// largestObjectIndex are refused. Without observations it stays 0.
void CheckArguments(const std::vector<Camera>& cameras, const std::vector<Observation>& observations,
                    int minimumObjectsPerCamera, int minimumPointsPerObject, int& largestObject) {
    KOR_ASSERT(minimumObjectsPerCamera >= 1);
    KOR_ASSERT(minimumPointsPerObject >= 3);
    if (cameras.empty()) {
        KOR_THROW("There are no cameras to calibrate.  The cameras list must have at least one camera.");
    }
    largestObject = 0;
    for (const Observation& observation : observations) {
        if (observation.camera < 0) {
            KOR_THROW("Calibration camera IDs cannot be negative.");
        }
        if (observation.object < 0) {
            KOR_THROW("Calibration object IDs cannot be negative.");
        }
        if (observation.object > largestObjectIndex) {
            KOR_THROW("Calibration object IDs cannot be larger than " + std::to_string(largestObjectIndex) + ".");
        }
        largestObject = std::max(largestObject, observation.object);
    }
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        if (cameras[i].focusParameters.empty()) {
            KOR_THROW("Camera " + std::to_string(i) + " has no focus parameters.  Every camera needs at least one focus value to calibrate.");
        }
    }
}

} // namespace

// The previous content of objects is dropped, and on return the list is indexed by object ID. The
// poses of camera 0 and of cameras with FIX_EXTRINSICS are inputs and come back as given. progress
// may be empty.
void CalibrateCameras(std::vector<Camera>& cameras, std::vector<Object>& objects,
                      const std::vector<Observation>& observations,
                      const std::function<void(const std::string&)>& progress, int minimumObjectsPerCamera,
                      int minimumPointsPerObject) {
    const std::string name = "Camera calibration";
    LOG(INFO) << name << " started.";
    const auto start = std::chrono::steady_clock::now();
    objects.clear();
    int largestObject = 0;
    CheckArguments(cameras, observations, minimumObjectsPerCamera, minimumPointsPerObject, largestObject);

    std::vector<Internal::Camera> working(cameras.size());
    PoseTable poses;
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        CalibrateFocusValues(cameras, working, poses, static_cast<int>(i), observations,
                             static_cast<std::size_t>(minimumObjectsPerCamera),
                             static_cast<std::size_t>(minimumPointsPerObject));
    }
    // One entry for every index up to the largest, so the object IDs in the pose table can be used
    // directly: a largest ID of 7 gives 8 entries, IDs without observations included.
    objects.assign(static_cast<std::size_t>(largestObject) + 1, Object());

    // Cameras and objects are placed outward from camera 0; each pass uses only what earlier
    // passes found and ends with a bundle adjustment.
    std::size_t placedCount = 0;
    // If camera 0 saw objects 0 and 1, camera 1 saw 1 and 2, and camera 2 saw only 2, the first
    // pass places camera 0 with objects 0 and 1, the second camera 1 with object 2, the third
    // camera 2. The fourth finds nothing new and ends the loop.
    while (true) {
        std::vector<int> camerasAdded, objectsAdded;
        for (std::size_t i = 0; i < working.size(); ++i) {
            Internal::Camera& camera = working[i];
            const int index = static_cast<int>(i);
            if (camera.placed) {
                continue;
            }
            // Cameras with a given pose need no link to a found object, so they are all placed in
            // the first pass and can each start placing objects.
            const bool keepsPose = i == 0 || (camera.flags & FIX_EXTRINSICS) != 0;
            if (!keepsPose && !EstimateCameraPose(camera, index, objects, poses)) {
                continue;
            }
            camerasAdded.push_back(index);
            PlaceObjects(camera, index, objects, poses, objectsAdded);
        }
        // Both flags are set after the scan over all cameras. Setting found inside it would let a
        // camera build on poses from the same pass, which have not been through the bundle
        // adjustment, and the outcome would depend on the order of the cameras.
        for (const int i : camerasAdded) {
            working[static_cast<std::size_t>(i)].placed = true;
        }
        for (const int o : objectsAdded) {
            objects[static_cast<std::size_t>(o)].found = true;
        }
        if (camerasAdded.empty() && objectsAdded.empty()) {
            break;
        }
        LOG(INFO) << "Adding cameras " << IndexList(camerasAdded) << " and objects " << IndexList(objectsAdded)
                  << " to calibration.";
        if (progress) {
            progress("Refine cameras");
        }
        // The next pass derives its poses from what this call leaves in working and objects, which
        // keeps errors from adding up along a chain of cameras.
        Internal::RefineCameras(working, objects, observations);
        placedCount += camerasAdded.size();
    }

    // A camera remains unplaced if no chain of shared objects links it to one with a given pose.
    // The message counts cameras from 1, so working[2] appears as 3.
    if (placedCount != cameras.size()) {
        std::string message = "Calibration failed.  Cannot determine extrinsics for camera";
        for (std::size_t i = 0; i < working.size(); ++i) {
            if (!working[i].placed) {
                message += " " + std::to_string(i + 1);
            }
        }
        KOR_THROW(message + ".");
    }
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        // Must be saved before the conversion, which writes into the same camera record.
        const Kor::Pose given{cameras[i].rotation, cameras[i].translation};
        Internal::FromInternalCamera(working[i], cameras[i]);
        // Converting a pose there and back is not exact; a pose that was held stays as given.
        if (i == 0 || (working[i].flags & FIX_EXTRINSICS) != 0) {
            cameras[i].rotation = given.rotation;
            cameras[i].translation = given.translation;
        }
    }
    LOG(INFO) << name << " finished. [" << ElapsedMilliseconds(start) << " ms]";
}

} // namespace Kor::Calibration
