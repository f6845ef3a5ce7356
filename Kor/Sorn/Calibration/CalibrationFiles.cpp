#include "Kor/Sorn/Calibration/CalibrationFiles.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/Calibration/DefaultCards.h"
#include "Kor/Sorn/Calibration/Internal/ResultReading.h"

namespace Kor::Sorn {
namespace {

void RequireExisting(const std::string& path, const char* kind) {
    if (!std::filesystem::exists(std::filesystem::status(path))) {
        KOR_THROW(std::string("The ") + kind + " calibration file " + path + " does not exist.");
    }
}

std::vector<Kor::Calibration::Card> ReadCards(const std::string& path) {
    json document;
    ReadJson(path, document);
    if (!document.is_array()) {
        JsonChecks::ThrowTypeError(document, "array");
    }
    std::vector<Kor::Calibration::Card> cards;
    for (const json& entry : document) {
        cards.push_back(entry.get<Kor::Calibration::Card>());
        if (!cards.back().IsValid()) {
            KOR_THROW("The file " + path + " contains an invalid calibration card.");
        }
    }
    return cards;
}

} // namespace

std::string UnusableCalibrationCardsPath(const std::string& path) {
    return path + ".bad";
}

void SaveCalibrationCards(const std::vector<Kor::Calibration::Card>& cards, const std::string& path) {
    json document = json::array();
    for (const auto& card : cards) {
        if (!card.IsValid()) {
            KOR_THROW("Cannot save the calibration cards.  One of the cards is invalid.");
        }
        document.push_back(card);
    }
    WriteJson(path, document, 4);
}

std::vector<Kor::Calibration::Card> ReadCalibrationCards(const std::string& path) {
    std::error_code error;
    if (!std::filesystem::exists(path, error)) {
        return Calibration::DefaultCards();
    }
    try {
        return ReadCards(path);
    } catch (const std::exception& failure) {
        const std::string kept = UnusableCalibrationCardsPath(path);
        std::filesystem::rename(path, kept, error);
        if (error) {
            LOG(ERROR) << "The calibration cards in " << EscapedControls(path) << " cannot be used ("
                       << EscapedControls(failure.what()) << ") and cannot be kept as " << EscapedControls(kept) << " ("
                       << error.message() << "); the default cards are used.";
        } else {
            LOG(WARNING) << "The calibration cards in " << EscapedControls(path) << " cannot be used ("
                         << EscapedControls(failure.what()) << "); the file is kept as " << EscapedControls(kept)
                         << " and the default cards are used.";
        }
        return Calibration::DefaultCards();
    }
}

void CheckCameras(const std::vector<Kor::Calibration::Camera>& cameras) {
    if (cameras.size() != 2) {
        KOR_THROW("Expected 2 cameras, got " + std::to_string(cameras.size()) + ".");
    }
    for (std::size_t i = 0; i < cameras.size(); ++i) {
        if (!cameras[i].IsValid()) {
            KOR_THROW("Camera " + std::to_string(i) + " is not valid.");
        }
    }
}

Calibration::CameraResult ReadCameraCalibration(const std::string& path) {
    RequireExisting(path, "camera");
    json document;
    ReadJson(path, document);
    Calibration::CameraResult result;
    result.cameras = Calibration::Internal::ReadCameras(document);
    result.reprojectionErrors = Calibration::Internal::ReadReprojectionErrors(document);
    CheckCameras(result.cameras);
    return result;
}

Calibration::TurntableResult ReadTurntableCalibration(const std::string& path) {
    RequireExisting(path, "turntable");
    json document;
    ReadJson(path, document);
    const auto turntable = document.at("turntable").get<Kor::Pose>();
    const auto board = document.at("board").get<Kor::Pose>();
    const auto angles = Calibration::Internal::ReadAngles(document);
    const auto cameras = Calibration::Internal::ReadCameras(document);
    Calibration::TurntableResult result(turntable, board, angles, cameras,
                                        Calibration::Internal::ReadReprojectionErrors(document));
    CheckCameras(result.cameras);
    return result;
}

} // namespace Kor::Sorn
