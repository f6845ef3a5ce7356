#pragma once

#include <array>
#include <optional>
#include <vector>

#include "Kor/Core/Camera.h"
#include "Kor/Core/Json.h"
#include "Kor/Sorn/Settings/Scan.h"

namespace Kor::Sorn {

// How one capture of a scan was taken, stored beside its mesh as the scan parameters file: the
// cameras as the scan used them, the scan request's settings and, for a turntable scan, the
// turntable pose with the angle of this capture. The merge reads the cameras back to texture
// merged meshes. A scan refers to this type as Scan::Parameters.
struct ScanParameters {
    // The turntable frame (rotation vector and centre) and the table's angle in degrees when
    // the capture was taken; Turntable::ObjectToWorld(angle) of that frame places the capture.
    struct Turntable {
        std::array<double, 3> rotation{0, 0, 0};
        std::array<double, 3> translation{0, 0, 0};
        double angle = 0;
    };

    std::vector<Camera> cameras;
    std::optional<Settings::Scan> settings;
    std::optional<Turntable> turntable;
};

bool operator==(const ScanParameters::Turntable& a, const ScanParameters::Turntable& b);

// Writes only the members that are set, so a value with none stays null.
void to_json(json& target, const ScanParameters& parameters);
// Replaces the target: keys that are absent leave their member empty, and a document that is not
// an object reads as an empty value. A key of the wrong type, a turntable lacking a key or holding
// an array of fewer than 3 numbers, or a non-finite number fails with the JSON library's error,
// and the target is then left empty rather than half read.
void from_json(const json& source, ScanParameters& parameters);
void to_json(json& target, const ScanParameters::Turntable& turntable);
void from_json(const json& source, ScanParameters::Turntable& turntable);

} // namespace Kor::Sorn
