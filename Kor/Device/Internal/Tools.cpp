/*
 * Runs system tools through RunCommand and turns its exceptions into ordinary results, so callers
 * handle a tool that cannot start like one that printed nothing or failed.
 */
#include "Kor/Device/Internal/Tools.h"

#include "Kor/Core/Exception.h"
#include "Kor/Core/System.h"

namespace Kor::Device::Internal {

std::string OutputOf(const std::vector<std::string>& arguments) {
    try {
        return RunCommand(arguments).output;
    } catch (const Kor::Exception&) {
        return {};
    }
}

bool Succeeds(const std::vector<std::string>& arguments) {
    try {
        return RunCommand(arguments).exitStatus == 0;
    } catch (const Kor::Exception&) {
        return false;
    }
}

} // namespace Kor::Device::Internal
