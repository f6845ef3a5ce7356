#pragma once

#include <climits>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

// The Debian packages of the scanner's own software: installed and offered versions, change logs,
// and the versions that keep a set of packages consistent when it is updated. Nothing here
// installs anything.
namespace Kor::Software {

// A package version such as 1.4.2 or 1.5.0~rc3, ordered by major, minor, patch, then release
// candidate; a final release sorts above its release candidates and an absent number below 0.
struct Version {
    static constexpr std::int32_t noReleaseCandidate = INT_MAX;

    std::int32_t rc = noReleaseCandidate;
    std::int32_t patch = -1;
    std::int32_t minor = -1;
    std::int32_t major = -1;

    Version() = default;
    // Reads the leading numbers of the text; a Debian revision or anything after the third number
    // is dropped. The empty text gives the version with every number absent. Throws
    // std::invalid_argument or std::out_of_range for a number that is missing or too large.
    explicit Version(const std::string& text);

    // The numbers that are present, as "1.4.2" or "1.5.0~rc3"; empty when none is.
    std::string String() const;

    bool IsReleaseCandidate() const { return rc != noReleaseCandidate; }
};

bool operator==(const Version& left, const Version& right);
bool operator!=(const Version& left, const Version& right);
bool operator<(const Version& left, const Version& right);
bool operator>(const Version& left, const Version& right);
std::ostream& operator<<(std::ostream& stream, const Version& version);

struct UpdateOption {
    bool major = false;            // move to a newer major version even when the installed one is still offered
    bool release = false;          // final releases are candidates
    bool releaseCandidate = false; // release candidates are candidates
    bool downgrade = false;        // any other version is accepted, not only a newer one
};

// Throws Kor::Exception unless the name follows Debian's rule for package names (lower-case
// letters, digits, "+", "-" and ".", at least two characters, starting with a letter or digit).
// Every function below checks its package name so before it runs a command.
void CheckPackageName(const std::string& package);

// The installed version of the package, or the empty string when it is not installed (also when
// the package tool cannot be run, which is logged).
std::string Installed(const std::string& package);

// The lines of the package's Debian change log from the entry of version `from` (included) down
// to the entry of version `to` (left out). Both empty gives the whole log; an empty `from` starts
// at the top, an empty `to` runs to the end, a `from` that never occurs gives the empty string.
std::string Changelog(const std::string& package, const std::string& from, const std::string& to);

// The versions the package sources offer, as the package tool lists them: final releases,
// release candidates or both; at most `count` lines of the listing when count is above 0.
std::vector<std::string> Available(const std::string& package, bool release, bool releaseCandidate, std::int32_t count);

// For each package (its installed version and its offered versions) the version to update to, or
// the empty string. All packages move within one major version: the installed one, unless the
// option asks for a newer major or the installed packages are of mixed majors, in which case the
// greatest major that every package offers. Offered versions that cannot be read are logged and
// left out.
std::vector<std::string> Updates(const std::vector<std::string>& installed,
                                 const std::vector<std::vector<std::string>>& offered, const UpdateOption& option);
// The same for installed packages, with every version their sources offer.
std::vector<std::string> Updates(const std::vector<std::string>& packages, const UpdateOption& option);
std::string Update(const std::string& package, const UpdateOption& option);
std::string Update(const std::string& installed, const std::vector<std::string>& offered, const UpdateOption& option);

} // namespace Kor::Software
