/*
 * Solves the turntable for one scanner from the card corners held by the calibrator.
 * CalibratePrivate derives the card's edges, runs the solver, optionally saves images of the
 * reprojections, then computes the errors, writes the result document and hands back a printed
 * report. Everything after the solver uses the poses, angles and cameras it has filled in, so the
 * solver has to run first.
 */
#include "Kor/Sorn/Calibration/TurntableCalibrator.h"

#include <sstream>

#include <opencv2/imgproc.hpp>

#include "Kor/Calibration/CalibrateTurntable.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/Json.h"
#include "Kor/Sorn/Calibration/TurntableResult.h"

namespace Kor::Sorn::Calibration {
namespace {

// At 1.0 the captures are drawn on at full size and the resize is skipped.
constexpr double reprojectionImageScale = 1.0;

} // namespace

TurntableCalibrator::TurntableCalibrator(const std::string& resultFilename, const std::string& resultDirectory,
                                         const std::string& runDirectory,
                                         const std::vector<Kor::Calibration::Card>& cards,
                                         const std::vector<Kor::Calibration::Camera>& cameras, bool reverseRotation)
    : Calibrator(resultFilename, resultDirectory, runDirectory, cards, cameras), reverseRotation(reverseRotation) {}

// Starts from captures and observations that already exist, where the other constructor takes only
// cards and cameras.
TurntableCalibrator::TurntableCalibrator(const std::string& resultFilename, const std::string& resultDirectory,
                                         const std::string& runDirectory,
                                         const std::vector<Kor::Calibration::Card>& cards,
                                         const std::vector<std::array<int, 3>>& captures,
                                         const std::vector<Kor::Calibration::Observation>& observations,
                                         const std::vector<Kor::Calibration::Camera>& cameras, bool reverseRotation)
    : Calibrator(resultFilename, resultDirectory, runDirectory, cards, captures, observations, cameras),
      reverseRotation(reverseRotation) {}

std::string TurntableCalibrator::Descriptor() const {
    return "Turntable calibration";
}

// Needs a chosen card: a chosenCard of -1 turns into a huge unsigned index, and at() throws
// std::out_of_range.
Kor::Calibration::ReprojectionErrors TurntableCalibrator::CalibratePrivate(std::string& report,
                                                                           const Progress& progress) {
    const Kor::Calibration::Card& card = cards.at(static_cast<std::size_t>(chosenCard));
    const double square = card.SquareLength();
    // The margins lie outside the squares, so left and top are negative, while right and bottom
    // add their margin to the full run of squares: a height of 7, squares of 20 and a bottom
    // margin of 8 give 148.
    const double left = -static_cast<double>(card.LeftMargin());
    const double right = card.Size().width * square + static_cast<double>(card.RightMargin());
    const double top = -static_cast<double>(card.TopMargin());
    const double bottom = card.Size().height * square + static_cast<double>(card.BottomMargin());

    Kor::Pose turntablePose;
    Kor::Pose boardPose;
    std::vector<Kor::Calibration::TurntableAngle> angles;
    Kor::Calibration::CalibrateTurntable(turntablePose, boardPose, angles, cameras, observations, reverseRotation, left,
                                         right, top, bottom, progress);
    // Images are saved before the result document is written, so an exception thrown while drawing
    // or saving ends the run without that document.
    if (saveReprojectionImages) {
        SaveReprojectionImages(turntablePose, boardPose, angles, cameras, observations, reprojectionImageScale);
    }
    // Computed from the solved values, and passed on to the document, the report and the caller
    // alike, so the three agree.
    Kor::Calibration::ReprojectionErrors errors(turntablePose, boardPose, angles, cameras, observations);
    const TurntableResult result(turntablePose, boardPose, angles, cameras, errors);
    WriteDocument(RunFolder::Run, resultFilename, json(result));

    std::ostringstream text;
    Kor::Calibration::PrintResults(text, turntablePose, boardPose, angles, cameras, errors);
    report = text.str();
    return errors;
}

// The captures come from the calibrator itself, while poses, angles, cameras and observations are
// the arguments; the cameras and observations parameters hide the members of the same name.
void TurntableCalibrator::SaveReprojectionImages(const Kor::Pose& turntablePose, const Kor::Pose& boardPose,
                                                 const std::vector<Kor::Calibration::TurntableAngle>& angles,
                                                 const std::vector<Kor::Calibration::Camera>& cameras,
                                                 const std::vector<Kor::Calibration::Observation>& observations,
                                                 double imageScale) const {
    KOR_ASSERT((imageScale > 0) && (imageScale <= 1.0));
    for (const auto& [cameraIndex, focus, poseIndex] : captures) {
        cv::Mat image = ReadColourImage(RunFolder::Captures, CaptureName(cameraIndex, focus, poseIndex, ".jpg"));
        // A capture whose image could not be read is left out, and the others are still drawn.
        if (image.empty()) {
            continue;
        }
        // INTER_AREA suits shrinking, the only resizing the assertion above lets through. At 0.5
        // an image of 4000 x 3000 becomes 2000 x 1500, and the drawing below gets the same scale
        // so that its points land on the smaller image.
        if (imageScale != 1.0) {
            cv::resize(image, image, cv::Size(), imageScale, imageScale, cv::INTER_AREA);
        }
        Kor::Calibration::DrawReprojections(image, cameraIndex, poseIndex, turntablePose, boardPose, angles, cameras,
                                            observations, imageScale);
        WriteImage(RunFolder::Reprojections, CaptureName(cameraIndex, focus, poseIndex, ".jpg"), image);
    }
    for (std::size_t c = 0; c < cameras.size(); ++c) {
        // One image per camera is handed to the drawing for every pose in turn, so the marks of
        // all poses gather in it. It starts empty, as no single capture serves as its background.
        cv::Mat summary;
        for (std::size_t pose = 0; pose < angles.size(); ++pose) {
            Kor::Calibration::DrawReprojections(summary, static_cast<int>(c), static_cast<int>(pose), turntablePose,
                                                boardPose, angles, cameras, observations, imageScale);
        }
        // A camera for which nothing was drawn gets no summary file.
        if (!summary.empty()) {
            WriteImage(RunFolder::Reprojections, "reprojections-" + std::to_string(c) + ".png", summary);
        }
    }
}

} // namespace Kor::Sorn::Calibration
