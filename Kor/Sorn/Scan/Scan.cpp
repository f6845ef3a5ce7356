/*
 * Sets up a scan before an image is taken: it settles the capture settings, loads the calibration,
 * plans the number of captures and reserves a numbered folder for each. The constructor does this
 * in a fixed order, with checks and reading first and changes to the folders last. Calibration
 * below the workspace root is read through a Workspace, other calibration by its path. The
 * frequency helpers give sorted lists whose last entry is the highest, which the limit check and
 * the blend defaults rely on.
 */
#include "Kor/Sorn/Scan/Scan.h"

#include <algorithm>
#include <limits>
#include <set>

#include "Kor/Core/Exception.h"
#include "Kor/Core/ParallelBands.h"
#include "Kor/Sorn/Calibration/CalibrationFiles.h"
#include "Kor/Sorn/Descriptors/Settings/Advanced.h"
#include "Kor/Sorn/Scan/ImageWriter.h"
#include "Kor/Sorn/Scan/ScanFolders.h"
#include "Kor/Sorn/Scan/ScanSchedule.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Kor/StructuredLight/Capture.h"
#include "Kor/StructuredLight/Pattern.h"

namespace Kor::Sorn {
namespace {

constexpr float minimumPhaseIntensity = 0.0f;
constexpr float maximumPhaseIntensity = 0.996f;
constexpr float minimumPhaseRange = 0.01f;
constexpr int maximumBlendCount = 32;

// A frequency index the projector cannot draw would only fail once every image has been stored.
std::vector<int> CheckedFrequencies(const std::vector<int>& frequencies, const char* orientation) {
    std::vector<int> ordered = OrderFrequencies(frequencies);
    // The last entry is the highest, and there is always one, since OrderFrequencies puts 0 into
    // each list.
    if (ordered.back() > StructuredLight::Pattern::maximumFrequency) {
        KOR_THROW(std::string("Cannot set up the scan.  The ") + orientation + " frequency index " +
                  std::to_string(ordered.back()) + " is above the highest pattern frequency index " +
                  std::to_string(StructuredLight::Pattern::maximumFrequency) + ".");
    }
    return ordered;
}

std::vector<Kor::Camera> CamerasAtFocus(const std::vector<Kor::Calibration::Camera>& cameras,
                                        const std::array<int, 2>& focus) {
    // The first focus value belongs to the first camera and the second to the second; a
    // calibration with fewer than two cameras throws at the at call.
    return {cameras.at(0).InterpolateCamera(focus[0]), cameras.at(1).InterpolateCamera(focus[1])};
}

// Whether the file lies below the workspace root: it is then read through the folders held from
// the root, and a layout of no workspace by the path. So a link swapped in for a folder of the
// calibration neither brings another scanner's cameras, or a file of the user's, into the scan, nor
// leads the keeping aside of unusable cards into a folder of the user's.
bool BelowRoot(const std::string& root, const std::string& path) {
    // Comparing the slash as well keeps a sibling out: with the root "/work", "/work2/cards" is
    // not below it.
    return !root.empty() && path.compare(0, root.size() + 1, root + "/") == 0;
}

Calibration::TurntableResult ReadTurntable(const std::string& root, const std::string& path) {
    return BelowRoot(root, path) ? ReadTurntableCalibration(Workspace(root), path) : ReadTurntableCalibration(path);
}

Calibration::CameraResult ReadCameras(const std::string& root, const std::string& path) {
    return BelowRoot(root, path) ? ReadCameraCalibration(Workspace(root), path) : ReadCameraCalibration(path);
}

std::vector<Kor::Calibration::Card> ReadCards(const std::string& root, const std::string& path) {
    return BelowRoot(root, path) ? ReadCalibrationCards(Workspace(root), path) : ReadCalibrationCards(path);
}

} // namespace

Scan::Scan(int focus0, int focus1, const std::string& outputDirectory, const std::string& temporaryDirectory,
           const std::string& cardsFilename, const std::string& cameraCalibrationFilename,
           const std::string& turntableCalibrationFilename, const Kor::Sorn::Settings::Scan& settings)
    : _outputDirectory(outputDirectory), _temporaryDirectory(temporaryDirectory),
      _settings(settings), _focus{focus0, focus1},
      _horizontalFrequencies(Descriptors::Settings::Advanced::Capture::HorizontalFrequencies::default_.begin(),
                             Descriptors::Settings::Advanced::Capture::HorizontalFrequencies::default_.end()),
      _verticalFrequencies(Descriptors::Settings::Advanced::Capture::VerticalFrequencies::default_.begin(),
                           Descriptors::Settings::Advanced::Capture::VerticalFrequencies::default_.end()),
      _writer(std::make_unique<ImageWriter>(BandCount())) {
    // Each decoder is an object of its own, built with the same limits.
    for (auto& decoder : _decoders) {
        decoder = std::make_unique<StructuredLight::Capture>(minimumPhaseIntensity, maximumPhaseIntensity,
                                                             minimumPhaseRange, false);
    }
    KOR_ASSERT(!_outputDirectory.empty());
    KOR_ASSERT(!_temporaryDirectory.empty());

    if (const auto& capture = _settings.capture) {
        _quality = capture->quality.value_or(static_cast<Kor::Sorn::Settings::Quality>(_quality));
        _texture = capture->texture.value_or(_texture);
        _calibrationCard = capture->calibrationCard.value_or(_calibrationCard);
        // An empty list means no choice was made, so the default frequencies stay.
        if (!capture->horizontalFrequencies.empty()) {
            _horizontalFrequencies = CheckedFrequencies(capture->horizontalFrequencies, "horizontal");
        }
        if (!capture->verticalFrequencies.empty()) {
            _verticalFrequencies = CheckedFrequencies(capture->verticalFrequencies, "vertical");
        }
        if (capture->blendCount) {
            // Out-of-range counts are moved to the nearest limit, not refused: 0 becomes 1 and 100
            // becomes 32.
            _blendCount = std::clamp(*capture->blendCount, 1, maximumBlendCount);
        }
        // Must follow the frequency lists, whose highest entry is the default: a request for 3 and
        // 1 becomes 0, 1, 3, and blending then uses 3 unless told otherwise.
        _horizontalBlendFrequency = capture->horizontalBlendFrequency.value_or(_horizontalFrequencies.back());
        _verticalBlendFrequency = capture->verticalBlendFrequency.value_or(_verticalFrequencies.back());
    }

    // Touches no folder yet: its root tells where the calibration is read from.
    _folders = std::make_unique<ScanFolders>(_outputDirectory, _temporaryDirectory);
    if (const auto& turntable = _settings.turntable) {
        const Calibration::TurntableResult calibration = ReadTurntable(_folders->Root(), turntableCalibrationFilename);
        // The turntable calibration brings its own cameras, so the camera calibration file is not
        // read in this branch.
        _cameras = CamerasAtFocus(calibration.cameras, _focus);
        _turntable = Turntable{calibration.turntable.rotation, calibration.turntable.translation};
        const TurntableSchedule schedule =
            PlanTurntable(turntable->sweep, turntable->scans, turntable->offsetAngle.value_or(0.0));
        // The schedule decides how many folders and scan numbers are reserved below.
        _captureCount = schedule.captureCount;
        _startAngle = schedule.startAngle;
        _stepAngle = schedule.stepAngle;
    } else {
        _cameras = CamerasAtFocus(ReadCameras(_folders->Root(), cameraCalibrationFilename).cameras, _focus);
    }
    if (_calibrationCard) {
        // Cards are read only when the calibration card is in use, so otherwise their file is not
        // needed.
        _cards = ReadCards(_folders->Root(), cardsFilename);
    }
    // The first change on disk by this constructor's own steps comes after the settings and
    // calibration are accepted, so a failure there leaves the earlier temporary files in place.
    _folders->EmptyTemporary();
    const std::int32_t highest = _folders->HighestScan(Workspace::ScanPrefix());
    // Subtracting on the right avoids the overflow that adding to the highest number could cause.
    // For 3 captures the limit is 2147483644: from there the last scan gets 2147483647, and one
    // higher is refused.
    if (highest > std::numeric_limits<std::int32_t>::max() - _captureCount) {
        KOR_THROW("Cannot set up the scan.  There is no scan number left after Scan-" + std::to_string(highest) + ".");
    }
    _descriptors.resize(static_cast<std::size_t>(_captureCount));
    for (int capture = 0; capture < _captureCount; ++capture) {
        // Numbers continue after the highest scan found: after 7, three captures get 8, 9 and 10.
        // Gaps below it are not filled.
        _descriptors[static_cast<std::size_t>(capture)].index = highest + 1 + capture;
        _folders->MakeCapture(CaptureName(capture), TexturesRequired());
    }
}

// Defined here, where the types behind the unique pointers are complete, as deleting them
// requires.
Scan::~Scan() = default;

// The set sorts and drops duplicates, 0 is always included and negative values are left out: 5, 2,
// 5, -1 gives 0, 2, 5, and an empty list gives just 0.
std::vector<int> OrderFrequencies(const std::vector<int>& frequencies) {
    std::set<int> ordered{0};
    for (const int frequency : frequencies) {
        if (frequency > 0) {
            ordered.insert(frequency);
        }
    }
    return {ordered.begin(), ordered.end()};
}

} // namespace Kor::Sorn
