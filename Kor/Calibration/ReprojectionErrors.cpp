/*
 * Measures how far projected corners fall from the observed ones and turns the distances into
 * statistics, text and JSON. Both calibration constructors take the same path: they fetch the
 * card-to-camera transforms, skip captures without a known pose, and add each remaining error to
 * the accumulators. Fill runs once at the end, because the statistics need the complete lists of
 * values. They differ in where the card pose comes from: an object list, or a turntable angle.
 */
#include <algorithm>
#include <cmath>

#include "Kor/Calibration/Internal/CardToCamera.h"
#include "Kor/Calibration/Reprojection.h"

namespace Kor::Calibration {
namespace {

// Accumulates the error of one observation in the all-cameras and its camera's accumulator.
class Accumulators {
public:
    explicit Accumulators(std::size_t cameraCount) : perCamera(cameraCount) {}

    // The error is the Euclidean distance in pixels: an observation at (100, 50) projected to
    // (103, 54) gives 5. The camera index is not checked here; callers must have passed it through
    // cameras.at() first.
    void Add(const Camera& camera, const Observation& observation, const Kor::RigidTransform& cardToCamera) {
        const cv::Vec2d pixel = Internal::ProjectObservation(camera, observation, cardToCamera);
        const double error = std::abs(cv::norm(pixel - observation.imagePoint));
        all.Add(error);
        perCamera[static_cast<std::size_t>(observation.camera)].Add(error);
    }

    // Appends to perCamera, so it expects a result whose list is still empty. A camera without
    // errors gets an entry too, which keeps list positions equal to camera indexes.
    void Fill(ReprojectionErrors& errors) const {
        errors.allCameras = ReprojectionErrors::Statistics(all);
        for (const Kor::ErrorStats& camera : perCamera) {
            errors.perCamera.emplace_back(camera);
        }
    }

private:
    Kor::ErrorStats all;
    std::vector<Kor::ErrorStats> perCamera;
};

} // namespace

// Although the parameter is const, its values are reordered and its standard deviation is stored,
// so two threads must not build statistics from the same accumulator at once.
ReprojectionErrors::Statistics::Statistics(const Kor::ErrorStats& errors)
    : count(static_cast<int>(errors.values.size())), min(errors.minimum), max(errors.maximum) {
    const std::size_t n = errors.values.size();
    // Avoids dividing by zero; rmse, median, mean and stddev then keep their -1.
    if (n == 0) {
        return;
    }
    rmse = std::sqrt(errors.sumOfSquares / static_cast<double>(n));
    // For an even count this takes the upper of the two middle values, not their average: 1, 2, 3,
    // 4 gives position 2 and a median of 3.
    const auto middle = errors.values.begin() + static_cast<std::ptrdiff_t>(n / 2);
    std::nth_element(errors.values.begin(), middle, errors.values.end());
    median = *middle;
    mean = errors.sum / static_cast<double>(n);
    // A negative value means not computed yet. The sum is divided by n, not n - 1: errors of 3 and
    // 5 have mean 4 and deviation 1.
    if (errors.standardDeviation < 0) {
        double squares = 0;
        for (const double value : errors.values) {
            squares += (value - mean) * (value - mean);
        }
        errors.standardDeviation = std::sqrt(squares / static_cast<double>(n));
    }
    stddev = errors.standardDeviation;
}

ReprojectionErrors::ReprojectionErrors(const std::vector<Camera>& cameras, const std::vector<Object>& objects,
                                       const std::vector<Observation>& observations) {
    const std::vector<Kor::RigidTransform> cardToCamera = Internal::ObjectToCameraTransforms(cameras, objects);
    Accumulators accumulators(cameras.size());
    for (const Observation& observation : observations) {
        const Camera& camera = cameras.at(static_cast<std::size_t>(observation.camera));
        const auto objectIndex = static_cast<std::size_t>(observation.object);
        if (!objects.at(objectIndex).found) {
            continue;
        }
        // The transforms are stored camera by camera, so the stride is the object count.
        accumulators.Add(camera, observation,
                         cardToCamera[static_cast<std::size_t>(observation.camera) * objects.size() + objectIndex]);
    }
    accumulators.Fill(*this);
}

ReprojectionErrors::ReprojectionErrors(const Kor::Pose& turntablePose, const Kor::Pose& objectPose,
                                       const std::vector<TurntableAngle>& angles, const std::vector<Camera>& cameras,
                                       const std::vector<Observation>& observations) {
    const std::vector<Kor::RigidTransform> cardToCamera =
        Internal::TurntableToCameraTransforms(turntablePose, objectPose, angles, cameras);
    Accumulators accumulators(cameras.size());
    for (const Observation& observation : observations) {
        const Camera& camera = cameras.at(static_cast<std::size_t>(observation.camera));
        const auto capture = static_cast<std::size_t>(observation.object);
        if (!angles.at(capture).found) {
            continue;
        }
        // Here the stride is the number of captures: with 12 angles, camera 2 and capture 5 use
        // element 29.
        accumulators.Add(camera, observation,
                         cardToCamera[static_cast<std::size_t>(observation.camera) * angles.size() + capture]);
    }
    accumulators.Fill(*this);
}

// Values of -1 are written unchanged, so a reader should look at the count first.
void to_json(json& target, const ReprojectionErrors::Statistics& statistics) {
    ToJson(target, "count", statistics.count);
    ToJson(target, "rmse", statistics.rmse);
    ToJson(target, "median", statistics.median);
    ToJson(target, "mean", statistics.mean);
    ToJson(target, "stddev", statistics.stddev);
    ToJson(target, "min", statistics.min);
    ToJson(target, "max", statistics.max);
}

std::ostream& operator<<(std::ostream& stream, const ReprojectionErrors::Statistics& statistics) {
    stream << "Count:    " << statistics.count << std::endl;
    stream << "RMSE:     " << statistics.rmse << std::endl;
    stream << "Median:   " << statistics.median << std::endl;
    stream << "Mean:     " << statistics.mean << std::endl;
    stream << "StdDev:   " << statistics.stddev << std::endl;
    stream << "Min:      " << statistics.min << std::endl;
    stream << "Max:      " << statistics.max << std::endl;
    return stream;
}

std::ostream& operator<<(std::ostream& stream, const ReprojectionErrors& errors) {
    stream << "Reprojection errors for all cameras:\n" << errors.allCameras << "\n";
    for (std::size_t i = 0; i < errors.perCamera.size(); ++i) {
        // Cameras are numbered from 1 in the text, so index 0 in an observation appears as camera
        // 1.
        stream << "Reprojection errors for camera " << i + 1 << ":\n" << errors.perCamera[i] << "\n";
    }
    return stream;
}

} // namespace Kor::Calibration
