#pragma once

#include <array>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "Kor/Calibration/Camera.h"
#include "Kor/Calibration/Card.h"
#include "Kor/Calibration/Observation.h"
#include "Kor/Core/FolderHandle.h"

namespace Kor::Sorn::Calibration {

// Collects card captures for a calibration outside a calibration run, for programs that drive
// their own: checks each image, optionally saves it and a drawing of its detection, detects the
// card (chosen on the first image that shows one) and records the capture and its corner
// observations in the form the camera calibration takes.
class Capture {
public:
    inline static const char* const CardsNotSpecified =
        "Cannot add calibration capture.  The calibration cards have not been specified or are invalid.";

    Capture() = default;
    // An empty captures directory name saves no images; a given one is emptied. A given
    // detections directory is created when missing and keeps its content. Both are opened as the
    // caller names them and held; a link in the place of either is refused with "Cannot use
    // <directory>: <directory> is a symbolic link, which is never followed.".
    Capture(const std::vector<Kor::Calibration::Card>& cards, const std::vector<Kor::Calibration::Camera>& cameras,
            const std::string& capturesDirectory, const std::string& detectionsDirectory);

    bool IsValid() const;
    void Reset();
    const Kor::Calibration::Card& DetectedCard() const;
    // directory/camera-C-focus-F-pose-P + extension.
    static std::string Filename(const std::string& directory, int cameraIndex, int focus, int poseIndex,
                                const std::string& extension);
    // Records one image; refused images record nothing.
    void Add(const cv::Mat& image, int focusValue, int cameraIndex, int poseIndex);

    std::vector<Kor::Calibration::Card> cards;
    std::vector<Kor::Calibration::Camera> cameras;
    std::string capturesDirectory;
    std::string detectionsDirectory;
    std::vector<std::array<int, 3>> captures;
    std::vector<Kor::Calibration::Observation> observations;
    int chosenCard = -1;

private:
    // The folders as the constructor made them, held: images go into them, never through a link
    // put in their place since. None for a directory not given.
    std::shared_ptr<const FileSystem::FolderHandle> capturesFolder;
    std::shared_ptr<const FileSystem::FolderHandle> detectionsFolder;
};

} // namespace Kor::Sorn::Calibration
