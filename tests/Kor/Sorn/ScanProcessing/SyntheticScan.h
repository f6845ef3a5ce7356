#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Kor/Sorn/Server/ProcessingServer.h"
#include "Kor/Sorn/Scan/Scan.h"
#include "Kor/Sorn/Settings/Scan.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/SyntheticScanner/RenderedCaptures.h"
#include "Support/SyntheticScanner/SyntheticScanner.h"
#include "Support/TemporaryDirectory.h"

namespace Kor::Testing {

constexpr int scanFocus = 500;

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


} // namespace Kor::Testing
