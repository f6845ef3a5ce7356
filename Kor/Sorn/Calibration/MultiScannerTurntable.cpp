/*
 * Loads the recorded runs of several scanners and solves one turntable from all of them. A Data
 * set comes from two files or from a zip archive. CalibrateTurntable joins the sets into one list
 * of cameras by shifting the camera indexes, solves them together, checks the RMSE and then cuts
 * the refined cameras apart again, one result per set. The offsets noted while joining are what
 * makes the cutting possible, so the order of sets and cameras must not change in between.
 */
#include "Kor/Sorn/Calibration/MultiScannerTurntable.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>

#include <glog/logging.h>

#include "Kor/Calibration/CalibrateTurntable.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/Json.h"
#include "Kor/Core/Unzip.h"
#include "Kor/Sorn/Calibration/InitializeCameras.h"
#include "Kor/Sorn/Calibration/Internal/Parameters.h"

namespace Kor::Sorn::Calibration {
namespace {

using Kor::Calibration::Observation;

// The length test must come first: the unsigned subtraction would wrap around for a name shorter
// than the suffix.
bool EndsWith(const std::string& name, const std::string& suffix) {
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Takes the bytes as an array of Observation in its memory layout, so changing that struct changes
// the file format read here. A size that is not a whole number of records is refused.
std::vector<Observation> ObservationsFromBytes(const std::vector<std::uint8_t>& bytes) {
    const std::size_t fileSize = bytes.size();
    const std::size_t vectorSize = fileSize / sizeof(Observation);
    if (vectorSize * sizeof(Observation) != fileSize) {
        KOR_THROW("Assertion failed: (vectorSize * sizeof(T)) == fileSize");
    }
    std::vector<Observation> observations(vectorSize);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (fileSize > 0) {
        std::memcpy(static_cast<void*>(observations.data()), bytes.data(), fileSize);
    }
    for (Observation& observation : observations) {
        observation.padding = 0;
    }
    return observations;
}

std::string Fixed(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%f", value);
    return text;
}

// Compares camera and pose index position by position, so the same captures in another order count
// as different. The focus is left out: {0, 700, 3} matches {0, 800, 3}.
bool SameCaptures(const std::vector<std::array<int, 3>>& a, const std::vector<std::array<int, 3>>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i][0] != b[i][0] || a[i][2] != b[i][2]) {
            return false;
        }
    }
    return true;
}

} // namespace

Data::Data(const std::string& parametersPath, const std::string& observationsPath) {
    json document;
    ReadJson(parametersPath, document);
    Internal::ReadParametersDocument(document, cameras, captures, card);
    Kor::Calibration::ReadObservations(observationsPath, observations);
}

Data::Data(const std::string& archivePath) {
    Unzip(archivePath);
}

void Data::Unzip(const std::string& archivePath) {
    Kor::Unzip archive(archivePath);
    const auto entries = archive.ListFiles();
    // Entries with other names are skipped. If several match, the last one wins, and if none does,
    // the fields it would fill keep their old values.
    for (std::uint64_t position = 0; position < entries.size(); ++position) {
        const std::string& name = entries[position].name;
        if (EndsWith(name, "Parameters.json")) {
            std::vector<std::uint8_t> bytes;
            archive.OpenFile(position).Extract(bytes, maximumParametersSize);
            const json document = json::parse(bytes.begin(), bytes.end());
            Internal::ReadParametersDocument(document, cameras, captures, card);
        } else if (EndsWith(name, "Observations.bin")) {
            std::vector<std::uint8_t> bytes;
            archive.OpenFile(position).Extract(bytes, maximumObservationsSize);
            observations = ObservationsFromBytes(bytes);
        }
    }
}

std::vector<TurntableResult> CalibrateTurntable(const std::vector<Data>& data, int flags, double maximumRmse,
                                                const std::function<void(const std::string&)>& progress) {
    if (data.empty()) {
        KOR_THROW("At least one calibration data set is required.");
    }
    // The angles are solved once for all sets, so a pose index must mean the same turntable
    // position in each of them.
    for (const Data& set : data) {
        if (!SameCaptures(set.captures, data.front().captures)) {
            KOR_THROW("Calibration data sets must have the same captures.");
        }
    }
    const Kor::Calibration::Card& card = data.front().card;

    std::vector<Kor::Calibration::Camera> cameras;
    std::vector<std::array<int, 3>> captures;
    std::vector<Observation> observations;
    std::vector<std::size_t> offsets;
    for (const Data& set : data) {
        // Camera indexes start at 0 in every set. With 2 cameras in the first set and 3 in the
        // second, the second set's offset is 2, so its camera 1 becomes camera 3 in both captures
        // and observations.
        const int offset = static_cast<int>(cameras.size());
        offsets.push_back(cameras.size());
        for (auto capture : set.captures) {
            capture[0] += offset;
            captures.push_back(capture);
        }
        for (Observation observation : set.observations) {
            observation.camera += offset;
            observations.push_back(observation);
        }
        cameras.insert(cameras.end(), set.cameras.begin(), set.cameras.end());
    }
    cameras = InitializeCameras(cameras, captures, flags);

    // The card's outer edges, measured from the origin of its squares. With a width of 10, squares
    // of 20 and side margins of 5, left is -5 and right is 10 * 20 + 5 = 205.
    const double square = card.SquareLength();
    const double left = -static_cast<double>(card.LeftMargin());
    const double right = card.Size().width * square + static_cast<double>(card.RightMargin());
    const double top = -static_cast<double>(card.TopMargin());
    const double bottom = card.Size().height * square + static_cast<double>(card.BottomMargin());
    Kor::Pose turntablePose;
    Kor::Pose boardPose;
    std::vector<Kor::Calibration::TurntableAngle> angles;
    Kor::Calibration::CalibrateTurntable(turntablePose, boardPose, angles, cameras, observations, false, left, right,
                                         top, bottom, progress);
    const Kor::Calibration::ReprojectionErrors errors(turntablePose, boardPose, angles, cameras, observations);
    std::ostringstream report;
    Kor::Calibration::PrintResults(report, turntablePose, boardPose, angles, cameras, errors);
    LOG(INFO) << report.str();

    // A statistic that is not finite, or taken over no corners, must not pass for a good one.
    const auto& all = errors.allCameras;
    // The finiteness test is needed because a NaN compares false with every limit and would get
    // past the last condition.
    if (all.count <= 0 || !std::isfinite(all.rmse) || all.rmse > maximumRmse) {
        KOR_THROW("Calibration is rejected due to large RMSE.  RMSE must be less than " + Fixed(maximumRmse) +
                  ", got " + Fixed(all.rmse) + ".");
    }

    std::vector<TurntableResult> results;
    // Each set takes back its own slice: offsets 0 and 2 with 2 and 3 cameras give cameras 0 to 1
    // and 2 to 4. The per-camera errors follow the same slice, while allCameras stays the figure
    // of the joint solution.
    for (std::size_t i = 0; i < data.size(); ++i) {
        Kor::Calibration::ReprojectionErrors own;
        own.allCameras = errors.allCameras;
        std::vector<Kor::Calibration::Camera> ownCameras;
        for (std::size_t c = offsets[i]; c < offsets[i] + data[i].cameras.size(); ++c) {
            ownCameras.push_back(cameras.at(c));
            own.perCamera.push_back(errors.perCamera.at(c));
        }
        results.emplace_back(turntablePose, boardPose, angles, ownCameras, own);
    }
    return results;
}

} // namespace Kor::Sorn::Calibration
