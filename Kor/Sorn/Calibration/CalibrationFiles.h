#pragma once

#include <string>
#include <vector>

#include "Kor/Calibration/Camera.h"
#include "Kor/Calibration/Card.h"
#include "Kor/Sorn/Calibration/CameraResult.h"
#include "Kor/Sorn/Calibration/TurntableResult.h"
#include "Kor/Sorn/Workspace/HeldDocument.h"
#include "Kor/Sorn/Workspace/Workspace.h"

namespace Kor::Sorn {

// Stores the user's calibration cards (an array, indent 4, atomically); refuses the whole list,
// writing nothing, when one card is not valid.
void SaveCalibrationCards(const std::vector<Kor::Calibration::Card>& cards, const std::string& path);
// The stored cards, or the default cards when the file is missing or cannot be used. A file that
// cannot be used is kept beside it with ".bad" appended (replacing an older one), so the next
// save cannot overwrite what the user had, and a warning names the error. The file is read and
// kept aside in its folder opened once (links on the way followed as the caller names it); a link
// in the file's own place is not followed.
std::vector<Kor::Calibration::Card> ReadCalibrationCards(const std::string& path);
// The same for the document held (the workspace's cards file, its Calibration folder reached from
// the root): read, kept aside and written in that one folder, never through a symbolic link (see
// HeldDocument). Saving refuses a link on the way or in the file's place with "Cannot use <path>:
// <link> is a symbolic link, which is never followed.", writing nothing behind it, and a missing
// folder with "Cannot create a file in <folder>: <cause>."; reading leaves a link, with a warning,
// and gives the default cards, as for a missing file.
void SaveCalibrationCards(const std::vector<Kor::Calibration::Card>& cards, const HeldDocument& file);
std::vector<Kor::Calibration::Card> ReadCalibrationCards(const HeldDocument& file);
// The same for the file at the path below the workspace root, its folder reached from the root
// through folders alone; a link on the way is left, with a warning, and gives the default cards.
std::vector<Kor::Calibration::Card> ReadCalibrationCards(const Workspace& workspace, const std::string& path);
// The name an unusable cards file is kept under.
std::string UnusableCalibrationCardsPath(const std::string& path);

// A calibration describes the scanner's two cameras, both valid; anything else throws.
void CheckCameras(const std::vector<Kor::Calibration::Camera>& cameras);

// The accepted camera calibration of the workspace. A missing file, a document that lacks or
// mistypes an item, or cameras that fail CheckCameras throw; nothing is returned in part.
Calibration::CameraResult ReadCameraCalibration(const std::string& path);
// The accepted turntable calibration, read and checked in the same way.
Calibration::TurntableResult ReadTurntableCalibration(const std::string& path);
// The same for the file at the path below the workspace root, its folder reached from the root
// through folders alone and the file opened there, never through a symbolic link: a link on the
// way or in the file's place throws "Cannot use <path>: <link> is a symbolic link, which is never
// followed." before anything behind it is read. What fails to read or convert as JSON throws the
// JSON library's error as the by-path forms do, and an error line names the file with it.
Calibration::CameraResult ReadCameraCalibration(const Workspace& workspace, const std::string& path);
Calibration::TurntableResult ReadTurntableCalibration(const Workspace& workspace, const std::string& path);

} // namespace Kor::Sorn
