#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

#include "Kor/Calibration/Camera.h"
#include "Kor/Calibration/Card.h"
#include "Kor/Calibration/Observation.h"
#include "Kor/Calibration/Reprojection.h"
#include "Kor/Core/FolderHandle.h"
#include "Kor/Core/Json.h"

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
//
// The run's folders are made and emptied from the folder where the run's and the result's paths
// meet (the workspace root) through folders alone and held from then on: every file the run
// writes, or reads back, is named in a folder held, so that another process that swaps a folder
// for a symbolic link meanwhile leads no write to a folder of the user's. Messages name the
// workspace paths.
//
// Once the run has taken the result's place, its folders are the result: the calibrator (and every
// copy of it) lets go of them and is spent. A further capture or calibration fails when it comes
// to write in the run, as the run directory is no longer there under its name, and the accepted
// result stays as it was.
class Calibrator {
public:
    using Progress = std::function<void(const std::string&)>;

    // A placeholder that can neither add captures nor calibrate.
    Calibrator();
    // A new run: the run directory is emptied and prepared. The cameras are empty for a camera
    // calibration and the calibrated cameras for a turntable calibration.
    Calibrator(const std::string& resultFilename, const std::string& resultDirectory, const std::string& runDirectory,
               const std::vector<Kor::Calibration::Card>& cards, const std::vector<Kor::Calibration::Camera>& cameras);
    // A run resumed from recorded captures and observations of the first card; no images are
    // saved.
    Calibrator(const std::string& resultFilename, const std::string& resultDirectory, const std::string& runDirectory,
               const std::vector<Kor::Calibration::Card>& cards, const std::vector<std::array<int, 3>>& captures,
               const std::vector<Kor::Calibration::Observation>& observations,
               const std::vector<Kor::Calibration::Camera>& cameras);

    std::string DetailsDirectory() const;
    std::string CapturesDirectory() const;
    std::string DetectionsDirectory() const;
    std::string ReprojectionsDirectory() const;

    void CreateTemporaryDirectory();
    bool IsValid() const;
    const Kor::Calibration::Card& DetectedCard() const;

    // "camera-C-focus-F-pose-P" + extension: a capture's file name in its folder.
    static std::string CaptureName(int cameraIndex, int focus, int poseIndex, const std::string& extension);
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
    std::string Calibrate(
        const Progress& progress = [](const std::string&) {}, int flags = 0, double maximumRmse = 5,
        double maximumMedian = 2);

    static void WriteParameters(const std::string& path, const std::vector<Kor::Calibration::Camera>& cameras,
                                const std::vector<std::array<int, 3>>& captures, const Kor::Calibration::Card& card);
    // The document that WriteParameters writes.
    static json ParametersDocument(const std::vector<Kor::Calibration::Camera>& cameras,
                                   const std::vector<std::array<int, 3>>& captures, const Kor::Calibration::Card& card);
    static void ReadParameters(const std::string& path, std::vector<Kor::Calibration::Camera>& cameras,
                               std::vector<std::array<int, 3>>& captures, Kor::Calibration::Card& card);

protected:
    // The derived procedure's calibration: calibrates from the members, writes its result
    // document to the run directory, sets the report and returns its reprojection errors.
    virtual Kor::Calibration::ReprojectionErrors CalibratePrivate(std::string& report, const Progress& progress) = 0;

public:
    virtual std::string Descriptor() const = 0;

protected:
    // The folders of the run, held since CreateTemporaryDirectory made them.
    enum class RunFolder { Run, Details, Captures, Detections, Reprojections };
    // The workspace path of the folder, and of the file of that name in it.
    std::string FolderPath(RunFolder folder) const;
    std::string PathIn(RunFolder folder, const std::string& name) const;
    // Replaces the document of that name in the folder whole (see HeldDocument::Write).
    void WriteDocument(RunFolder folder, const std::string& name, const json& document) const;
    // The same for bytes.
    void WriteBytes(RunFolder folder, const std::string& name, const std::string& bytes) const;
    // Writes the image, encoded by the codec that the name's extension selects with default
    // parameters, as the file of that name; false when it cannot be encoded or written, or when
    // the folder was not made: saved images only document the run.
    bool WriteImage(RunFolder folder, const std::string& name, const cv::Mat& image) const;
    // The capture image of that name as ReadColourImage reads it, from the folder held.
    cv::Mat ReadColourImage(RunFolder folder, const std::string& name) const;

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

    // The folder held; throws when the run has none (a placeholder), or "Cannot create a file in
    // <folder>: No such file or directory." once the run has taken the result's place.
    const FileSystem::FolderHandle& Held(RunFolder folder) const;

private:
    struct Folders;
    const FileSystem::FolderHandle* Found(RunFolder folder) const;
    // Puts the run in the result's place and lets go of its folders once it stands there, also
    // when a later step of the move fails.
    void MoveIntoPlace();
    // Whether the result directory names the run folder held.
    bool RunIsTheResult() const;

    // Shared, so that copies of a run write in the one set of folders held and are spent together.
    std::shared_ptr<Folders> folders;
};

} // namespace Kor::Sorn::Calibration
