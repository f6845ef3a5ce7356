#include <algorithm>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/String.h"
#include "Kor/Core/System.h"
#include "Kor/Device/Software.h"

namespace Kor::Software {
namespace {

// The output of a package tool. A tool that cannot be started answers like one that knows
// nothing (no version, no change log, no offer), which is logged.
std::string PackageToolOutput(const std::vector<std::string>& arguments) {
    try {
        return RunCommand(arguments).output;
    } catch (const std::exception& error) {
        LOG(WARNING) << EscapedControls(error.what());
        return {};
    }
}

// The lines of the text, each with its line feed (the last one may have none).
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        const auto next = end == std::string::npos ? text.size() : end + 1;
        lines.push_back(text.substr(start, next - start));
        start = next;
    }
    return lines;
}

// The version of a change-log entry header such as "name (1.4.2) unstable; urgency=medium", or
// the empty string for any other line.
std::string EntryVersion(const std::string& line) {
    const auto urgency = line.find("; urgency=");
    if (urgency == std::string::npos) {
        return {};
    }
    const auto open = line.find(" (");
    if (open == std::string::npos || open >= urgency) {
        return {};
    }
    const auto close = line.find(") ", open + 2);
    if (close == std::string::npos || close <= open + 2 || close >= urgency) {
        return {};
    }
    return line.substr(open + 2, close - open - 2);
}

// The version column of one line of "apt-cache madison": the text between the first and the
// second "|" (the whole line when it has none), without blanks.
std::string VersionColumn(const std::string& line) {
    std::string column = line;
    const auto bar = line.find('|');
    if (bar != std::string::npos) {
        const auto end = line.find('|', bar + 1);
        column = line.substr(bar + 1, end == std::string::npos ? std::string::npos : end - bar - 1);
    }
    column.erase(std::remove_if(column.begin(), column.end(), [](char c) { return c == ' ' || c == '\t'; }),
                 column.end());
    return column;
}

} // namespace

void CheckPackageName(const std::string& package) {
    const auto allowed = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    };
    const bool valid = package.size() >= 2 && std::all_of(package.begin(), package.end(), allowed) &&
                       package[0] != '+' && package[0] != '-' && package[0] != '.';
    if (!valid) {
        KOR_THROW("The package name \"" + package + "\" is not valid.");
    }
}

std::string Installed(const std::string& package) {
    CheckPackageName(package);
    const std::string status = PackageToolOutput({"dpkg", "-s", package});
    if (status.find("Status: install ok installed") == std::string::npos) {
        return {};
    }
    // The field itself, not one whose name ends in "Version" (such as "Config-Version").
    static const std::string label = "Version: ";
    for (const auto& line : Lines(status)) {
        if (line.compare(0, label.size(), label) == 0) {
            const auto end = line.find_first_of(whitespace, label.size());
            return line.substr(label.size(), end == std::string::npos ? std::string::npos : end - label.size());
        }
    }
    return {};
}

std::string Changelog(const std::string& package, const std::string& from, const std::string& to) {
    CheckPackageName(package);
    const std::string log = PackageToolOutput({"zcat", "/usr/share/doc/" + package + "/changelog.Debian.gz"});
    if (from.empty() && to.empty()) {
        return log;
    }
    std::string result;
    bool copying = from.empty();
    for (const auto& line : Lines(log)) {
        const std::string version = EntryVersion(line);
        if (!version.empty() && version == from) {
            copying = true;
        } else if (!version.empty() && version == to) {
            break;
        }
        if (copying) {
            result += line;
        }
    }
    return result;
}

std::vector<std::string> Available(const std::string& package, bool release, bool releaseCandidate,
                                   std::int32_t count) {
    CheckPackageName(package);
    std::vector<std::string> versions;
    if (!release && !releaseCandidate) {
        return versions;
    }
    std::int32_t taken = 0;
    for (auto line : Lines(PackageToolOutput({"apt-cache", "madison", package}))) {
        if (!line.empty() && line.back() == '\n') {
            line.pop_back();
        }
        const bool candidate = line.find("~rc") != std::string::npos;
        if (release != releaseCandidate && candidate != releaseCandidate) {
            continue;
        }
        if (count > 0 && taken++ == count) {
            break;
        }
        auto version = VersionColumn(line);
        if (!version.empty()) {
            versions.push_back(std::move(version));
        }
    }
    return versions;
}

std::vector<std::string> Updates(const std::vector<std::string>& packages, const UpdateOption& option) {
    std::vector<std::string> installed;
    std::vector<std::vector<std::string>> offered;
    for (const auto& package : packages) {
        installed.push_back(Installed(package));
        offered.push_back(Available(package, true, true, 0));
    }
    return Updates(installed, offered, option);
}

std::string Update(const std::string& package, const UpdateOption& option) {
    return Updates(std::vector<std::string>{package}, option).front();
}

} // namespace Kor::Software
