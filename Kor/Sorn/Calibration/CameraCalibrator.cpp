/*
 * Solves the cameras and card poses from the observations a run has gathered, and writes the
 * outcome into the run folder. The base class's Calibrate calls CalibratePrivate, which stores the
 * poses, draws images if asked, computes the errors and hands them back; the base then decides on
 * acceptance. The result document is thus written before that decision and reaches the result
 * directory only when the whole folder is moved.
 */
#include "Kor/Sorn/Calibration/CameraCalibrator.h"

#include <sstream>

#include <opencv2/imgproc.hpp>

#include "Kor/Calibration/CalibrateCameras.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/Json.h"
#include "Kor/Sorn/Calibration/CameraResult.h"

namespace Kor::Sorn::Calibration {
namespace {

constexpr int minimumObjectsPerCamera = 1;
constexpr int minimumPointsPerObject = 8;
// At 1.0 the captures are drawn on at full size and the resize below is skipped.
constexpr double reprojectionImageScale = 1.0;

} // namespace

CameraCalibrator::CameraCalibrator(const std::string& resultFilename, const std::string& resultDirectory,
                                   const std::string& runDirectory, const std::vector<Kor::Calibration::Card>& cards)
    : Calibrator(resultFilename, resultDirectory, runDirectory, cards, {}) {}

std::string CameraCalibrator::Descriptor() const {
    return "Camera calibration";
}

const std::vector<CaptureTarget>& CameraCalibrator::CaptureTargets() {
    return Calibration::CaptureTargets();
}

Kor::Calibration::ReprojectionErrors CameraCalibrator::CalibratePrivate(std::string& report, const Progress& progress) {
    std::vector<Kor::Calibration::Object> objects;
    Kor::Calibration::CalibrateCameras(cameras, objects, observations, progress, minimumObjectsPerCamera,
                                       minimumPointsPerObject);
    Kor::Calibration::WriteObjects(Held(RunFolder::Details), "Objects.bin", objects);
    if (saveReprojectionImages) {
        SaveReprojectionImages(cameras, objects, observations, reprojectionImageScale);
    }
    // Computed after the calibration call, so the errors belong to the same cameras that go into
    // the result document and the report.
    Kor::Calibration::ReprojectionErrors errors(cameras, objects, observations);

    CameraResult result{cameras, errors};
    WriteDocument(RunFolder::Run, resultFilename, json(result));

    std::ostringstream text;
    Kor::Calibration::PrintResults(text, cameras, errors);
    report = text.str();
    return errors;
}

void CameraCalibrator::SaveReprojectionImages(const std::vector<Kor::Calibration::Camera>& cameras,
                                              const std::vector<Kor::Calibration::Object>& objects,
                                              const std::vector<Kor::Calibration::Observation>& observations,
                                              double imageScale) const {
    KOR_ASSERT((imageScale > 0) && (imageScale <= 1.0));

    // The summaries are drawn at 1.0 whatever imageScale is; that scale applies to the captures
    // below.
    const std::vector<cv::Mat> summaries = Kor::Calibration::DrawReprojections(cameras, objects, observations, 1.0);
    for (std::size_t i = 0; i < summaries.size(); ++i) {
        WriteImage(RunFolder::Reprojections, "reprojections-" + std::to_string(i) + ".png", summaries[i]);
    }

    for (const auto& [cameraIndex, focus, poseIndex] : captures) {
        // A capture without a card pose (no corners found in its pose) or without a camera has
        // nothing to draw; it must not fail a calibration that is otherwise sound.
        if (cameraIndex < 0 || static_cast<std::size_t>(cameraIndex) >= cameras.size() || poseIndex < 0 ||
            static_cast<std::size_t>(poseIndex) >= objects.size()) {
            continue;
        }
        // The name must match the one AddCapture saved under. When capture images were not saved
        // there is no such folder, the image comes back empty and the capture is skipped.
        cv::Mat image = ReadColourImage(RunFolder::Captures, CaptureName(cameraIndex, focus, poseIndex, ".jpg"));
        if (image.empty()) {
            continue;
        }
        if (imageScale != 1.0) {
            cv::resize(image, image, cv::Size(), imageScale, imageScale, cv::INTER_AREA);
        }
        // The image is already shrunk, so the scale goes along to place the points: at 0.5, x =
        // 1000 in the capture belongs at 500.
        Kor::Calibration::DrawReprojections(image, cameras[static_cast<std::size_t>(cameraIndex)], cameraIndex, focus,
                                            objects[static_cast<std::size_t>(poseIndex)], poseIndex, observations,
                                            imageScale);
        WriteImage(RunFolder::Reprojections, CaptureName(cameraIndex, focus, poseIndex, ".jpg"), image);
    }
}

} // namespace Kor::Sorn::Calibration
