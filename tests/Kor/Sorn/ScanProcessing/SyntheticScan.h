#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Kor/Sorn/ProcessingServer.h"
#include "Kor/Sorn/Scan.h"
#include "Kor/Sorn/Settings/Scan.h"
#include "Kor/Sorn/Workspace.h"
#include "Support/SyntheticScanner/SyntheticScanner.h"
#include "Support/TemporaryDirectory.h"

namespace Kor::Testing {

using StereoCapture = Sorn::ProcessingServer::StereoCapture;

constexpr int scanFocus = 500;

// What the scanner sends of one capture of its scene, in the order it sends it: the colour
// textures of both cameras when asked for, then every pattern of the scan's sequence.
std::vector<std::unique_ptr<StereoCapture>> RenderCapture(const SyntheticScanner& scanner, const Sorn::Scan& scan,
                                                          int index, double angle, bool textures);

// Hands one rendered capture to the scan as the processing server does: the textures when the
// scan needs them, and every pattern image.
void AddCapture(Sorn::Scan& scan, const SyntheticScanner& scanner, int index, double angle);

// A workspace with the calibration files of a synthetic rig, and scans of its first project.
class SyntheticScanWorkspace {
public:
    explicit SyntheticScanWorkspace(const Rig& rig);

    std::unique_ptr<Sorn::Scan> NewScan(const Sorn::Settings::Scan& settings) const;

    const Sorn::Workspace& Get() const { return workspace; }
    std::string ScansDirectory() const { return workspace.ScansDirectory(1); }

    TemporaryDirectory root;
    Sorn::Workspace workspace;
};

// The regular files below the directory; none when it does not exist.
std::size_t FileCount(const std::string& directory);

// A request for a scan at the Low size without a card; the texture as given.
Sorn::Settings::Scan LowScanSettings(bool texture);

} // namespace Kor::Testing
