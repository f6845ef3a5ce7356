#pragma once

#include <ostream>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "Kor/Calibration/Camera.h"
#include "Kor/Calibration/Object.h"
#include "Kor/Calibration/Observation.h"
#include "Kor/Core/ErrorStats.h"
#include "Kor/Core/Json.h"
#include "Kor/Core/Pose.h"

namespace Kor::Calibration {

// How well a calibration explains its own observations: the pixel distance between every
// observed card corner and its projection through the calibrated camera, over all cameras and
// per camera. Observations of objects or captures whose pose is unknown are left out; errors
// that are not finite are not counted.
struct ReprojectionErrors {
    struct Statistics {
        Statistics() = default;
        // Reorders the accumulator's values (partial sort) and caches its standard deviation.
        explicit Statistics(const Kor::ErrorStats& errors);

        int count = 0;
        double rmse = -1;
        double median = -1;
        double mean = -1;
        double stddev = -1;
        double min = -1;
        double max = -1;
    };

    // No observations: a result that is filled in or read back later.
    ReprojectionErrors() = default;
    // A camera calibration. Throws std::out_of_range for an observation whose camera or object
    // index lies outside the lists, or whose focus value has no entry in its camera.
    ReprojectionErrors(const std::vector<Camera>& cameras, const std::vector<Object>& objects,
                       const std::vector<Observation>& observations);
    // A turntable calibration: the card pose of capture k is turntable · Rz(angle k) · object, with
    // the angles in degrees; the observations' object indexes are capture indexes.
    ReprojectionErrors(const Kor::Pose& turntablePose, const Kor::Pose& objectPose,
                       const std::vector<TurntableAngle>& angles, const std::vector<Camera>& cameras,
                       const std::vector<Observation>& observations);

    Statistics allCameras;
    std::vector<Statistics> perCamera;
};

void to_json(json& target, const ReprojectionErrors::Statistics& statistics);
std::ostream& operator<<(std::ostream& stream, const ReprojectionErrors::Statistics& statistics);
std::ostream& operator<<(std::ostream& stream, const ReprojectionErrors& errors);

// Draws where each observation of one camera, object and focus value was seen (red) and where
// the calibration projects it (green) on an image of the camera's resolution times the scale.
// An empty image is created black; a given one must be 8-bit with 3 or 4 channels and within one
// pixel of the scaled size, and is drawn over.
void DrawReprojections(cv::Mat& image, const Camera& camera, int cameraIndex, int focus, const Object& object,
                       int objectIndex, const std::vector<Observation>& observations, double scale);
// The same for one capture of a turntable calibration, at every focus value.
void DrawReprojections(cv::Mat& image, int cameraIndex, int captureIndex, const Kor::Pose& turntablePose,
                       const Kor::Pose& objectPose, const std::vector<TurntableAngle>& angles,
                       const std::vector<Camera>& cameras, const std::vector<Observation>& observations, double scale);
// One black image per camera with a line from every observation to its projection.
std::vector<cv::Mat> DrawReprojections(const std::vector<Camera>& cameras, const std::vector<Object>& objects,
                                       const std::vector<Observation>& observations, double scale);

// The text reports of a camera calibration and of a turntable calibration.
std::ostream& PrintResults(std::ostream& stream, const std::vector<Camera>& cameras,
                           const ReprojectionErrors& errors);
std::ostream& PrintResults(std::ostream& stream, const Kor::Pose& turntablePose, const Kor::Pose& objectPose,
                           const std::vector<TurntableAngle>& angles, const std::vector<Camera>& cameras,
                           const ReprojectionErrors& errors);

// The angle when found, else "x"; a list as "[0 30 x 90]".
std::ostream& operator<<(std::ostream& stream, const TurntableAngle& angle);
std::ostream& operator<<(std::ostream& stream, const std::vector<TurntableAngle>& angles);

} // namespace Kor::Calibration
