#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Kor/Calibration/Camera.h"
#include "Kor/Calibration/Card.h"
#include "Kor/Calibration/Observation.h"
#include "Kor/Core/JsonLimits.h"
#include "Kor/Sorn/Calibration/TurntableResult.h"

namespace Kor::Sorn::Calibration {

// The record of one scanner's turntable calibration run: its initial cameras, captures and card
// (the run's Parameters.json) and its card corners (the run's Observations.bin).
struct Data {
    // The largest entries read from an archive: a damaged or hostile archive must not make the
    // reader allocate without bound.
    static constexpr std::uint64_t maximumParametersSize = maximumJsonFileSize;
    static constexpr std::uint64_t maximumObservationsSize = std::uint64_t{512} << 20;

    Data() = default;
    Data(const std::string& parametersPath, const std::string& observationsPath);
    // From a zip archive holding the two files (names compared by their end only).
    explicit Data(const std::string& archivePath);

    void Unzip(const std::string& archivePath);

    std::vector<Kor::Calibration::Camera> cameras;
    std::vector<Kor::Calibration::Observation> observations;
    std::vector<std::array<int, 3>> captures;
    Kor::Calibration::Card card;
};

// Calibrates one turntable seen by several scanners that captured the same card at the same
// turntable positions: all cameras and the turntable are solved together, with the first data
// set's card. Returns one result per data set, each with the common turntable and that scanner's
// own cameras. Throws when the RMSE is above the limit, not finite or over no corners.
std::vector<TurntableResult> CalibrateTurntable(const std::vector<Data>& data, int flags, double maximumRmse,
                                                const std::function<void(const std::string&)>& progress);

} // namespace Kor::Sorn::Calibration
