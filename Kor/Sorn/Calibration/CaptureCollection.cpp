/*
 * Checks calibration images one by one, finds the card in each and collects corner observations
 * and capture records for a later calibration. The constructor opens the output folders once and
 * keeps them open; Add then writes through these handles, not by path. The chosen card and each
 * camera's resolution carry over between calls, so early images set what later ones have to match.
 * Cards must be present and valid before the first Add.
 */
#include "Kor/Sorn/Calibration/CaptureCollection.h"

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/Calibration/Calibrator.h"
#include "Kor/Sorn/Calibration/Internal/CardChoice.h"
#include "Kor/Sorn/Workspace/HeldImage.h"
#include "Kor/Sorn/Workspace/Recovery/StopCause.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace Kor::Sorn::Calibration {
namespace {

// The folder at the path, made when missing, opened through the folder that holds it without
// following a link in its own place.
std::shared_ptr<const FileSystem::FolderHandle> HeldFolder(std::string path) {
    CreateDirectory(path);
    // Trailing slashes go first, so that the text after the last slash is the folder's own name:
    // "/data/captures/" becomes "/data/captures". A lone "/" stays.
    while (path.size() > 1 && path.back() == '/') {
        path.pop_back();
    }
    const std::size_t slash = path.rfind('/');
    FileSystem::WalkStop stop{0, path};
    // "captures" is opened through ".", "/captures" through "/" and "/data/captures" through
    // "/data".
    const auto holder = FileSystem::FolderHandle::Open(slash == std::string::npos ? "."
                                                       : slash == 0               ? "/"
                                                                                  : path.substr(0, slash),
                                                       stop.error);
    // Without a slash, npos + 1 wraps to 0 and the whole path is the child's name. The child is
    // opened only if its holder was, so the first error is the one reported.
    auto folder = stop.error == 0 ? holder.Child(path.substr(slash + 1), stop.error, path) : FileSystem::FolderHandle();
    if (stop.error != 0) {
        KOR_THROW(CannotUse(path, stop));
    }
    return std::make_shared<const FileSystem::FolderHandle>(std::move(folder));
}

} // namespace

Capture::Capture(const std::vector<Kor::Calibration::Card>& cards, const std::vector<Kor::Calibration::Camera>& cameras,
                 const std::string& capturesDirectory, const std::string& detectionsDirectory)
    : cards(cards), cameras(cameras), capturesDirectory(capturesDirectory), detectionsDirectory(detectionsDirectory) {
    if (!capturesDirectory.empty()) {
        capturesFolder = HeldFolder(capturesDirectory);
        DeleteEverythingIn(*capturesFolder);
    }
    if (!detectionsDirectory.empty()) {
        detectionsFolder = HeldFolder(detectionsDirectory);
    }
}

bool Capture::IsValid() const {
    if (cards.empty()) {
        return false;
    }
    for (const auto& card : cards) {
        if (!card.IsValid()) {
            return false;
        }
    }
    return true;
}

// Drops the cards and the held folders too. Add then throws until cards are assigned again, and
// setting the directory names alone saves no images, because only the constructor opens folders.
void Capture::Reset() {
    *this = Capture();
}

const Kor::Calibration::Card& Capture::DetectedCard() const {
    // A chosenCard of -1 turns into the largest unsigned value, so one comparison catches both
    // "none chosen" and an index past the end.
    if (static_cast<std::size_t>(static_cast<unsigned>(chosenCard)) >= cards.size()) {
        KOR_THROW(CalibratorMessages::CardNotDetected);
    }
    return cards[static_cast<std::size_t>(chosenCard)];
}

std::string Capture::Filename(const std::string& directory, int cameraIndex, int focus, int poseIndex,
                              const std::string& extension) {
    return Calibrator::CaptureFilename(directory, cameraIndex, focus, poseIndex, extension);
}

void Capture::Add(const cv::Mat& image, int focusValue, int cameraIndex, int poseIndex) {
    if (!IsValid()) {
        KOR_THROW(CardsNotSpecified);
    }
    KOR_ASSERT(!image.empty());
    KOR_ASSERT(cameraIndex >= 0);
    KOR_ASSERT(poseIndex >= 0);
    KOR_ASSERT(focusValue >= 0);
    if (image.depth() != CV_8U || image.channels() == 2 || image.channels() > 4) {
        KOR_THROW(CalibratorMessages::UnsupportedImage);
    }
    // A first image for camera 2 makes three cameras; 0 and 1 keep width 0 until they get an
    // image, and InitializeCameras refuses a camera left that way.
    if (cameras.size() < static_cast<std::size_t>(cameraIndex) + 1) {
        cameras.resize(static_cast<std::size_t>(cameraIndex) + 1);
    }
    auto& camera = cameras[static_cast<std::size_t>(cameraIndex)];
    if (camera.resolution.width == 0) {
        camera.resolution = image.size();
    }
    if (camera.resolution != image.size()) {
        KOR_THROW(CalibratorMessages::ImageSizeMismatch(camera.resolution, cameraIndex, image.size()));
    }
    // Saved images only document the collection: one that cannot be written is left out.
    if (capturesFolder) {
        const std::string path = Filename(capturesDirectory, cameraIndex, focusValue, poseIndex, ".jpg");
        LOG(INFO) << "Saving calibration capture: " << EscapedControls(path);
        WriteImage(*capturesFolder, Calibrator::CaptureName(cameraIndex, focusValue, poseIndex, ".jpg"), image);
    }
    cv::Mat drawing;
    const auto corners = Internal::DetectChosenCard(cards, chosenCard, image, !detectionsDirectory.empty(), drawing,
                                                    cameraIndex, focusValue, poseIndex);
    if (detectionsFolder && !drawing.empty()) {
        WriteImage(*detectionsFolder, Calibrator::CaptureName(cameraIndex, focusValue, poseIndex, ".jpg"), drawing);
    }
    for (const auto& corner : corners) {
        observations.emplace_back(cameraIndex, focusValue, poseIndex, corner.imagePoint, corner.objectPoint);
    }
    // The order is camera, focus, pose; InitializeCameras reads the first two by position.
    captures.push_back({cameraIndex, focusValue, poseIndex});
}

} // namespace Kor::Sorn::Calibration
