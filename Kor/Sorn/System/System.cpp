/*
 * Reads what the device can tell about itself and gathers it in two forms: a profile, which adds
 * the installed package versions and can be printed, and a descriptor, which adds the public keys.
 * Both take the serial number and the disk space from the same two functions, and an exception
 * from either one leaves the caller without a result.
 */
#include "Kor/Sorn/System/System.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "Kor/Core/Exception.h"
#include "Kor/Device/GPG.h"
#include "Kor/Device/Software.h"

namespace Kor::Sorn::System {

Descriptors::System::DiskSpace DiskSpace() {
    const auto space = std::filesystem::space("/");
    return {space.capacity, space.available};
}

std::string SerialNumber() {
    return SerialNumber("/proc/cpuinfo");
}

std::string SerialNumber(const std::string& cpuinfoPath) {
    std::ifstream file(cpuinfoPath);
    if (!file) {
        KOR_THROW("Cannot read from " + cpuinfoPath + " : " + std::strerror(errno) + ".");
    }
    for (std::string line; std::getline(file, line);) {
        // The first line with this beginning decides: if it lacks the delimiter the call throws,
        // and no later line is tried. A line shorter than six characters simply compares unequal.
        if (line.compare(0, 6, "Serial") != 0) {
            continue;
        }
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // The blank belongs to the delimiter, so tabs before the colon do no harm: "Serial", two
        // tabs and ": 00ab" give "00ab". Nothing after the blank gives an empty text.
        const auto colon = line.find(": ");
        if (colon == std::string::npos) {
            KOR_THROW("Cannot find colon delimiter.");
        }
        return line.substr(colon + 2);
    }
    KOR_THROW("Cannot find serial number in " + cpuinfoPath);
}

Profile Profile::Create() {
    Profile profile;
    profile.qa = Software::Installed("dromi-qa");
    profile.controller = Software::Installed("dromi-controller");
    profile.frontend = Software::Installed("dromi-frontend");
    profile.server = Software::Installed("dromi-server");
    profile.serialNumber = SerialNumber();
    // One reading serves both numbers, so they describe the same moment.
    const auto space = DiskSpace();
    profile.capacity = space.capacity;
    profile.available = space.available;
    return profile;
}

std::ostream& operator<<(std::ostream& stream, const Profile& profile) {
    stream << "Serial number : " << profile.serialNumber << std::endl;
    stream << "Disk space    : " << profile.available << " / " << profile.capacity << std::endl;
    stream << "server        : " << profile.server << std::endl;
    stream << "frontend      : " << profile.frontend << std::endl;
    stream << "controller    : " << profile.controller << std::endl;
    stream << "qa            : " << profile.qa << std::endl;
    return stream;
}

Descriptors::System Descriptor() {
    Descriptors::System descriptor;
    descriptor.publicKey = GPG::ExportPublicKeys("");
    descriptor.diskSpace = DiskSpace();
    descriptor.serialNumber = SerialNumber();
    return descriptor;
}

} // namespace Kor::Sorn::System
