/*
 * Turns JSON documents into checked camera and turntable calibration results, and reads and writes
 * lists of calibration cards. The by-path and the workspace forms of a read end in the same
 * converter, so a rule added there holds for both. A camera or turntable file that is missing or
 * fails its checks ends in an exception, while a card read falls back to the default cards when
 * the held document reports nothing usable. Cards are checked one by one in both directions, on
 * reading and before saving.
 */
#include "Kor/Sorn/Calibration/CalibrationFiles.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/String.h"
#include "Kor/Sorn/Calibration/DefaultCards.h"
#include "Kor/Sorn/Calibration/Internal/ResultReading.h"
#include "Kor/Sorn/Workspace/HeldDocument.h"

namespace Kor::Sorn {
namespace {

[[noreturn]] void ThrowMissing(const std::string& path, const char* kind) {
    KOR_THROW(std::string("The ") + kind + " calibration file " + path + " does not exist.");
}

// Tests existence alone: a directory passes, and a symbolic link whose target is gone counts as
// missing, since status follows links.
void RequireExisting(const std::string& path, const char* kind) {
    if (!std::filesystem::exists(std::filesystem::status(path))) {
        ThrowMissing(path, kind);
    }
}

json CalibrationDocument(const std::string& path, const char* kind) {
    RequireExisting(path, kind);
    json document;
    ReadJson(path, document);
    return document;
}

// The document read through the folders held from the workspace root and converted. The JSON
// library's text goes on unchanged, as the by-path forms give it; the line logged beside it says
// which file it is about.
template <typename Result>
Result HeldCalibration(const Workspace& workspace, const std::string& path, const char* kind,
                       Result (*convert)(const json&)) {
    const HeldDocument file(workspace, path);
    try {
        json document;
        // The read itself tells that the file is missing, so no separate existence check comes
        // before it as in the by-path form.
        if (!file.Read(document)) {
            ThrowMissing(path, kind);
        }
        // Converted inside the try block, so that a missing key or a wrong type is logged just as
        // a JSON error from the read is.
        return convert(document);
    } catch (const json::exception& error) {
        LOG(ERROR) << "The " << kind << " calibration file " << Quoted(path)
                   << " cannot be used: " << EscapedControls(JsonErrorCause(error)) << ".";
        // A bare throw passes on the same exception object, so callers can still catch the JSON
        // library's specific type.
        throw;
    }
}

Calibration::CameraResult CameraResultOf(const json& document) {
    Calibration::CameraResult result;
    result.cameras = Calibration::Internal::ReadCameras(document);
    result.reprojectionErrors = Calibration::Internal::ReadReprojectionErrors(document);
    // Runs after both reads: a document with a JSON error and a wrong number of cameras reports
    // the JSON error.
    CheckCameras(result.cameras);
    return result;
}

Calibration::TurntableResult TurntableResultOf(const json& document) {
    const auto turntable = document.at("turntable").get<Kor::Pose>();
    const auto board = document.at("board").get<Kor::Pose>();
    const auto angles = Calibration::Internal::ReadAngles(document);
    const auto cameras = Calibration::Internal::ReadCameras(document);
    Calibration::TurntableResult result(turntable, board, angles, cameras,
                                        Calibration::Internal::ReadReprojectionErrors(document));
    CheckCameras(result.cameras);
    return result;
}

std::vector<Kor::Calibration::Card> ReadCards(const std::string& path, const json& document) {
    // Without this check a null would loop zero times and pass as an empty list, and an object
    // would have its values read as cards. An empty array is accepted and gives no cards.
    if (!document.is_array()) {
        JsonChecks::ThrowTypeError(document, "array");
    }
    std::vector<Kor::Calibration::Card> cards;
    for (const json& entry : document) {
        cards.push_back(entry.get<Kor::Calibration::Card>());
        // One invalid card refuses the whole list; the cards read before it are dropped with the
        // local vector.
        if (!cards.back().IsValid()) {
            KOR_THROW("The file " + path + " contains an invalid calibration card.");
        }
    }
    return cards;
}

json CardsDocument(const std::vector<Kor::Calibration::Card>& cards) {
    // Starts as an array rather than the default null, so that saving no cards writes [], which
    // ReadCards accepts; it would refuse null.
    json document = json::array();
    for (const auto& card : cards) {
        if (!card.IsValid()) {
            KOR_THROW("Cannot save the calibration cards.  One of the cards is invalid.");
        }
        document.push_back(card);
    }
    return document;
}

} // namespace

// Appends to the whole name, so cards.json becomes cards.json.bad in the same folder.
std::string UnusableCalibrationCardsPath(const std::string& path) {
    return path + ".bad";
}

void SaveCalibrationCards(const std::vector<Kor::Calibration::Card>& cards, const std::string& path) {
    // The document is complete before the write starts, so an invalid card throws while the file
    // at the path is still untouched.
    WriteJson(path, CardsDocument(cards), 4);
}

void SaveCalibrationCards(const std::vector<Kor::Calibration::Card>& cards, const HeldDocument& file) {
    file.Write(CardsDocument(cards), 4);
}

std::vector<Kor::Calibration::Card> ReadCalibrationCards(const HeldDocument& file) {
    std::vector<Kor::Calibration::Card> cards;
    // The list is assigned only once ReadCards has returned, so a failure halfway leaves no
    // partial list behind.
    if (!file.ReadUsable(UnusableCalibrationCardsPath(file.Name()), {"calibration cards", "used", "cards"},
                         [&](const json& document) { cards = ReadCards(file.Path(), document); })) {
        return Calibration::DefaultCards();
    }
    return cards;
}

std::vector<Kor::Calibration::Card> ReadCalibrationCards(const std::string& path) {
    return ReadCalibrationCards(HeldDocument(path));
}

std::vector<Kor::Calibration::Card> ReadCalibrationCards(const Workspace& workspace, const std::string& path) {
    return ReadCalibrationCards(HeldDocument(workspace, path));
}

// Exactly two cameras pass, each of them valid. The number in the second message counts from zero:
// the second camera is reported as Camera 1.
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
    return CameraResultOf(CalibrationDocument(path, "camera"));
}

Calibration::TurntableResult ReadTurntableCalibration(const std::string& path) {
    return TurntableResultOf(CalibrationDocument(path, "turntable"));
}

Calibration::CameraResult ReadCameraCalibration(const Workspace& workspace, const std::string& path) {
    // The result type is deduced from the converter, which works as long as its name is not
    // overloaded.
    return HeldCalibration(workspace, path, "camera", CameraResultOf);
}

Calibration::TurntableResult ReadTurntableCalibration(const Workspace& workspace, const std::string& path) {
    return HeldCalibration(workspace, path, "turntable", TurntableResultOf);
}

} // namespace Kor::Sorn
