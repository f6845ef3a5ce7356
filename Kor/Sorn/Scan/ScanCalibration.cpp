/*
 * Refines the scan's cameras from calibration cards seen in its own textures. Card corners from
 * every readable texture become observations, which are solved on copies of the cameras; the
 * scan's cameras are replaced only once the result has passed its checks. The poses returned are
 * keyed by card index, and CaptureParameters uses them to cut the cards out of the captures.
 */
#include <algorithm>
#include <cmath>
#include <sstream>

#include <glog/logging.h>
#include <opencv2/imgcodecs.hpp>

#include "Kor/Calibration/CalibrateCameras.h"
#include "Kor/Calibration/Reprojection.h"
#include "Kor/Core/Exception.h"
#include "Kor/Sorn/Scan/Scan.h"
#include "Kor/Sorn/Scan/ScanFolders.h"

namespace Kor::Sorn {
namespace {

using Kor::Calibration::Observation;

// Only the focal length and the principal point move: the lens model and the rig stay as the
// workspace calibration has them.
constexpr int inScanFlags = Calibration::FIX_ASPECT_RATIO | Calibration::FIX_TANGENTIAL_DISTORTION |
                            Calibration::FIX_K1 | Calibration::FIX_K2 | Calibration::FIX_K3 | Calibration::FIX_K4 |
                            Calibration::FIX_K5 | Calibration::FIX_K6 | Calibration::FIX_EXTRINSICS |
                            Calibration::USE_INTRINSIC_GUESS;
// Stops the build when the combined value of the flags changes, so a flag added or dropped above
// needs this number changed with it.
static_assert(inScanFlags == 6138, "The in-scan calibration refines focal length and principal point only.");

// Serves twice: as the least number of corners for a card to count in one image, and as an
// argument of the solver.
constexpr int minimumCorners = 8;
constexpr double maximumRmse = 3.0;  // pixels

} // namespace

std::map<int, Kor::Pose> Scan::Calibrate() {
    // These cases return before any texture is read and leave the cameras as they were.
    if (_cards.empty() || _settings.turntable || !_calibrationCard) {
        return {};
    }
    std::vector<Calibration::Camera> cameras;
    for (const Kor::Camera& camera : _cameras) {
        cameras.emplace_back(camera, inScanFlags);
    }

    std::vector<Observation> observations;
    for (int camera = 0; camera < static_cast<int>(_cameras.size()); ++camera) {
        const int focus = _cameras[static_cast<std::size_t>(camera)].focus;
        for (int capture = 0; capture < CaptureCount(); ++capture) {
            // Textures that never arrived show no card.
            const auto& textures = _folders->Textures(CaptureName(capture));
            const cv::Mat image =
                textures ? ReadImage(*textures, CaptureTextureFilename(camera, capture), cv::IMREAD_GRAYSCALE)
                         : cv::Mat();
            if (image.empty()) {
                continue;
            }
            for (int index = 0; index < static_cast<int>(_cards.size()); ++index) {
                const Calibration::Card& card = _cards[static_cast<std::size_t>(index)];
                const std::vector<Calibration::CardCorner> corners = card.DetectCorners(image, nullptr);
                // Applies per card and image: 7 corners are dropped, 8 are kept, and the same card
                // may still count in another texture.
                if (static_cast<int>(corners.size()) < minimumCorners) {
                    continue;
                }
                LOG(INFO) << "Detected " << corners.size() << " corners from [" << card.Size().width << " x "
                          << card.Size().height << "] card on camera " << camera;
                for (const Calibration::CardCorner& corner : corners) {
                    // The index into _cards identifies the object, which is what later lets a
                    // solved object be matched to its card.
                    observations.emplace_back(camera, focus, index, corner.imagePoint, corner.objectPoint);
                }
            }
        }
    }
    if (observations.empty()) {
        LOG(INFO) << "Calibration card not detected.";
        return {};
    }

    std::vector<Calibration::Object> objects;
    Calibration::CalibrateCameras(cameras, objects, observations, [](const std::string&) {}, 1, minimumCorners);
    const Calibration::ReprojectionErrors errors(cameras, objects, observations);
    std::ostringstream report;
    Calibration::PrintResults(report, cameras, errors);
    LOG(INFO) << report.str();

    // A statistic over no corner, or one that is not a number, says nothing about the cameras:
    // such a calibration must not replace the workspace's.
    const auto& all = errors.allCameras;
    const bool camerasValid = std::all_of(cameras.begin(), cameras.end(),
                                          [](const Calibration::Camera& camera) { return camera.IsValid(); });
    // The limit itself passes: an error of exactly 3.0 is accepted. The finite test is needed
    // because a comparison with NaN is false, so NaN would slip past the limit. Throwing here
    // leaves _cameras unchanged.
    if (all.count <= 0 || !std::isfinite(all.rmse) || all.rmse > maximumRmse || !camerasValid) {
        KOR_THROW("In-scan calibration failed. The reprojection error is too high.");
    }

    // The copies were added in the order of _cameras, so the same position is the same camera;
    // each is read back at its own focus value.
    for (std::size_t i = 0; i < _cameras.size(); ++i) {
        _cameras[i] = cameras[i].GetCamera(_cameras[i].focus);
    }
    std::map<int, Kor::Pose> poses;
    for (std::size_t index = 0; index < objects.size(); ++index) {
        // Cards that were not found get no entry, so the keys can have gaps: with cards 0 and 2
        // found, the map holds 0 and 2 but not 1.
        if (objects[index].found) {
            poses[static_cast<int>(index)] = Kor::Pose{objects[index].rotation, objects[index].translation};
        }
    }
    return poses;
}

} // namespace Kor::Sorn
