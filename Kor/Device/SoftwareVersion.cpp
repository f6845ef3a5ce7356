/*
 * Turns version texts into ordered numbers and chooses versions that a set of packages can move to
 * together. Updates parses the installed texts, has CandidatesOf filter the offered ones into sets
 * sorted greatest first, and intersects their majors in CommonMajors. One target major is then
 * picked for the whole set, and a package gets its greatest candidate of that major if the option
 * accepts it. An unreadable offered text is skipped, while an unreadable installed text makes the
 * call throw.
 */
#include <algorithm>
#include <functional>
#include <set>
#include <sstream>
#include <tuple>

#include <glog/logging.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/String.h"
#include "Kor/Device/Software.h"

namespace Kor::Software {
namespace {

constexpr auto npos = std::string::npos;

// The leading decimal number of the text from the position on (white space and a sign allowed).
std::int32_t LeadingNumber(const std::string& text, std::size_t position) {
    // stoi stops at the first character after the digits, so "5.0~rc3" gives 5. Its
    // std::invalid_argument and std::out_of_range are both std::logic_error, which CandidatesOf
    // catches.
    return std::stoi(text.substr(position));
}

// 1.5.0~rc3 becomes (1, 5, 0, 3) and sorts below 1.5.0, which is (1, 5, 0, INT_MAX). The tuple
// holds references, so it must not outlive the version.
auto Key(const Version& version) {
    return std::tie(version.major, version.minor, version.patch, version.rc);
}

using Candidates = std::set<Version, std::greater<>>;

// The offered versions the option allows, greatest first. An offered text that is no version is
// a fault of the package sources, not of the other packages: it is logged and left out.
Candidates CandidatesOf(const std::vector<std::string>& offered, const UpdateOption& option, std::size_t package) {
    Candidates candidates;
    if (!option.release && !option.releaseCandidate) {
        return candidates;
    }
    for (const auto& text : offered) {
        Version version;
        try {
            version = Version(text);
        } catch (const std::logic_error& error) {
            LOG(WARNING) << "Ignoring the offered version \"" << EscapedControls(text) << "\" of package " << package
                         << ", which cannot be read: " << EscapedControls(error.what());
            continue;
        }
        if (version.IsReleaseCandidate() ? option.releaseCandidate : option.release) {
            // Versions with the same four numbers collapse into one entry: 1.4.2-1 and 1.4.2-2
            // count once.
            candidates.insert(version);
        }
    }
    return candidates;
}

// The major versions that every package offers, greatest first.
std::vector<std::int32_t> CommonMajors(const std::vector<Candidates>& candidates) {
    std::set<std::int32_t, std::greater<>> common;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        std::set<std::int32_t, std::greater<>> majors;
        for (const auto& version : candidates[i]) {
            // The first package seeds the set and later ones can only narrow it: majors {3, 2} and
            // then {2, 1} leave {2}.
            if (i == 0 || common.count(version.major) != 0) {
                majors.insert(version.major);
            }
        }
        common = std::move(majors);
    }
    return {common.begin(), common.end()};
}

} // namespace

Version::Version(const std::string& text) {
    if (text.empty()) {
        return;
    }
    // In "1.5.0~rc3" the dots are at 1 and 3 and the tilde at 5, so all four numbers are read. In
    // "1~rc2.1" the tilde comes before the dot, so no minor is read.
    const auto firstDot = text.find('.', 1);
    const auto secondDot = firstDot == npos ? npos : text.find('.', firstDot + 1);
    const auto tilde = text.find('~');
    major = LeadingNumber(text, 0);
    // A missing character counts as lying after every real one.
    if (tilde > firstDot) {
        minor = LeadingNumber(text, firstDot + 1);
    }
    if (tilde > secondDot) {
        patch = LeadingNumber(text, secondDot + 1);
    }
    if (tilde != npos && tilde + 3 < text.size() && text.compare(tilde + 1, 2, "rc") == 0) {
        rc = LeadingNumber(text, tilde + 3);
    }
}

std::string Version::String() const {
    std::ostringstream text;
    if (major >= 0) {
        text << major;
    }
    if (minor >= 0) {
        text << '.' << minor;
    }
    if (patch >= 0) {
        text << '.' << patch;
    }
    if (IsReleaseCandidate()) {
        text << "~rc" << rc;
    }
    return text.str();
}

bool operator==(const Version& left, const Version& right) {
    return Key(left) == Key(right);
}

bool operator!=(const Version& left, const Version& right) {
    return !(left == right);
}

bool operator<(const Version& left, const Version& right) {
    return Key(left) < Key(right);
}

bool operator>(const Version& left, const Version& right) {
    return right < left;
}

std::ostream& operator<<(std::ostream& stream, const Version& version) {
    return stream << version.String();
}

std::vector<std::string> Updates(const std::vector<std::string>& installedTexts,
                                 const std::vector<std::vector<std::string>>& offered, const UpdateOption& option) {
    if (installedTexts.size() != offered.size()) {
        KOR_THROW("Cannot get software updates.  The number of available packages (" + std::to_string(offered.size()) +
                  ") does not match the number of installed packages (" + std::to_string(installedTexts.size()) + ").");
    }
    const std::size_t count = installedTexts.size();
    std::vector<Version> installed;
    std::vector<Candidates> candidates;
    for (std::size_t i = 0; i < count; ++i) {
        // The empty text of a package that is not installed gives major -1, so a real target major
        // counts as newer.
        installed.emplace_back(installedTexts[i]);
    }
    for (std::size_t i = 0; i < count; ++i) {
        candidates.push_back(CandidatesOf(offered[i], option, i));
    }

    std::vector<std::string> result(count);
    const auto common = CommonMajors(candidates);
    // Without a major common to the whole set nothing is updated, not even a package that has
    // candidates of its own.
    if (count == 0 || common.empty()) {
        return result;
    }
    const std::int32_t installedMajor = installed.front().major;
    const bool oneInstalledMajor = std::all_of(installed.begin(), installed.end(),
                                               [&](const Version& version) { return version.major == installedMajor; });
    const bool installedMajorOffered = std::find(common.begin(), common.end(), installedMajor) != common.end();
    // Installed 1.4.2 with 1.5.0 and 2.0.0 offered gives target 1, or 2 when option.major is set.
    const std::int32_t target =
        oneInstalledMajor && installedMajorOffered && !option.major ? installedMajor : common.front();

    for (std::size_t i = 0; i < count; ++i) {
        // The target is a common major, so a match exists in each set and can be dereferenced
        // below; the greatest-first order makes it the newest of that major.
        const auto candidate = std::find_if(candidates[i].begin(), candidates[i].end(),
                                            [&](const Version& version) { return version.major == target; });
        // Without downgrade a package already above the target major, such as 3.0.0 with target 2,
        // gets no update.
        const bool accepted = option.downgrade ? *candidate != installed[i]
                                               : target > installed[i].major ||
                                                     (target == installed[i].major && *candidate > installed[i]);
        if (accepted) {
            result[i] = candidate->String();
        }
    }
    return result;
}

std::string Update(const std::string& installed, const std::vector<std::string>& offered, const UpdateOption& option) {
    return Updates(std::vector<std::string>{installed}, std::vector<std::vector<std::string>>{offered}, option).front();
}

} // namespace Kor::Software
