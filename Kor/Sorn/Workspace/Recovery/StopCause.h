#pragma once

#include <string>

#include "Kor/Core/FolderHandle.h"

namespace Kor::Sorn {

// The words for a step that a walk from the workspace root could not take. Every refusal of a
// symbolic link, and every warning of a path left alone behind one, takes them from here, so that
// the user meets one sentence wherever a link stands in the way.

// "<link> is a symbolic link, which is never followed": why a path with the link on its way, or
// the link itself, is not used ("it" names the part just named).
std::string LinkCause(const std::string& link);

// The end of a sentence that says why a walk stopped, for "… <path>: " before it: LinkCause,
// "<path> is a file, not a folder", or the system's cause.
std::string StopCause(const FileSystem::WalkStop& stop);

// "Cannot use <path>: <StopCause>.", the refusal of a step on the path that the walk towards it
// could not reach.
std::string CannotUse(const std::string& path, const FileSystem::WalkStop& stop);

// "Cannot create a file in <folder>: <StopCause>.", the refusal of a file written whole through a
// temporary file beside it when the folder to write in is not there.
std::string CannotCreateIn(const std::string& folder, const FileSystem::WalkStop& stop);

} // namespace Kor::Sorn
