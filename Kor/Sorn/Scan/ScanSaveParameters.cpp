/*
 * Stores one parameters file in each capture's folder. Process calls this after Calibrate and
 * before it reads the pattern images, so the files hold the cameras as they stand then. One value
 * serves all captures, and only the turntable angle changes between them.
 */
#include "Kor/Sorn/Scan/Scan.h"

#include "Kor/Core/FileSystem.h"
#include "Kor/Core/JsonText.h"
#include "Kor/Sorn/Scan/ScanFolders.h"
#include "Kor/Sorn/Scan/ScanSchedule.h"

namespace Kor::Sorn {

void Scan::SaveParameters() const {
    Parameters parameters;
    parameters.cameras = _cameras;
    parameters.settings = _settings;
    if (_settings.turntable) {
        parameters.turntable = Parameters::Turntable{{_turntable.rotation[0], _turntable.rotation[1],
                                                      _turntable.rotation[2]},
                                                     {_turntable.translation[0], _turntable.translation[1],
                                                      _turntable.translation[2]},
                                                     0.0};
    }
    for (int capture = 0; capture < _captureCount; ++capture) {
        if (parameters.turntable) {
            // This throws for a capture without a recorded angle, before its file is opened.
            parameters.turntable->angle = RecordedTurntableAngle(_angles, capture);
        }
        // In the capture's folder held since the set-up, never through a link.
        const std::string path = CaptureParametersFilename(capture);
        // The folder is already held, so only the name after the last slash is passed.
        FileSystem::AtomicFile file(_folders->Capture(CaptureName(capture)), path.substr(path.rfind('/') + 1));
        file.Write(JsonText(path, parameters, 4));
        file.Commit();
    }
}

} // namespace Kor::Sorn
