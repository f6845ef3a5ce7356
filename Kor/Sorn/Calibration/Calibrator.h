#pragma once

#include <array>
#include <functional>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "Kor/Calibration/Camera.h"
#include "Kor/Calibration/Card.h"
#include "Kor/Calibration/Observation.h"
#include "Kor/Calibration/Reprojection.h"

namespace Kor::Sorn::Calibration {

// The messages of a calibration run, kept together so that callers and tests quote the same
// texts.
namespace CalibratorMessages {
inline const char* const DirectoriesNotSpecified =
    "Cannot add calibration capture.  The calibration directories have not been specified.";
inline const char* const UnsupportedImage =
    "Cannot add calibration capture.  The image must have 1, 3 or 4 channels of 8 bits.";
inline const char* const CardNotDetected = "Calibration card not detected";
inline const char* const NoCaptures = "Cannot calibrate.  There are no captures.";
inline const char* const NoCardsDetected = "Cannot calibrate.  No calibration cards were detected.";
std::string ImageSizeMismatch(const cv::Size& expected, int cameraIndex, const cv::Size& actual);
std::string LargeRmse(double maximum, double rmse);
std::string LargeMedian(double maximum, double median);
} // namespace CalibratorMessages

// One guided calibration run. The run directory records everything the run sees: the captures
// and their detections, the corner observations (Details/Observations.bin, rewritten with every
// capture), the run parameters and the report. The card the user holds is chosen from the
// candidate cards by the first image that shows any of them. An accepted run takes the result
// directory's place; a rejected or failed one leaves the previous result as it was.
class Calibrator {
public:
    using Progress = std::function<void(const std::string&)>;

    // A placeholder that can neither add captures nor calibrate.
    Calibrator();
    // A new run: the run directory is emptied and prepared. The cameras are empty for a camera
    // calibration and the calibrated cameras for a turntable calibration.
    Calibrator(const std::string& resultFilename, const std::string& resultDirectory,
               const std::string& runDirectory, const std::vector<Kor::Calibration::Card>& cards,
               const std::vector<Kor::Calibration::Camera>& cameras);
    // A run resumed from recorded captures and observations of the first card; no images are
    // saved.
    Calibrator(const std::string& resultFilename, const std::string& resultDirectory,
               const std::string& runDirectory, const std::vector<Kor::Calibration::Card>& cards,
               const std::vector<std::array<int, 3>>& captures,
               const std::vector<Kor::Calibration::Observation>& observations,
               const std::vector<Kor::Calibration::Camera>& cameras);

    std::string DetailsDirectory() const;
    std::string CapturesDirectory() const;
    std::string DetectionsDirectory() const;
    std::string ReprojectionsDirectory() const;

    void CreateTemporaryDirectory();
    bool IsValid() const;
    const Kor::Calibration::Card& DetectedCard() const;

    // directory/camera-C-focus-F-pose-P + extension.
    static std::string CaptureFilename(const std::string& directory, int cameraIndex, int focus, int poseIndex,
                                       const std::string& extension);
    // 8-bit colour, orientation tags ignored; empty when the file cannot be read.
    static cv::Mat ReadColourImage(const std::string& path);

    // Records one image: saves it when asked, detects the card's corners and appends them and
    // the capture. A failure records nothing.
    void AddCapture(const cv::Mat& image, int focus, int cameraIndex, int poseIndex);
    // Images recorded so far, one for each camera of each pose.
    std::size_t CaptureCount() const { return captures.size(); }
    // Calibrates from the captures and returns the report; throws when the all-camera RMSE or
    // median error is above its maximum, not finite or taken over no corners.
    std::string Calibrate(const Progress& progress = [](const std::string&) {}, int flags = 0,
                          double maximumRmse = 5, double maximumMedian = 2);

    static void WriteParameters(const std::string& path, const std::vector<Kor::Calibration::Camera>& cameras,
                                const std::vector<std::array<int, 3>>& captures,
                                const Kor::Calibration::Card& card);
    static void ReadParameters(const std::string& path, std::vector<Kor::Calibration::Camera>& cameras,
                               std::vector<std::array<int, 3>>& captures, Kor::Calibration::Card& card);

protected:
    // The derived procedure's calibration: calibrates from the members, writes its result
    // document to the run directory, sets the report and returns its reprojection errors.
    virtual Kor::Calibration::ReprojectionErrors CalibratePrivate(std::string& report, const Progress& progress) = 0;

public:
    virtual std::string Descriptor() const = 0;

protected:
    // Copyable value, destroyed as its concrete type only.
    ~Calibrator() = default;
    Calibrator(const Calibrator&) = default;
    Calibrator& operator=(const Calibrator&) = default;

    std::string resultFilename;
    std::string resultDirectory;
    std::string runDirectory;
    std::vector<Kor::Calibration::Card> cards;
    std::vector<std::array<int, 3>> captures;
    std::vector<Kor::Calibration::Observation> observations;
    std::vector<Kor::Calibration::Camera> cameras;
    int chosenCard = -1;
    bool saveCaptureImages = true;
    bool saveDetectionImages = false;
    bool saveReprojectionImages = false;
};

} // namespace Kor::Sorn::Calibration
