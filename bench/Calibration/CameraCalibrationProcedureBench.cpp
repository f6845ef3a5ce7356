// The whole camera calibration a user runs, against OpenCV's ChArUco calibration, on the same
// rendered captures: the 57 placements of the capture plan seen by both cameras of a known rig
// through a distorting lens (114 images of 1024 × 760). Ours adds every capture to a calibration
// run (card detection, the run's records) and calibrates; OpenCV detects the markers and
// interpolates the corners of every image, calibrates each camera with calibrateCameraCharuco and
// then both with stereoCalibrate on the corners both cameras saw. Both use the rational lens
// model. Each iteration runs both, one after the other, so a busy machine slows both alike; the
// time column is ours, ratio_to_opencv is ours over OpenCV's.
//
// Against the truth: the largest relative focal length error (also per camera, where a focal
// length that trades off against the shared lens model shows), the largest principal point error
// (px), the baseline error (units; the baseline is 160) and the largest distance over the image
// between where the truth and the calibrated intrinsics put the same ray (image_err_px), which
// stays meaningful where the focal length trades off against the lens model's near-flat
// directions. The plan captures at four focus values, each calibrated with intrinsics of its own;
// with focus:0 every capture is given the same one, as OpenCV assumes.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <glog/logging.h>
#include <opencv2/aruco.hpp>
#include <opencv2/aruco/charuco.hpp>
#include <opencv2/calib3d.hpp>

#include "Kor/Sorn/Calibration/CameraCalibrator.h"
#include "Kor/Sorn/Calibration/DefaultCards.h"
#include "Kor/Sorn/Calibration/CalibrationFiles.h"
#include "Support/PlannedCardCaptures.h"
#include "Support/TemporaryDirectory.h"

namespace {

using Kor::Testing::PlannedCardCaptures;
using Clock = std::chrono::steady_clock;

constexpr int minimumCorners = 8;

double Seconds(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Accuracy {
    double rmse = 0;
    double focal = 0;               // relative
    double cameraFocal[2] = {0, 0}; // relative, by camera
    double principal = 0;           // pixels
    double image = 0;               // pixels
    double baseline = 0;            // units
};

// The rays of a grid of 33 × 25 points over the image, and where the true camera puts them.
struct Rays {
    Rays() {
        const auto& truth = PlannedCardCaptures();
        std::vector<cv::Point2d> grid;
        for (int y = 0; y <= 24; ++y) {
            for (int x = 0; x <= 32; ++x) {
                grid.emplace_back(x * (truth.size.width - 1) / 32.0, y * (truth.size.height - 1) / 24.0);
            }
        }
        std::vector<cv::Point2d> normalized;
        cv::undistortPoints(grid, normalized, truth.K, truth.distortion, cv::noArray(), cv::noArray(),
                            cv::TermCriteria(cv::TermCriteria::COUNT + cv::TermCriteria::EPS, 50, 1e-9));
        for (const cv::Point2d& p : normalized) {
            rays.emplace_back(p.x, p.y, 1);
        }
        cv::projectPoints(rays, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), truth.K, truth.distortion, pixels);
    }

    std::vector<cv::Point3d> rays;
    std::vector<cv::Point2d> pixels;
};

void AddIntrinsics(Accuracy& accuracy, int camera, const cv::Matx33d& K, const std::vector<double>& distortion) {
    const cv::Matx33d& truth = PlannedCardCaptures().K;
    double& cameraFocal = accuracy.cameraFocal[camera];
    cameraFocal = std::max({cameraFocal, std::abs(K(0, 0) / truth(0, 0) - 1), std::abs(K(1, 1) / truth(1, 1) - 1)});
    accuracy.focal = std::max(accuracy.focal, cameraFocal);
    accuracy.principal =
        std::max({accuracy.principal, std::abs(K(0, 2) - truth(0, 2)), std::abs(K(1, 2) - truth(1, 2))});
    static const Rays grid;
    std::vector<cv::Point2d> pixels;
    cv::projectPoints(grid.rays, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), K, distortion, pixels);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        accuracy.image = std::max(accuracy.image, cv::norm(pixels[i] - grid.pixels[i]));
    }
}

// A calibration run as the user's, with or without keeping the capture images.
class Procedure : public Kor::Sorn::Calibration::CameraCalibrator {
public:
    Procedure(const std::string& resultDirectory, const std::string& runDirectory, bool saveImages)
        : CameraCalibrator("Cameras.json", resultDirectory, runDirectory, Kor::Sorn::Calibration::DefaultCards()) {
        saveCaptureImages = saveImages;
    }
};

Accuracy RunOurs(bool plannedFocus, bool saveImages, double& seconds) {
    const Kor::Testing::TemporaryDirectory workspace;
    const std::string result = workspace / "Calibration/Cameras";
    const auto start = Clock::now();
    Procedure procedure(result, workspace / "Temporary/Calibration/Cameras", saveImages);
    for (const auto& capture : PlannedCardCaptures().captures) {
        procedure.AddCapture(capture.image, plannedFocus ? capture.focus : 300, capture.camera, capture.pose);
    }
    procedure.Calibrate();
    seconds = Seconds(start);

    const auto calibration = Kor::Sorn::ReadCameraCalibration(result + "/Cameras.json");
    Accuracy accuracy;
    accuracy.rmse = calibration.reprojectionErrors.allCameras.rmse;
    for (int c = 0; c < 2; ++c) {
        const auto& camera = calibration.cameras.at(static_cast<std::size_t>(c));
        for (const auto& entry : camera.focusParameters) {
            const Kor::Camera atFocus = camera.GetCamera(entry.first);
            AddIntrinsics(accuracy, c, atFocus.CameraMatrix(), atFocus.distortion);
        }
    }
    const auto& cameras = calibration.cameras;
    accuracy.baseline =
        std::abs(cv::norm(cameras.at(1).translation - cameras.at(0).translation) - PlannedCardCaptures().baseline);
    return accuracy;
}

struct Corners {
    std::vector<cv::Point2f> points;
    std::vector<int> ids;
};

Accuracy RunOpenCv(double& seconds) {
    const auto& board = Kor::Sorn::Calibration::DefaultCards()[0].Board();
    const cv::Ptr<cv::aruco::DetectorParameters> parameters = cv::aruco::DetectorParameters::create();
    const auto start = Clock::now();
    std::map<int, Corners> seen[2]; // by pose, per camera
    for (const auto& capture : PlannedCardCaptures().captures) {
        std::vector<std::vector<cv::Point2f>> markers, rejected;
        std::vector<int> markerIds;
        cv::aruco::detectMarkers(capture.image, board->dictionary, markers, markerIds, parameters, rejected);
        Corners corners;
        if (!markerIds.empty()) {
            cv::aruco::interpolateCornersCharuco(markers, markerIds, capture.image, board, corners.points, corners.ids);
        }
        if (corners.ids.size() >= static_cast<std::size_t>(minimumCorners)) {
            seen[capture.camera][capture.pose] = std::move(corners);
        }
    }

    const cv::Size size = PlannedCardCaptures().size;
    const int flags = cv::CALIB_RATIONAL_MODEL;
    cv::Mat K[2], D[2];
    for (int c = 0; c < 2; ++c) {
        std::vector<std::vector<cv::Point2f>> points;
        std::vector<std::vector<int>> ids;
        for (const auto& [pose, corners] : seen[c]) {
            points.push_back(corners.points);
            ids.push_back(corners.ids);
        }
        cv::aruco::calibrateCameraCharuco(points, ids, board, size, K[c], D[c], cv::noArray(), cv::noArray(), flags);
    }

    std::vector<std::vector<cv::Point3f>> cardPoints;
    std::vector<std::vector<cv::Point2f>> imagePoints[2];
    for (const auto& [pose, first] : seen[0]) {
        const auto second = seen[1].find(pose);
        if (second == seen[1].end()) {
            continue;
        }
        std::map<int, cv::Point2f> inSecond;
        for (std::size_t i = 0; i < second->second.ids.size(); ++i) {
            inSecond[second->second.ids[i]] = second->second.points[i];
        }
        std::vector<cv::Point3f> card;
        std::vector<cv::Point2f> image0, image1;
        for (std::size_t i = 0; i < first.ids.size(); ++i) {
            const auto match = inSecond.find(first.ids[i]);
            if (match != inSecond.end()) {
                card.push_back(board->chessboardCorners.at(static_cast<std::size_t>(first.ids[i])));
                image0.push_back(first.points[i]);
                image1.push_back(match->second);
            }
        }
        if (card.size() >= static_cast<std::size_t>(minimumCorners)) {
            cardPoints.push_back(std::move(card));
            imagePoints[0].push_back(std::move(image0));
            imagePoints[1].push_back(std::move(image1));
        }
    }
    cv::Mat R, T, E, F;
    Accuracy accuracy;
    accuracy.rmse = cv::stereoCalibrate(cardPoints, imagePoints[0], imagePoints[1], K[0], D[0], K[1], D[1], size, R, T,
                                        E, F, flags | cv::CALIB_USE_INTRINSIC_GUESS);
    seconds = Seconds(start);

    for (int c = 0; c < 2; ++c) {
        AddIntrinsics(accuracy, c, cv::Matx33d(K[c]), std::vector<double>(D[c].begin<double>(), D[c].end<double>()));
    }
    accuracy.baseline = std::abs(cv::norm(T) - PlannedCardCaptures().baseline);
    return accuracy;
}

void CameraCalibrationAgainstOpenCv(benchmark::State& state) {
    FLAGS_minloglevel = 1;
    const bool plannedFocus = state.range(0) != 0;
    const bool saveImages = state.range(1) != 0;
    PlannedCardCaptures(); // rendered before anything is timed
    Accuracy ours, theirs;
    double oursTotal = 0, theirsTotal = 0;
    for (auto _ : state) {
        double oursSeconds = 0, theirsSeconds = 0;
        ours = RunOurs(plannedFocus, saveImages, oursSeconds);
        theirs = RunOpenCv(theirsSeconds);
        state.SetIterationTime(oursSeconds);
        oursTotal += oursSeconds;
        theirsTotal += theirsSeconds;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["opencv_ms"] = 1000 * theirsTotal / iterations;
    state.counters["ratio_to_opencv"] = oursTotal / theirsTotal;
    state.counters["rmse_px"] = ours.rmse;
    state.counters["cv_rmse_px"] = theirs.rmse;
    state.counters["focal_rel_err"] = ours.focal;
    state.counters["cv_focal_rel_err"] = theirs.focal;
    for (int c = 0; c < 2; ++c) {
        const std::string camera = "_cam" + std::to_string(c);
        state.counters["focal_rel_err" + camera] = ours.cameraFocal[c];
        state.counters["cv_focal_rel_err" + camera] = theirs.cameraFocal[c];
    }
    state.counters["principal_err_px"] = ours.principal;
    state.counters["cv_principal_err_px"] = theirs.principal;
    state.counters["image_err_px"] = ours.image;
    state.counters["cv_image_err_px"] = theirs.image;
    state.counters["baseline_err"] = ours.baseline;
    state.counters["cv_baseline_err"] = theirs.baseline;
}

} // namespace

BENCHMARK(CameraCalibrationAgainstOpenCv)
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->ArgNames({"focus", "images"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
