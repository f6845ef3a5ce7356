#pragma once

#include <memory>
#include <vector>

#include "Kor/Sorn/Server/ProcessingServer.h"
#include "Kor/Sorn/Scan/Scan.h"
#include "Kor/Sorn/Settings/Scan.h"
#include "Support/SyntheticScanner/SyntheticScanner.h"

namespace Kor::Testing {

using StereoCapture = Sorn::ProcessingServer::StereoCapture;

// What the scanner sends of one capture of its scene, in the order it sends it: the colour
// textures of both cameras when asked for, then every pattern of the scan's sequence.
std::vector<std::unique_ptr<StereoCapture>> RenderCapture(const SyntheticScanner& scanner, const Sorn::Scan& scan,
                                                          int index, double angle, bool textures);

// A request for a scan at the Low size without a card; the texture as given.
Sorn::Settings::Scan LowScanSettings(bool texture);

} // namespace Kor::Testing
