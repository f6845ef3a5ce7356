/*
 * Checks how package versions are parsed and ordered, how updates are chosen, and how the output
 * of dpkg, apt-cache and zcat is read. The first tests pass literal version lists straight to the
 * choosing functions. The SoftwarePackages tests put shell scripts in the place of the tools, so a
 * script or the file it replays must be in place before the call under test. The last tests run
 * the real tools on the installed bash and compare the results with those of Debian's own readers.
 */
#include <climits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Core/System.h"
#include "Kor/Device/Software.h"
#include "Support/FakeCommands.h"
#include "Support/LogCapture.h"
#include "Support/Patience.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Software::UpdateOption;
using Kor::Software::Version;
using Kor::Testing::FakeCommands;
using Kor::Testing::ThrownMessage;

// Stands for a part that the text leaves out. Being below 0, it fits the tested order, in which
// "2" comes before "2.0" and "" before "0".
constexpr std::int32_t none = -1;
// Stands for a version that is no release candidate. The greatest value fits the order in which
// "1.5.0~rc3" comes before "1.5.0".
constexpr std::int32_t noRc = INT_MAX;

TEST(SoftwareVersion, ParsesAndPrints) {
    struct Case {
        const char* text;
        std::int32_t major, minor, patch, rc;
        const char* printed;
    };
    const Case cases[] = {
        {"1.4.2", 1, 4, 2, noRc, "1.4.2"},
        {"1.5.0~rc3", 1, 5, 0, 3, "1.5.0~rc3"},
        {"2", 2, none, none, noRc, "2"},
        {"1.4~beta", 1, 4, none, noRc, "1.4"},
        {"1.4.2-1", 1, 4, 2, noRc, "1.4.2"},
        {"5.2.15-2+b8", 5, 2, 15, noRc, "5.2.15"},
        {"1.2.3.4", 1, 2, 3, noRc, "1.2.3"},
        {"1.5~rc", 1, 5, none, noRc, "1.5"},
        {"1.5.0~rc12-3", 1, 5, 0, 12, "1.5.0~rc12"},
        {"", none, none, none, noRc, ""},
    };
    for (const auto& c : cases) {
        const Version version(c.text);
        EXPECT_EQ(version.major, c.major) << c.text;
        EXPECT_EQ(version.minor, c.minor) << c.text;
        EXPECT_EQ(version.patch, c.patch) << c.text;
        EXPECT_EQ(version.rc, c.rc) << c.text;
        // The text is rebuilt from the parsed parts, which is why "1.4~beta" comes back as "1.4".
        EXPECT_EQ(version.String(), c.printed) << c.text;
        std::ostringstream stream;
        stream << version;
        EXPECT_EQ(stream.str(), c.printed) << c.text;
    }
}

// A dot or "~rc" followed by something else than a digit is an error, while a bare "~rc" at the
// end, as in the cases above, is not. 99999999999 has only digits but exceeds the 32-bit limit of
// 2147483647, hence the other exception type.
TEST(SoftwareVersion, TextsThatAreNoVersionThrowTheStandardErrors) {
    EXPECT_THROW(Version("abc"), std::invalid_argument);
    EXPECT_THROW(Version("1."), std::invalid_argument);
    EXPECT_THROW(Version("1.x.2"), std::invalid_argument);
    EXPECT_THROW(Version("1.5.0~rcX"), std::invalid_argument);
    EXPECT_THROW(Version("99999999999.1"), std::out_of_range);
    EXPECT_THROW(Version("1.99999999999"), std::out_of_range);
}

TEST(SoftwareVersion, Order) {
    // Parts compare as numbers, since as text "1.10.0" would come before "1.9.9" and "rc10" before
    // "rc2". An earlier part outweighs the candidate number: "1.5.9" is less than "1.6.0~rc1".
    const std::pair<const char*, const char*> lessGreater[] = {
        {"1.5.0~rc3", "1.5.0"},      {"1.9.9", "1.10.0"},    {"2", "2.0"},      {"", "0"},
        {"1.5.0~rc2", "1.5.0~rc10"}, {"1.5.9", "1.6.0~rc1"}, {"0.99", "1.0.0"}, {"1.4", "1.4.0"},
    };
    for (const auto& [less, greater] : lessGreater) {
        EXPECT_LT(Version(less), Version(greater)) << less << " < " << greater;
        EXPECT_GT(Version(greater), Version(less)) << greater << " > " << less;
        EXPECT_NE(Version(less), Version(greater)) << less << " != " << greater;
    }
    // The revision after the hyphen takes no part in the comparison, so a rebuilt package of the
    // same version is neither newer nor older.
    EXPECT_EQ(Version("1.4.2"), Version("1.4.2-7"));
    EXPECT_FALSE(Version("1.4.2") < Version("1.4.2-7"));
}

// The base for most option sets below; flags not set here keep the defaults of UpdateOption.
UpdateOption Release() {
    UpdateOption option;
    option.release = true;
    return option;
}

TEST(SoftwareUpdates, ChooseOneMajorForTheWholeSet) {
    UpdateOption releaseMajor = Release();
    releaseMajor.major = true;
    // Does not start from Release(), because a set release flag would admit final versions too.
    UpdateOption candidatesOnly;
    candidatesOnly.releaseCandidate = true;
    UpdateOption candidatesDowngrade = candidatesOnly;
    candidatesDowngrade.downgrade = true;
    UpdateOption everything = Release();
    everything.releaseCandidate = true;
    UpdateOption downgrade = Release();
    downgrade.downgrade = true;

    // The lists run in parallel: installed[i], offered[i] and expected[i] belong to the same
    // package. An empty installed text means not installed, an empty expected text means no
    // update.
    struct Case {
        const char* name;
        std::vector<std::string> installed;
        std::vector<std::vector<std::string>> offered;
        UpdateOption option;
        std::vector<std::string> expected;
    };
    // A major qualifies only if every package offers it. With 1.4.2 and 2.0.0 installed and majors
    // 1 and 2 offered for both, the greatest common one is 2, so the first package changes its
    // major even without the major option. With 1.0.0 installed twice and the second package
    // offering only 2.0.0, major 1 is no longer common and both go to 2. One package without
    // offers leaves no common major, so all results are empty.
    const Case cases[] = {
        {"stays within the installed major", {"1.4.2"}, {{"2.0.0", "1.5.0", "1.4.3"}}, Release(), {"1.5.0"}},
        {"major option moves to the newest major", {"1.4.2"}, {{"2.0.0", "1.5.0", "1.4.3"}}, releaseMajor, {"2.0.0"}},
        {"mixed majors go to the greatest common one",
         {"1.4.2", "2.0.0"},
         {{"2.0.1", "1.4.3"}, {"2.0.1", "1.4.3"}},
         Release(),
         {"2.0.1", "2.0.1"}},
        {"a major not offered by every package is never chosen",
         {"2.0.0", "2.0.0"},
         {{"3.0.0", "2.1.0"}, {"2.2.0", "2.0.0"}},
         releaseMajor,
         {"2.1.0", "2.2.0"}},
        {"installed major no longer common",
         {"1.0.0", "1.0.0"},
         {{"2.1.0", "1.1.0"}, {"2.0.0"}},
         Release(),
         {"2.1.0", "2.0.0"}},
        {"release candidate to its release", {"1.5.0~rc3"}, {{"1.5.0"}}, Release(), {"1.5.0"}},
        {"release candidates only: none is newer", {"1.5.0"}, {{"1.5.0~rc3"}}, candidatesOnly, {""}},
        {"release candidates with downgrade", {"1.5.0"}, {{"1.5.0~rc3"}}, candidatesDowngrade, {"1.5.0~rc3"}},
        {"release only ignores candidates", {"1.4.0"}, {{"1.6.0~rc1", "1.5.0"}}, Release(), {"1.5.0"}},
        {"both kinds", {"1.4.0"}, {{"1.6.0~rc1", "1.5.0"}}, everything, {"1.6.0~rc1"}},
        {"no flag gives no candidate", {"1.4.0"}, {{"1.5.0"}}, UpdateOption{}, {""}},
        {"a newer installed version is kept", {"1.6.0"}, {{"1.5.0"}}, Release(), {""}},
        {"downgrade accepts an older version", {"1.6.0"}, {{"1.5.0"}}, downgrade, {"1.5.0"}},
        {"downgrade does not repeat the installed version", {"1.5.0"}, {{"1.5.0"}}, downgrade, {""}},
        {"an equal version is no update", {"1.5.0"}, {{"1.5.0-2"}}, Release(), {""}},
        {"a package without offers empties all", {"1.0.0", "1.0.0"}, {{"1.1.0"}, {}}, Release(), {"", ""}},
        {"not installed takes the newest", {""}, {{"1.1.0", "2.3.0", "2.2.0"}}, Release(), {"2.3.0"}},
        {"an up-to-date package stays empty beside an update",
         {"1.2.0", "1.3.0"},
         {{"1.2.0"}, {"1.4.0", "1.3.0"}},
         Release(),
         {"", "1.4.0"}},
        {"nothing to choose from", {}, {}, Release(), {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Kor::Software::Updates(c.installed, c.offered, c.option), c.expected) << c.name;
    }
    // The form for one package returns the text itself and must agree with the first case of the
    // table.
    EXPECT_EQ(Kor::Software::Update("1.4.2", {"2.0.0", "1.5.0", "1.4.3"}, Release()), "1.5.0");
}

TEST(SoftwareUpdates, AnUnreadableOfferIsSkippedAndTheOtherPackagesKeepTheirs) {
    // Must exist before the call, because the warnings are logged while the offers are parsed.
    Kor::Testing::LogCapture log;
    // The two bad offers fail in different ways, one as no number and one as out of range, and
    // both have to be skipped without losing 1.1.0 between them.
    EXPECT_EQ(Kor::Software::Updates({"1.0.0", "1.0.0"}, {{"garbage", "1.1.0", "1.99999999999"}, {"1.2.0"}}, Release()),
              (std::vector<std::string>{"1.1.0", "1.2.0"}));
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "\"garbage\""));
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "\"1.99999999999\""));
}

// An unreadable installed version is an error, unlike an unreadable offer, which is only skipped
// with a warning.
TEST(SoftwareUpdates, MismatchedListsAndUnreadableInstalledVersionsThrow) {
    EXPECT_EQ(ThrownMessage([] {
                  Kor::Software::Updates({"1", "2", "3"}, {{}, {}}, Release());
              }),
              "Cannot get software updates.  The number of available packages (2) does not match the number of "
              "installed packages (3).");
    EXPECT_THROW(Kor::Software::Updates({"abc"}, {{"1.0.0"}}, Release()), std::invalid_argument);
}

// The package tools stand in for dpkg, zcat and apt-cache; each records its arguments.
class SoftwarePackages : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so no fake command or recorded argument
    // carries over to the next one.
    FakeCommands fakes;
};

TEST_F(SoftwarePackages, InstalledReadsTheVersionOfAnInstalledPackageOnly) {
    struct Case {
        const char* name;
        const char* status;
        const char* expected;
    };
    // The version counts only if the status says installed: a removed package whose configuration
    // remains still has a Version line but gives "". The field name must match from the start of
    // its line, or "Config-Version: 0.9" would win over 1.0. The value ends at white space or at
    // the end of the text.
    const Case cases[] = {
        {"installed", "Package: p\nStatus: install ok installed\nVersion: 1.4.2-1\nDepends: q\n", "1.4.2-1"},
        {"version at the end without a line feed", "Status: install ok installed\nVersion: 2.0", "2.0"},
        {"version ended by a tab", "Status: install ok installed\nVersion: 3.1\tx\n", "3.1"},
        {"a field whose name ends in Version comes first",
         "Status: install ok installed\nConfig-Version: 0.9\nVersion: 1.0\n", "1.0"},
        {"removed with its configuration kept", "Status: deinstall ok config-files\nVersion: 1.4.2\n", ""},
        {"installed without a version field", "Status: install ok installed\n", ""},
        {"not installed", "", ""},
    };
    for (const auto& c : cases) {
        // The script replays this file, so the status text needs no shell quoting.
        Kor::Testing::WriteFileBytes(fakes / "status", c.status);
        // The single ">" replaces the record on each run, so the arguments compared below are
        // those of the current case.
        fakes.Add("dpkg", "echo \"$@\" > '" + fakes / "arguments" + "'; cat '" + fakes / "status" + "'");
        EXPECT_EQ(Kor::Software::Installed("dromi-server"), c.expected) << c.name;
        EXPECT_EQ(Kor::Testing::ReadFileBytes(fakes / "arguments"), "-s dromi-server\n") << c.name;
    }
}

TEST_F(SoftwarePackages, AvailableKeepsTheVersionColumnOfTheKindsAsked) {
    // The version is the second column, with spaces or a tab around it. A line without bars counts
    // as a version as a whole, and an empty line gives none.
    Kor::Testing::WriteFileBytes(fakes / "madison", "dromi-qa |  2.0.0~rc1 | http://repo stable/main amd64 Packages\n"
                                                    "dromi-qa | 1.5.0 | http://repo stable/main amd64 Packages\n"
                                                    "dromi-qa |\t1.5.0~rc2 | http://repo testing/main amd64 Packages\n"
                                                    "dromi-qa | 1.4.0 | http://repo stable/main amd64 Packages\n"
                                                    "\n"
                                                    "1.3.0\n");
    // Here ">>" collects the arguments of all runs, which lets the end of the test count them.
    fakes.Add("apt-cache", "echo \"$@\" >> '" + fakes / "arguments" + "'; cat '" + fakes / "madison" + "'");
    using Versions = std::vector<std::string>;
    // The flags ask for releases and for candidates, and a count of 0 sets no limit. The result
    // keeps the order of the listing: 1.5.0 stays ahead of 1.5.0~rc2, and nothing is sorted.
    EXPECT_EQ(Kor::Software::Available("dromi-qa", true, true, 0),
              (Versions{"2.0.0~rc1", "1.5.0", "1.5.0~rc2", "1.4.0", "1.3.0"}));
    EXPECT_EQ(Kor::Software::Available("dromi-qa", true, false, 0), (Versions{"1.5.0", "1.4.0", "1.3.0"}));
    EXPECT_EQ(Kor::Software::Available("dromi-qa", false, true, 0), (Versions{"2.0.0~rc1", "1.5.0~rc2"}));
    // Lines of a kind not asked for do not use up the count: a limit of 2 still reaches 1.4.0,
    // although two candidates stand before it.
    EXPECT_EQ(Kor::Software::Available("dromi-qa", true, false, 2), (Versions{"1.5.0", "1.4.0"}));
    // The count limits the lines of the listing, an empty one included.
    EXPECT_EQ(Kor::Software::Available("dromi-qa", true, true, 5),
              (Versions{"2.0.0~rc1", "1.5.0", "1.5.0~rc2", "1.4.0"}));
    // Each of the five calls so far must have run the tool exactly once.
    std::string calls;
    for (int i = 0; i < 5; ++i) {
        calls += "madison dromi-qa\n";
    }
    EXPECT_EQ(Kor::Testing::ReadFileBytes(fakes / "arguments"), calls);
    // Replaces the fake from above, so that a run of apt-cache would now leave a trace.
    fakes.AddCanary("apt-cache");
    EXPECT_TRUE(Kor::Software::Available("dromi-qa", false, false, 0).empty());
    EXPECT_FALSE(fakes.CanaryExists()) << "no flag set runs no command";
}

TEST_F(SoftwarePackages, UpdatesAskTheToolsForEveryPackage) {
    // The tool is called as "dpkg -s name", so $2 is the package name and picks the installed
    // version.
    fakes.Add("dpkg", "echo 'Status: install ok installed'; case $2 in dromi-qa) echo 'Version: 1.4.2';; "
                      "*) echo 'Version: 2.0.0';; esac");
    fakes.Add("apt-cache", "echo \"$2 | 2.0.1 | x\"; echo \"$2 | 1.4.3 | x\"; echo \"$2 | 2.1.0~rc1 | x\"");
    // The installed majors are 1 and 2 and both packages offer both, so the set goes to 2.
    // 2.1.0~rc1 is left out because only releases are asked for.
    EXPECT_EQ(Kor::Software::Updates({"dromi-qa", "dromi-server"}, Release()),
              (std::vector<std::string>{"2.0.1", "2.0.1"}));
    // Asked for alone, the same package stays within its major 1 and gets 1.4.3 instead of 2.0.1.
    EXPECT_EQ(Kor::Software::Update("dromi-qa", Release()), "1.4.3");
}

TEST_F(SoftwarePackages, ChangelogCopiesTheEntriesBetweenTwoVersions) {
    // A line far longer than any read buffer stays one line, and the header after it is found.
    const std::string log = "p (1.3.0) stable; urgency=medium\n"
                            "\n"
                            "  * Three: " +
                            std::string(5000, 'x') +
                            " (not 1.2.0) ; urgency=low\n"
                            "\n"
                            " -- A <a@example> Mon, 01 Jan 2024 00:00:00 +0000\n"
                            "\n"
                            "p (1.2.0) stable; urgency=low\n"
                            "  * Two; urgency=high (not a header) \n"
                            "p (1.1.0) stable; urgency=low\n"
                            "  * One.";
    Kor::Testing::WriteFileBytes(fakes / "log", log);
    fakes.Add("zcat", "echo \"$@\" > '" + fakes / "arguments" + "'; cat '" + fakes / "log" + "'");
    // The end is exclusive, like the older version given to Changelog.
    const auto from = [&](std::size_t start, std::size_t end) { return log.substr(start, end - start); };
    // The brackets in "p (1.2.0)" keep the search from stopping at the "(not 1.2.0)" inside the
    // long line, which Changelog must not take for a header either.
    const std::size_t second = log.find("p (1.2.0)"), third = log.find("p (1.1.0)");

    // Without bounds the log comes back byte for byte, its last line still without a line feed.
    EXPECT_EQ(Kor::Software::Changelog("dromi-qa", "", ""), log);
    EXPECT_EQ(Kor::Testing::ReadFileBytes(fakes / "arguments"), "/usr/share/doc/dromi-qa/changelog.Debian.gz\n");
    // The copy starts at the header of the newer version and stops before that of the older one,
    // so this range holds the entries 1.3.0 and 1.2.0.
    EXPECT_EQ(Kor::Software::Changelog("dromi-qa", "1.3.0", "1.1.0"), from(0, third));
    EXPECT_EQ(Kor::Software::Changelog("dromi-qa", "1.2.0", "1.1.0"), from(second, third));
    // An empty newer version starts at the top, and an empty older one runs to the end.
    EXPECT_EQ(Kor::Software::Changelog("dromi-qa", "", "1.2.0"), from(0, second));
    EXPECT_EQ(Kor::Software::Changelog("dromi-qa", "1.2.0", ""), log.substr(second));
    // A newer version that has no header never starts the copy.
    EXPECT_EQ(Kor::Software::Changelog("dromi-qa", "0.9.0", ""), "");
}

TEST_F(SoftwarePackages, PackageNamesThatBreakDebiansRuleRunNoCommand) {
    for (const char* tool : {"dpkg", "zcat", "apt-cache"}) {
        fakes.AddCanary(tool);
    }
    // Covers shell syntax, white space, capitals, names shorter than two characters, a leading "-"
    // that a tool would read as an option, a leading dot and path separators.
    const char* names[] = {"a;touch pwned", "$(touch pwned)", "x`id`",       "a b", "Dromi", "x", "",
                           "-rf",           ".hidden",        "p/../../etc", "p\nq"};
    for (const char* name : names) {
        EXPECT_EQ(ThrownMessage([&] { Kor::Software::Installed(name); }),
                  "The package name \"" + std::string(name) + "\" is not valid.");
        EXPECT_THROW(Kor::Software::Changelog(name, "1", "0"), Kor::Exception) << name;
        EXPECT_THROW(Kor::Software::Available(name, true, true, 0), Kor::Exception) << name;
        EXPECT_THROW(Kor::Software::Update(name, Release()), Kor::Exception) << name;
    }
    // Checked after all the calls, so it covers every function and every name above.
    EXPECT_FALSE(fakes.CanaryExists());
    // Plus signs, dots, hyphens and a leading digit are allowed.
    for (const char* name : {"libstdc++6", "dromi-qa", "g++-12", "python3.11", "0ad"}) {
        EXPECT_NO_THROW(Kor::Software::CheckPackageName(name)) << name;
    }
}

// Real data that we did not write: the installed bash, its version as dpkg-query reads it and
// its change log as dpkg-parsechangelog reads it.
TEST(SoftwareSystemPackages, InstalledVersionOfBashMatchesDpkgQuery) {
    // dpkg-query itself fills in ${Version}, and the format adds no line feed, so the output can
    // be compared as it is.
    const auto query =
        Kor::RunCommand({"timeout", Kor::Testing::PatientTimeout(), "dpkg-query", "-W", "-f=${Version}", "bash"});
    ASSERT_EQ(query.exitStatus, 0) << "dpkg-query is needed";
    EXPECT_EQ(Kor::Software::Installed("bash"), query.output);
    EXPECT_EQ(Kor::Software::Installed("kor-no-such-package"), "");
}

// The lines that carry content: change-log trailers (" -- name date") and blank lines dropped.
std::vector<std::string> ContentLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        // Searching backwards from position 0 can match only at the start of the line, so " -- "
        // inside a sentence does not drop it.
        if (line.find_first_not_of(" \t") != std::string::npos && line.rfind(" -- ", 0) != 0) {
            lines.push_back(line);
        }
    }
    return lines;
}

TEST(SoftwareSystemPackages, ChangelogOfBashListsWhatDpkgParsechangelogLists) {
    Kor::Testing::TemporaryDirectory directory;
    const auto log =
        Kor::RunCommand({"timeout", Kor::Testing::PatientTimeout(), "zcat", "/usr/share/doc/bash/changelog.Debian.gz"});
    ASSERT_EQ(log.exitStatus, 0) << "bash's change log is needed";
    Kor::Testing::WriteFileBytes(directory / "changelog", log.output);
    // Leaves out the entry of --since and includes that of --to, the same range as Changelog with
    // its newer and older version. EXPECT is used because ASSERT cannot return from a function
    // that has a result.
    const auto parse = [&](const std::string& since, const std::string& to, const std::string& field) {
        const auto result =
            Kor::RunCommand({"timeout", Kor::Testing::PatientTimeout(), "dpkg-parsechangelog", "-l",
                             directory / "changelog", "--since", since, "--to", to, "--format", "rfc822", "-S", field});
        EXPECT_EQ(result.exitStatus, 0) << "dpkg-parsechangelog (dpkg-dev) is needed";
        return result.output;
    };
    const std::pair<const char*, const char*> ranges[] = {{"5.2-2", "5.2.15-1"}, {"5.1-6", "5.2~rc1-1"}};
    for (const auto& [older, newer] : ranges) {
        const std::string ours = Kor::Software::Changelog("bash", newer, older);
        // Entry headers: one per version dpkg-parsechangelog lists.
        std::vector<std::string> headers;
        for (const auto& line : ContentLines(ours)) {
            if (line.rfind("bash (", 0) == 0) {
                // In "bash (5.2-2) ..." the version starts at 6 and the bracket closes at 11,
                // which gives 5 characters.
                headers.push_back(line.substr(6, line.find(')') - 6));
            }
        }
        std::vector<std::string> versions = ContentLines(parse(older, newer, "Version"));
        EXPECT_EQ(headers, versions) << older << " .. " << newer;
        // Two empty lists would be equal as well, so the range must really hold entries.
        EXPECT_GE(versions.size(), 2u);
        // Every other line as dpkg-parsechangelog gives it, which writes blank lines as ".".
        std::string changes;
        for (const auto& line : ContentLines(parse(older, newer, "Changes"))) {
            if (line != ".") {
                changes += line + "\n";
            }
        }
        // Both sides pass through the same filter, so only the content and its order are compared.
        EXPECT_EQ(ContentLines(ours), ContentLines(changes)) << older << " .. " << newer;
    }
}

} // namespace
