// The stereo calibration against OpenCV's on the same synthetic observations (two cameras, 30
// card poses, 80 corners each, 0.1 px noise): wall time, RMS reprojection error and the error of
// the recovered parameters.

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <opencv2/calib3d.hpp>

#include "Kor/Calibration/CalibrateCameras.h"
#include "Kor/Calibration/Reprojection.h"
#include "Kor/Core/Rotation.h"
#include "Support/SyntheticCalibration.h"

namespace {

using namespace Kor::Calibration;

// Builds the synthetic rig on the first call and keeps it for the rest of the process, so both
// calibrations solve the same observations and are measured against the same truth.
const Kor::Testing::SyntheticRig& Rig() {
    static const Kor::Testing::SyntheticRig rig = [] {
        Kor::Testing::SyntheticRigOptions options;
        options.views = 30;
        return Kor::Testing::MakeSyntheticRig(options);
    }();
    return rig;
}

// Largest relative focal length error, largest principal point error, baseline error (relative)
// and relative rotation error (degrees) against the truth.
void ReportParameterErrors(benchmark::State& state, const cv::Matx33d (&K)[2], const cv::Vec3d& centre1,
                           const cv::Vec3d& rotation1, double rmse) {
    const auto& truth = Rig().truth;
    double focal = 0, principal = 0;
    for (int c = 0; c < 2; ++c) {
        const FocusParameters& t = truth[static_cast<std::size_t>(c)].focusParameters.at(500);
        // The ratio minus 1 is the relative error: 1010 found for a true 1000 gives 0.01. The
        // maximum runs over both axes and both cameras, so one bad value is not averaged away.
        focal = std::max({focal, std::abs(K[c](0, 0) / t.focalLength[0] - 1), std::abs(K[c](1, 1) / t.focalLength[1] - 1)});
        principal = std::max({principal, std::abs(K[c](0, 2) - t.principalPoint[0]), std::abs(K[c](1, 2) - t.principalPoint[1])});
    }
    const double baseline = cv::norm(truth[1].translation - truth[0].translation);
    state.counters["rmse_px"] = rmse;
    state.counters["focal_rel_err"] = focal;
    state.counters["principal_err_px"] = principal;
    // Only the lengths are compared, so a baseline of the right length in a wrong direction shows
    // no error here.
    state.counters["baseline_rel_err"] = std::abs(cv::norm(centre1) / baseline - 1);
    // The first camera's true rotation is not taken out, so callers must give the second camera's
    // rotation in the frame that the truth uses.
    state.counters["rotation_err_deg"] = Kor::Testing::RotationDifferenceDegrees(rotation1, truth[1].rotation);
}

void CalibrateCamerasOnSyntheticRig(benchmark::State& state) {
    FLAGS_minloglevel = 1;
    std::vector<Camera> cameras;
    std::vector<Object> objects;
    for (auto _ : state) {
        // The calibration refines the cameras in place, so each iteration has to begin from the
        // start values again; otherwise later ones would start at the solution.
        cameras = Rig().StartCameras();
        CalibrateCameras(cameras, objects, Rig().observations);
    }
    const double rmse = ReprojectionErrors(cameras, objects, Rig().observations).allCameras.rmse;
    cv::Matx33d K[2];
    for (int c = 0; c < 2; ++c) {
        const FocusParameters& entry = cameras[static_cast<std::size_t>(c)].focusParameters.at(500);
        K[c] = Kor::CameraMatrix(entry.focalLength[0], entry.focalLength[1], entry.principalPoint[0], entry.principalPoint[1]);
    }
    ReportParameterErrors(state, K, cameras[1].translation - cameras[0].translation, cameras[1].rotation, rmse);
}

void OpenCvStereoCalibrationOnSyntheticRig(benchmark::State& state) {
    std::vector<std::vector<cv::Point3f>> cardPoints(Rig().objects.size());
    std::vector<std::vector<cv::Point2f>> imagePoints[2];
    imagePoints[0].resize(cardPoints.size());
    imagePoints[1].resize(cardPoints.size());
    for (const Observation& observation : Rig().observations) {
        const auto o = static_cast<std::size_t>(observation.object);
        // Card points are taken from camera 0 alone and serve both cameras. OpenCV pairs points by
        // index, so both cameras must list the same corners of an object in the same order.
        if (observation.camera == 0) {
            cardPoints[o].emplace_back(cv::Vec3f(observation.objectPoint));
        }
        imagePoints[observation.camera][o].emplace_back(cv::Vec2f(observation.imagePoint));
    }
    const cv::Size size = Rig().truth[0].resolution;
    const int stereoFlags = static_cast<int>(state.range(0));
    cv::Mat K[2], D[2], R, T, E, F;
    double rmse = 0;
    for (auto _ : state) {
        for (int c = 0; c < 2; ++c) {
            std::vector<cv::Mat> rotations, translations;
            // No intrinsic guess is passed, so K and D left by the previous iteration do not
            // influence this one. This step gives the stereo calibration its intrinsics and counts
            // towards the measured time.
            cv::calibrateCamera(cardPoints, imagePoints[c], size, K[c], D[c], rotations, translations,
                                cv::CALIB_RATIONAL_MODEL);
        }
        rmse = cv::stereoCalibrate(cardPoints, imagePoints[0], imagePoints[1], K[0], D[0], K[1], D[1], size, R, T,
                                   E, F, stereoFlags);
    }
    const cv::Matx33d rotation(R);
    const cv::Matx33d intrinsics[2] = {cv::Matx33d(K[0]), cv::Matx33d(K[1])};
    // OpenCV's R and T map points from the first camera's frame to the second's, so the second
    // camera's centre is -R^t T and its orientation R^t. With R the identity and T = (-200, 0, 0),
    // the centre is (200, 0, 0).
    ReportParameterErrors(state, intrinsics, -(rotation.t() * cv::Vec3d(T)), Kor::RotationVector(rotation.t()), rmse);
}

} // namespace

BENCHMARK(CalibrateCamerasOnSyntheticRig)->Unit(benchmark::kMillisecond)->UseRealTime();
// Runs once with the stereo step refining the intrinsics and once with them held fixed, which
// leaves only the pose between the cameras to solve.
BENCHMARK(OpenCvStereoCalibrationOnSyntheticRig)
    ->Arg(cv::CALIB_RATIONAL_MODEL | cv::CALIB_USE_INTRINSIC_GUESS)
    ->Arg(cv::CALIB_RATIONAL_MODEL | cv::CALIB_FIX_INTRINSIC)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
