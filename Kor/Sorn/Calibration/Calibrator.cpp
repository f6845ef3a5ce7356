/*
 * Takes a calibration from its first image to an accepted result directory. Construction empties
 * the run folder and keeps handles to it; AddCapture then gathers corner observations, and
 * Calibrate passes the gathered members to the derived CalibratePrivate, checks the errors it
 * returns and moves the whole run folder into the result's place. Files written on the way go
 * through the handles held, not through paths. Captures must come before Calibrate, and a
 * successful move releases the handles shared by all copies, after which writing in the run
 * throws.
 */
#include "Kor/Sorn/Calibration/Calibrator.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <map>
#include <stdexcept>

#include <glog/logging.h>
#include <opencv2/imgcodecs.hpp>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/Json.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/Calibration/InitializeCameras.h"
#include "Kor/Sorn/Calibration/Internal/CardChoice.h"
#include "Kor/Sorn/Calibration/Internal/Parameters.h"
#include "Kor/Sorn/Workspace/HeldDocument.h"
#include "Kor/Sorn/Workspace/HeldImage.h"
#include "Kor/Sorn/Workspace/Recovery/RecordFolder.h"
#include "Kor/Sorn/Workspace/Recovery/StopCause.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"

namespace Kor::Sorn::Calibration {
namespace {

using Kor::Calibration::Camera;
using Kor::Calibration::Card;
using Kor::Calibration::CardCorner;
using Kor::Calibration::Observation;

// "%f" prints six decimals, so a limit of 5 appears in the messages as 5.000000. A value too long
// for the buffer is cut short, not written past its end.
std::string Fixed(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

// A limit is passed only by a finite statistic over at least one corner that does not exceed it:
// a degenerate calibration must never take the place of a working one.
bool Exceeds(double value, double maximum, int count) {
    // NaN needs its own test, because NaN > maximum is false and would pass as a good result. A
    // value equal to the maximum passes: 5.0 is accepted under a limit of 5.
    return count <= 0 || !std::isfinite(value) || value > maximum;
}

bool IsSupportedImage(const cv::Mat& image) {
    return image.depth() == CV_8U && (image.channels() == 1 || image.channels() == 3 || image.channels() == 4);
}

} // namespace

namespace CalibratorMessages {
std::string ImageSizeMismatch(const cv::Size& expected, int cameraIndex, const cv::Size& actual) {
    return "Expected image size " + SizeString(expected) + " for camera " + std::to_string(cameraIndex) + ", got " +
           SizeString(actual) + ".";
}
std::string LargeRmse(double maximum, double rmse) {
    return "Camera calibration is rejected due to large RMSE.  RMSE must be less than " + Fixed(maximum) + ", got " +
           Fixed(rmse) + ".";
}
std::string LargeMedian(double maximum, double median) {
    return "Camera calibration is rejected due to large median error.  The median error must be less than " +
           Fixed(maximum) + ", got " + Fixed(median) + ".";
}
} // namespace CalibratorMessages

Calibrator::Calibrator() = default;

Calibrator::Calibrator(const std::string& resultFilename, const std::string& resultDirectory,
                       const std::string& runDirectory, const std::vector<Card>& cards,
                       const std::vector<Camera>& cameras)
    : resultFilename(resultFilename), resultDirectory(resultDirectory), runDirectory(runDirectory), cards(cards),
      cameras(cameras) {
    CreateTemporaryDirectory();
}

Calibrator::Calibrator(const std::string& resultFilename, const std::string& resultDirectory,
                       const std::string& runDirectory, const std::vector<Card>& cards,
                       const std::vector<std::array<int, 3>>& captures, const std::vector<Observation>& observations,
                       const std::vector<Camera>& cameras)
    : resultFilename(resultFilename), resultDirectory(resultDirectory), runDirectory(runDirectory), cards(cards),
      captures(captures), observations(observations), cameras(cameras), chosenCard(0), saveCaptureImages(false) {
    // The initialisers above have already run, so with saveCaptureImages false no Captures folder
    // is made. The run directory is emptied here too, so recorded captures and observations must
    // be read from it before this constructor is called. Observations.bin is not written again
    // until the next AddCapture.
    CreateTemporaryDirectory();
}

std::string Calibrator::DetailsDirectory() const {
    return runDirectory + "/Details";
}

std::string Calibrator::CapturesDirectory() const {
    return DetailsDirectory() + "/Captures";
}

std::string Calibrator::DetectionsDirectory() const {
    return DetailsDirectory() + "/Detections";
}

std::string Calibrator::ReprojectionsDirectory() const {
    return DetailsDirectory() + "/Reprojections";
}

// The set of handles shared by a run and its copies. The map holds plain pointers to folders
// reached through the RecordFolders object, so they are good only as long as that object lives. A
// folder that was not made has no entry.
struct Calibrator::Folders {
    explicit Folders(const std::string& root) : reached(std::make_unique<RecordFolders>(root)) {}

    // The run is the result now: nothing of it is held any more.
    void Release() {
        // The pointers go first, so that none is left in the map once the object behind them is
        // destroyed.
        held.clear();
        reached.reset();
        spent = true;
    }

    std::unique_ptr<RecordFolders> reached;
    std::map<RunFolder, const FileSystem::FolderHandle*> held;
    // Tells a run that was moved away from one whose folders were not made, as both have an empty
    // map; Held picks its error by it.
    bool spent = false;
};

void Calibrator::CreateTemporaryDirectory() {
    // Emptied and made from the folder where the run's path and the result's meet (the workspace
    // root) through folders alone: a folder on the way swapped for a link leads no deletion of
    // a last run's files out of the workspace, and no later write.
    auto made = std::make_shared<Folders>(MeetingFolder(runDirectory, resultDirectory));
    // Makes the folder and notes its handle under the enum value; FolderPath supplies the
    // workspace path.
    const auto make = [&](RunFolder folder) { made->held[folder] = &MadeFolder(*made->reached, FolderPath(folder)); };
    make(RunFolder::Run);
    // Must come straight after the run folder is made and before its subfolders are, or it would
    // delete them as well.
    DeleteEverythingIn(*made->held[RunFolder::Run]);
    make(RunFolder::Details);
    // The save flags count as they stand at this moment. One turned on later has no folder until
    // this method is called again, and WriteImage returns false for its images.
    if (saveCaptureImages) {
        make(RunFolder::Captures);
    }
    if (saveDetectionImages) {
        make(RunFolder::Detections);
    }
    if (saveReprojectionImages) {
        make(RunFolder::Reprojections);
    }
    // Published last: if making or emptying a folder throws, this object keeps the set it had
    // before. Copies made earlier go on sharing the older set.
    folders = std::move(made);
}

// Null covers three cases: a placeholder without a set, a folder whose save flag was off, and a
// run already released.
const FileSystem::FolderHandle* Calibrator::Found(RunFolder folder) const {
    if (!folders) {
        return nullptr;
    }
    const auto found = folders->held.find(folder);
    return found == folders->held.end() ? nullptr : found->second;
}

const FileSystem::FolderHandle& Calibrator::Held(RunFolder folder) const {
    const FileSystem::FolderHandle* held = Found(folder);
    if (held != nullptr) {
        return *held;
    }
    if (folders && folders->spent) {
        // No system call failed here; ENOENT is given so that the message reads like that of a
        // folder that is gone, which is what the run path now names.
        KOR_THROW(CannotCreateIn(FolderPath(folder), {ENOENT, FolderPath(folder)}));
    }
    KOR_THROW(CalibratorMessages::DirectoriesNotSpecified);
}

std::string Calibrator::FolderPath(RunFolder folder) const {
    switch (folder) {
    case RunFolder::Run:
        return runDirectory;
    case RunFolder::Details:
        return DetailsDirectory();
    case RunFolder::Captures:
        return CapturesDirectory();
    case RunFolder::Detections:
        return DetectionsDirectory();
    // Leaves the switch for the final return, so that the function returns a path whatever value
    // comes in.
    case RunFolder::Reprojections:
        break;
    }
    return ReprojectionsDirectory();
}

std::string Calibrator::PathIn(RunFolder folder, const std::string& name) const {
    return FolderPath(folder) + "/" + name;
}

void Calibrator::WriteDocument(RunFolder folder, const std::string& name, const json& document) const {
    HeldDocument(Held(folder), name).Write(document, 4);
}

void Calibrator::WriteBytes(RunFolder folder, const std::string& name, const std::string& bytes) const {
    // The bytes take the file's name only at Commit, so a failure before it leaves the earlier
    // file whole.
    FileSystem::AtomicFile file(Held(folder), name);
    file.Write(bytes);
    file.Commit();
}

// Uses Found, not Held: a folder that is absent gives false here, while WriteDocument and
// WriteBytes throw.
bool Calibrator::WriteImage(RunFolder folder, const std::string& name, const cv::Mat& image) const {
    const FileSystem::FolderHandle* held = Found(folder);
    return held != nullptr && Sorn::WriteImage(*held, name, image);
}

cv::Mat Calibrator::ReadColourImage(RunFolder folder, const std::string& name) const {
    const FileSystem::FolderHandle* held = Found(folder);
    if (held == nullptr) {
        return {};
    }
    // A capture that cannot be read has nothing to draw on, as one that is missing.
    try {
        // Orientation tags are ignored so that pixels stay where the file stores them and observed
        // corner positions still fit the image.
        return ReadImage(*held, PathIn(folder, name), cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
    } catch (const std::exception&) {
        return {};
    }
}

bool Calibrator::IsValid() const {
    // A default-constructed calibrator fails here, as its directories are empty. The result file
    // name is not checked.
    if (resultDirectory.empty() || runDirectory.empty() || cards.empty()) {
        return false;
    }
    for (const Card& card : cards) {
        if (!card.IsValid()) {
            return false;
        }
    }
    return true;
}

const Card& Calibrator::DetectedCard() const {
    // The cast turns -1, no card chosen yet, into 4294967295, so one comparison rejects both that
    // and an index past the end. With two cards, 1 passes and 2 throws.
    if (static_cast<std::size_t>(static_cast<unsigned>(chosenCard)) >= cards.size()) {
        KOR_THROW(CalibratorMessages::CardNotDetected);
    }
    return cards[static_cast<std::size_t>(chosenCard)];
}

// Camera 1, focus 0, pose 3 and ".jpg" give "camera-1-focus-0-pose-3.jpg". Later steps find a
// saved capture by building the same name again.
std::string Calibrator::CaptureName(int cameraIndex, int focus, int poseIndex, const std::string& extension) {
    return "camera-" + std::to_string(cameraIndex) + "-focus-" + std::to_string(focus) + "-pose-" +
           std::to_string(poseIndex) + extension;
}

std::string Calibrator::CaptureFilename(const std::string& directory, int cameraIndex, int focus, int poseIndex,
                                        const std::string& extension) {
    return directory + "/" + CaptureName(cameraIndex, focus, poseIndex, extension);
}

cv::Mat Calibrator::ReadColourImage(const std::string& path) {
    return cv::imread(path, cv::IMREAD_COLOR | cv::IMREAD_IGNORE_ORIENTATION);
}

void Calibrator::AddCapture(const cv::Mat& image, int focus, int cameraIndex, int poseIndex) {
    if (!IsValid()) {
        KOR_THROW(CalibratorMessages::DirectoriesNotSpecified);
    }
    KOR_ASSERT(!image.empty());
    KOR_ASSERT(cameraIndex >= 0);
    KOR_ASSERT(poseIndex >= 0);
    if (!IsSupportedImage(image)) {
        KOR_THROW(CalibratorMessages::UnsupportedImage);
    }

    // Everything is worked out on copies and committed once Observations.bin holds the new
    // observations, so that a failure leaves the run as it was.
    std::vector<Camera> grownCameras = cameras;
    // Cameras may arrive in any order: index 1 on an empty list makes two entries, and camera 0
    // stays at its defaults until its own image comes.
    if (grownCameras.size() < static_cast<std::size_t>(cameraIndex) + 1) {
        grownCameras.resize(static_cast<std::size_t>(cameraIndex) + 1);
    }
    Camera& camera = grownCameras[static_cast<std::size_t>(cameraIndex)];
    // A width of zero means no size is known yet, so the first image sets it. Later images of that
    // camera must match, as must the first one when calibrated cameras were passed in.
    if (camera.resolution.width == 0) {
        camera.resolution = image.size();
    }
    if (camera.resolution != image.size()) {
        KOR_THROW(CalibratorMessages::ImageSizeMismatch(camera.resolution, cameraIndex, image.size()));
    }

    if (saveCaptureImages) {
        const std::string name = CaptureName(cameraIndex, focus, poseIndex, ".jpg");
        const std::string path = PathIn(RunFolder::Captures, name);
        // A failed save is logged and the capture goes on, since detection works from the image in
        // memory.
        if (WriteImage(RunFolder::Captures, name, image)) {
            LOG(INFO) << "Saving calibration capture: " << EscapedControls(path);
        } else {
            LOG(ERROR) << "Cannot save calibration capture: " << EscapedControls(path);
        }
    }

    // Detection works on a copy of the choice, which reaches the member only after the
    // observations are written.
    int choice = chosenCard;
    cv::Mat drawing;
    const std::vector<CardCorner> corners =
        Internal::DetectChosenCard(cards, choice, image, saveDetectionImages, drawing, cameraIndex, focus, poseIndex);
    if (saveDetectionImages && !drawing.empty()) {
        WriteImage(RunFolder::Detections, CaptureName(cameraIndex, focus, poseIndex, ".jpg"), drawing);
    }

    std::vector<Observation> grownObservations = observations;
    // An image without corners adds nothing here but is still recorded as a capture below, so a
    // capture need not have observations.
    for (const CardCorner& corner : corners) {
        grownObservations.emplace_back(cameraIndex, focus, poseIndex, corner.imagePoint, corner.objectPoint);
    }
    // The first step that throws on a released run, since the image writes above only return
    // false. It stands before the assignments so that a failed write changes no member.
    Kor::Calibration::WriteObservations(Held(RunFolder::Details), "Observations.bin", grownObservations);
    chosenCard = choice;
    observations = std::move(grownObservations);
    cameras = std::move(grownCameras);
    captures.push_back({cameraIndex, focus, poseIndex});
}

std::string Calibrator::Calibrate(const Progress& progress, int flags, double maximumRmse, double maximumMedian) {
    if (captures.empty()) {
        KOR_THROW(CalibratorMessages::NoCaptures);
    }
    // Captures exist, but none of them showed a candidate card.
    if (chosenCard < 0) {
        KOR_THROW(CalibratorMessages::NoCardsDetected);
    }
    // The member is replaced before the limits are checked, so a rejected calibration leaves other
    // cameras in memory although the result directory is untouched.
    cameras = InitializeCameras(cameras, captures, flags);
    const Card& card = cards.at(static_cast<std::size_t>(chosenCard));
    // Written before the calibration starts, so the inputs are on disk even when it throws.
    WriteDocument(RunFolder::Details, "Parameters.json", ParametersDocument(cameras, captures, card));

    std::string report;
    const Kor::Calibration::ReprojectionErrors errors = CalibratePrivate(report, progress);
    LOG(INFO) << report;
    // Also written before the limits are checked, so a rejected run keeps its report in the run
    // directory.
    WriteBytes(RunFolder::Details, "Results.txt", report);

    const auto& all = errors.allCameras;
    // Both limits must hold, RMSE first. With the defaults 5 and 2, an RMSE of 1.2 and a median of
    // 2.5 pass here and fail the next check.
    if (Exceeds(all.rmse, maximumRmse, all.count)) {
        KOR_THROW(CalibratorMessages::LargeRmse(maximumRmse, all.rmse));
    }
    if (Exceeds(all.median, maximumMedian, all.count)) {
        KOR_THROW(CalibratorMessages::LargeMedian(maximumMedian, all.median));
    }
    // Nothing before this line touches the result directory. The progress call follows it, so an
    // exception from the callback comes after the new result is in place.
    MoveIntoPlace();
    progress("Calibration complete");
    return report;
}

void Calibrator::MoveIntoPlace() {
    // The old result is renamed aside and only deleted once the run stands in its place, so the
    // workspace is never left without a calibration. A run that stands in the result's place is
    // the result, whatever failed after: writing on in it would change the accepted calibration.
    try {
        MoveDirectory(runDirectory, resultDirectory, Held(RunFolder::Run));
    } catch (...) {
        if (RunIsTheResult()) {
            folders->Release();
        }
        // The failure is passed on even when the run already stands as the result, so an exception
        // from here does not prove that the old calibration is still in place.
        throw;
    }
    folders->Release();
}

bool Calibrator::RunIsTheResult() const {
    // The result path is walked afresh, because a held handle stays with its folder through a
    // rename and cannot tell which folder the name leads to now. A path that cannot be reached
    // counts as no.
    RecordFolders fresh(MeetingFolder(runDirectory, resultDirectory));
    FileSystem::WalkStop stop;
    const FileSystem::FolderHandle* named = fresh.Folder(resultDirectory, stop);
    return named != nullptr && SameFolder(*named, Held(RunFolder::Run));
}

json Calibrator::ParametersDocument(const std::vector<Camera>& cameras, const std::vector<std::array<int, 3>>& captures,
                                    const Card& card) {
    json document = json::object();
    // Starting from an array keeps an empty list as [], where a default json value would be
    // written as null. A capture is stored as camera, focus and pose, such as [1,0,3].
    json cameraArray = json::array();
    for (const Camera& camera : cameras) {
        cameraArray.push_back(camera);
    }
    json captureArray = json::array();
    for (const auto& capture : captures) {
        captureArray.push_back(capture);
    }
    document["cameras"] = std::move(cameraArray);
    document["captures"] = std::move(captureArray);
    document["card"] = card;
    return document;
}

void Calibrator::WriteParameters(const std::string& path, const std::vector<Camera>& cameras,
                                 const std::vector<std::array<int, 3>>& captures, const Card& card) {
    // Goes by path and needs no run folder held, unlike WriteDocument.
    WriteJson(path, ParametersDocument(cameras, captures, card), 4);
}

void Calibrator::ReadParameters(const std::string& path, std::vector<Camera>& cameras,
                                std::vector<std::array<int, 3>>& captures, Card& card) {
    json document;
    ReadJson(path, document);
    Internal::ReadParametersDocument(document, cameras, captures, card);
}

} // namespace Kor::Sorn::Calibration
