#pragma once

#include <nlohmann/json.hpp>

#include "Support/Patience.h"

namespace Kor::Testing {

// The engine listening on the port links to the scanner of its command line beside serving.
// Waits, on the events the engine sends its user interfaces, until that link is up and returns
// the engine's scanner status; throws when the engine tells that a link it set up failed, or
// nothing came within the time-out (a scanner it cannot reach at all it reports on standard error
// alone, which the wait does not read).
nlohmann::json WaitForScannerLink(int port, int timeoutMilliseconds = patientMilliseconds);

} // namespace Kor::Testing
