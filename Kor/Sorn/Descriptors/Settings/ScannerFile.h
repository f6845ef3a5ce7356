#pragma once

#include <string>

#include "Kor/Sorn/Descriptors/Settings/Scanner.h"

namespace Kor::Sorn::Descriptors::Settings {

// The settings file: the sparse form of the scanner's settings ("null" when all are defaults).

// The settings the file holds; the defaults when there is no file. A file that cannot be read or
// converted (ReadScannerDocument) is renamed to the same name with ".bad" appended, or to the
// first free "<name>.bad-<n>" when that is taken, never over a copy kept before, so that the next
// save cannot overwrite what the user had; a warning names the error and where the file is kept,
// and the defaults are returned. A file that cannot be renamed is named in an error, and no save
// replaces it before it is kept aside (see AtomicFile::Commit).
Scanner LoadScannerFile(const std::string& path);

// The settings that a settings file's document holds. The reader passes over what is not an object
// where the settings or a section of them belong, and the next save would write the defaults over
// the user's file: such a document (an array, a string, a section that is a number, ...) throws a
// sentence that names it, as a value of the wrong type does. Null, the form of the defaults, and a
// section that is null read as the defaults.
Scanner ReadScannerDocument(const json& document);

// Writes the sparse form with an indent of 4, atomically; throws when it cannot.
void SaveScannerFile(const std::string& path, const Scanner& settings);

// The name an unreadable settings file is kept under when no earlier one is kept there.
std::string UnreadableScannerFilePath(const std::string& path);

} // namespace Kor::Sorn::Descriptors::Settings
