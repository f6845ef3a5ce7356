#pragma once

#include <string>
#include <vector>

#include "Kor/Core/UniqueDescriptor.h"

namespace Kor::Sorn {

// The folders of a change's record are reached from the workspace root down without following a
// symbolic link. A link on the way may lead anywhere, to a folder of the user's or of another
// workspace: what lies there is no record of this workspace's files, to be read, put back, set
// aside or deleted, and a record that may lie behind it cannot be told from none. The root itself
// is the user's choice and may be reached through links.

// Opens the folder at the path for listing. Each folder on the way below the root is opened
// through the one before it and never through a link, so that a link put in the way after a
// check is not followed either. A path that does not lie below the root is opened as it stands,
// only its last part not followed. Nothing is open when the folder or one on its way is missing.
// Throws with a sentence that begins "Cannot read <what> in <path>: " and names the link when one
// lies on the way, or gives the cause when a folder cannot be opened.
UniqueDescriptor OpenRecordFolder(const std::string& root, const std::string& path, const std::string& what);

// The names in the folder at the path, opened as OpenRecordFolder does; none when it is missing.
std::vector<std::string> RecordFolderNames(const std::string& root, const std::string& path, const std::string& what);

} // namespace Kor::Sorn
