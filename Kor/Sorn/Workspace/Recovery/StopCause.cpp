/*
 * Words the reason why a walk stopped, with CannotUse and CannotCreateIn wrapping StopCause in a
 * full sentence.
 */
#include "Kor/Sorn/Workspace/Recovery/StopCause.h"

#include <cerrno>
#include <cstring>

namespace Kor::Sorn {

std::string LinkCause(const std::string& link) {
    return link + " is a symbolic link, which is never followed";
}

std::string StopCause(const FileSystem::WalkStop& stop) {
    // These two cases name stop.path, which may lie above the path asked for; the system's text
    // below names no path.
    if (stop.error == ELOOP) {
        return LinkCause(stop.path);
    }
    if (stop.error == ENOTDIR) {
        return stop.path + " is a file, not a folder";
    }
    return std::strerror(stop.error);
}

std::string CannotUse(const std::string& path, const FileSystem::WalkStop& stop) {
    return "Cannot use " + path + ": " + StopCause(stop) + ".";
}

std::string CannotCreateIn(const std::string& folder, const FileSystem::WalkStop& stop) {
    return "Cannot create a file in " + folder + ": " + StopCause(stop) + ".";
}

} // namespace Kor::Sorn
