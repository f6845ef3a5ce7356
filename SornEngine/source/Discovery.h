#pragma once

#include <vector>

#include "Kor/Sorn/Descriptors/ScannerList.h"

namespace Kor::Sorn {

// Asks the local network by multicast DNS for scanners, listens for answers for the given time
// and returns one record per scanner found. Blocks for the whole time; network trouble gives an
// empty or shorter list, never an exception.
std::vector<Descriptors::ScannerList::Scanner> DiscoverScanners(int timeoutMilliseconds);

} // namespace Kor::Sorn
