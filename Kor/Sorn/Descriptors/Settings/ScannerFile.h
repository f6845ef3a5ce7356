#pragma once

#include <string>

#include "Kor/Sorn/Descriptors/Settings/Scanner.h"

namespace Kor::Sorn::Descriptors::Settings {

// The settings file: the sparse form of the scanner's settings ("null" when all are defaults).

// The settings the file holds; the defaults when there is no file. A file that cannot be read or
// converted is renamed to the same name with ".bad" appended (replacing an older one), so that the
// next save cannot overwrite what the user had, a warning names the error and the defaults are
// returned.
Scanner LoadScannerFile(const std::string& path);

// Writes the sparse form with an indent of 4, atomically; throws when it cannot.
void SaveScannerFile(const std::string& path, const Scanner& settings);

// The name an unreadable settings file is kept under.
std::string UnreadableScannerFilePath(const std::string& path);

} // namespace Kor::Sorn::Descriptors::Settings
