/*
 * Checks the workspace's file helpers: how names become indexes and safe file names, how folders
 * are numbered, created, emptied and replaced, and how bytes, dates and sizes are read and
 * written. The tests that touch the disk build their own temporary tree, call a helper and then
 * look at the disk itself. Failures are compared as text through ThrownMessage, which yields "no
 * exception" when the call returns normally. The swap test also drives the static FileFaults
 * state, which has to be armed, disarmed and then read, in that order, around the one call under
 * test.
 */
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <gtest/gtest.h>

#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Support/ChildProcess.h"
#include "Support/FileFaults.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"
#include "Support/WorkspaceState.h"

namespace fs = std::filesystem;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::ThrownMessage;
using Kor::Testing::WriteFileBytes;

namespace Kor::Sorn {
namespace {

// An index of -1 means that the name carries none. Leading zeros are read as decimal, while a
// sign, a space or a trailing letter refuses the whole name. The last value that fits a 32-bit
// index, 2147483647, is accepted, and 2147483648 gives -1 instead of wrapping.
TEST(NameIndexTest, ReadsOnlyPlainDecimalNumbersAfterThePrefix) {
    const struct {
        const char* name;
        const char* prefix;
        std::int32_t index;
    } cases[] = {
        {"Project-12", "Project-", 12},  {"Project-012", "Project-", 12}, {"Project-", "Project-", -1},
        {"Project-1a", "Project-", -1},  {"Project--1", "Project-", -1},  {"Project-+1", "Project-", -1},
        {"project-1", "Project-", -1},   {"Proj", "Project-", -1},        {"Scan-0", "Scan-", 0},
        {"123", "", 123},                {"Scan- 1", "Scan-", -1},        {"Scan-2147483647", "Scan-", 2147483647},
        // A stray folder with a huge number carries no index instead of stopping a listing.
        {"Project-99999999999", "Project-", -1}, {"Scan-2147483648", "Scan-", -1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(NameIndex(c.name, c.prefix), c.index) << c.name;
    }
}

// Names that clients choose become one component that stays in its folder; safe names, UTF-8
// included, pass unchanged, and a long name is cut before a character, never inside one.
TEST(SafeFileNameTest, EveryNameBecomesOneComponentInsideItsFolder) {
    const std::string accent = "\xc3\xa9";  // one character in two bytes
    // The literals break off after \xa8 because a hex escape takes in all hex digits that follow,
    // and the "ce" would join it. The name with the zero byte needs its length of 12, or the
    // string would end at "nul". The cut falls at 200 bytes: 1 + 150 + 2 + 47 keeps the accent
    // whole, while after 199 letters the accent would need bytes 200 and 201 and is dropped
    // entirely.
    const struct {
        std::string name;
        std::string safe;
    } cases[] = {
        {"Part", "Part"},
        {"Pi\xc3\xa8" "ce 7 (left)", "Pi\xc3\xa8" "ce 7 (left)"},
        {"...", "..."},
        {"../../evil", ".._.._evil"},
        {"a\\b/c", "a_b_c"},
        {std::string("nul\0tab\tdel\x7f", 12), "nul_tab_del_"},
        {"", "Fallback"},
        {".", "Fallback"},
        {"..", "Fallback"},
        {std::string(300, 'n'), std::string(maximumFileNameBytes, 'n')},
        {"x" + std::string(150, 'n') + accent + std::string(100, 'n'),
         "x" + std::string(150, 'n') + accent + std::string(47, 'n')},
        {std::string(199, 'n') + accent + "tail", std::string(199, 'n')},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SafeFileName(c.name, "Fallback"), c.safe) << c.name;
    }
}

TEST(DirectoryIndexTest, CountsDirectoriesAndLinksToDirectoriesOnly) {
    TemporaryDirectory directory;
    fs::create_directory(directory / "Scan-2");
    fs::create_directory(directory / "Scan-10");
    fs::create_directory(directory / "Target");
    // The file and the dangling link carry higher numbers than the real folders, so counting
    // either by mistake would raise the maximum above 10.
    WriteFileBytes(directory / "Scan-50", "not a scan");
    fs::create_directory_symlink(directory / "Target", directory / "Scan-3");
    fs::create_directory_symlink(directory / "Missing", directory / "Scan-70");
    // The number does not fit an index, so this folder must neither win the maximum nor make the
    // listing throw.
    fs::create_directory(directory / "Scan-99999999999");

    EXPECT_EQ(DirectoryIndex(fs::directory_entry(directory / "Scan-50"), "Scan-"), -1);
    EXPECT_EQ(DirectoryIndex(fs::directory_entry(directory / "Scan-3"), "Scan-"), 3);
    EXPECT_EQ(DirectoryIndex(fs::directory_entry(directory / "Scan-70"), "Scan-"), -1);
    // Indexes compare as numbers: 10 beats 2 and 3, though "Scan-2" sorts after "Scan-10" as text.
    EXPECT_EQ(MaximumDirectoryIndex(directory.Path().string(), "Scan-", 0), 10);

    TemporaryDirectory empty;
    // The last argument is the result when no folder matches. A folder that is missing altogether
    // throws instead, so a caller can tell the two apart.
    EXPECT_EQ(MaximumDirectoryIndex(empty.Path().string(), "Scan-", 0), 0);
    EXPECT_EQ(ThrownMessage([&] { MaximumDirectoryIndex(directory / "Missing", "Scan-", 0); }),
              "Cannot read " + directory / "Missing" + ": No such file or directory.");
}

// A folder held open is numbered by its names: a new scan must land on no name that anything
// takes, a link or a file as much as a folder, while its listing holds folders alone. Nothing is
// followed: the outside folder's "Scan-41" numbers nothing, and a link that leads to a folder is no
// folder of the listing.
TEST(MaximumNameIndexTest, EveryNameCountsForTheNumberingAndNothingIsFollowed) {
    enum class Kind { Folder, File, Link };
    const struct {
        const char* name;
        const char* entry;
        Kind kind;
        const char* target; // below the outside folder, for a link
        // Expected from MaximumNameIndex with a floor of 0. Scan-2 exists in each run, so a row
        // whose entry adds no higher number still expects 2.
        std::int32_t byName;
        // Expected from DirectoryIndexes, in ascending order. The last element doubles as the
        // expected maximum below, so a row must not leave this empty.
        std::vector<std::int32_t> folders;
    } rows[] = {
        {"a folder", "Scan-4", Kind::Folder, "", 4, {2, 4}},
        {"a file", "Scan-5", Kind::File, "", 5, {2}},
        {"a link to a folder outside", "Scan-7", Kind::Link, "", 7, {2}},
        {"a link to a scan folder outside", "Scan-3", Kind::Link, "/Scan-41", 3, {2}},
        {"a link that leads nowhere", "Scan-8", Kind::Link, "/Missing", 8, {2}},
        {"a link named like no scan", "Linked", Kind::Link, "", 2, {2}},
        {"a name of leading zeros", "Scan-009", Kind::File, "", 9, {2}},
        {"a folder Scan-0", "Scan-0", Kind::Folder, "", 2, {0, 2}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TemporaryDirectory directory;
        const std::string folder = directory / "Scans";
        const std::string outside = directory / "Outside";
        fs::create_directories(folder + "/Scan-2");
        fs::create_directories(outside + "/Scan-41");
        const std::string entry = folder + "/" + row.entry;
        if (row.kind == Kind::Folder) {
            fs::create_directory(entry);
        } else if (row.kind == Kind::File) {
            WriteFileBytes(entry, "");
        } else {
            // An empty target links to the outside folder itself, and "/Missing" makes a link to
            // nothing, as creating a link does not require its target to exist.
            fs::create_directory_symlink(outside + row.target, entry);
        }
        int error = 0;
        const auto held = FileSystem::FolderHandle::Open(folder, error);
        // The calls below need an open folder, so a failed open ends the test here.
        ASSERT_EQ(error, 0);

        EXPECT_EQ(MaximumNameIndex(held, "Scan-", 0), row.byName);
        // The floor wins when it is above the numbers found: no row goes beyond 9, so 50 comes
        // back.
        EXPECT_EQ(MaximumNameIndex(held, "Scan-", 50), 50);
        EXPECT_EQ(DirectoryIndexes(held, "Scan-"), row.folders);
        // Through the held folder a link is not counted as a folder, unlike in the path form
        // tested above, where the link Scan-3 had index 3.
        EXPECT_EQ(MaximumDirectoryIndex(held, "Scan-", 0), row.folders.back());
    }
}

TEST(CheckAvailableSpaceTest, KeepsAReserveAndReportsInMebibytes) {
    constexpr std::uint64_t mebibyte = 1048576;
    // The reserve is taken off the free bytes before the comparison, and the "Available" figure
    // shows what remains, never below zero. With 7 MiB less one byte remaining, 7340031 / 1048576
    // rounds down to 6. A request for zero bytes passes even inside the reserve.
    constexpr std::uint64_t reserve = 100 * mebibyte;
    // Adding the reserve to this count would wrap round to 104857599 and let the request pass. The
    // last row expects a refusal, so it holds the check to an arithmetic that does not overflow.
    constexpr std::uint64_t most = std::numeric_limits<std::uint64_t>::max();
    const struct {
        const char* name;
        std::uint64_t required;
        std::uint64_t available;
        const char* message; // empty when the bytes fit
    } cases[] = {
        {"nothing on an empty disk", 0, 0, ""},
        {"a byte on an empty disk", 1, 0, "Required: 0MB. Available: 0MB."},
        {"a byte within the reserve", 1, reserve, "Required: 0MB. Available: 0MB."},
        {"nothing within the reserve", 0, reserve - 1, ""},
        {"exactly what is left", 5 * mebibyte, reserve + 5 * mebibyte, ""},
        {"one byte more", 5 * mebibyte + 1, reserve + 5 * mebibyte, "Required: 5MB. Available: 5MB."},
        {"parts of mebibytes round down", 7 * mebibyte, reserve + 7 * mebibyte - 1, "Required: 7MB. Available: 6MB."},
        {"the largest counts", most, most, "Required: 17592186044415MB. Available: 17592186044315MB."},
    };
    for (const auto& c : cases) {
        const std::string expected = *c.message ? std::string("Not enough filesystem space. ") + c.message : "no exception";
        EXPECT_EQ(ThrownMessage([&] { CheckSpaceFits(c.required, c.available); }), expected) << c.name;
    }

    // The live disk only where its changing free space cannot matter.
    TemporaryDirectory directory;
    EXPECT_NO_THROW(CheckAvailableSpace(0));
    EXPECT_NO_THROW(CheckAvailableSpace(0, directory.Path().string()));
    // 2^62 bytes are 4 EiB, far beyond the free space of a test machine, while the zero bytes
    // above fit even on a full disk.
    EXPECT_THROW(CheckAvailableSpace(std::uint64_t(1) << 62), Kor::Exception);
    EXPECT_THROW(CheckAvailableSpace(std::uint64_t(1) << 62, directory.Path().string()), Kor::Exception);
}

TEST(CreateDirectoryTest, CreatesParentsAndLeavesExistingEntriesAlone) {
    TemporaryDirectory directory;
    EXPECT_EQ(ThrownMessage([] { CreateDirectory(""); }), "Cannot create empty directory.");
    CreateDirectory(directory / "a/b/c");
    EXPECT_TRUE(fs::is_directory(directory / "a/b/c"));
    WriteFileBytes(directory / "file", "kept");
    // An existing file at the path is no error and is left as it is, so a normal return does not
    // prove that a directory is there.
    EXPECT_NO_THROW(CreateDirectory(directory / "file"));
    EXPECT_EQ(ReadFileBytes(directory / "file"), "kept");

    WriteFileBytes(directory / "a/b/c/old", "x");
    fs::create_directory(directory / "a/b/c/sub");
    CreateEmptyDirectory(directory / "a/b/c");
    EXPECT_TRUE(fs::is_empty(directory / "a/b/c"));

    // Links in the folder go as names; a link at its place holds nothing to delete.
    fs::create_directories(directory / "outside/sub");
    WriteFileBytes(directory / "outside/sub/theirs", "theirs");
    fs::create_directory_symlink(directory / "outside", directory / "a/b/c/linked");
    fs::create_directory_symlink(directory / "outside", directory / "a/b/link");
    // The trailing slash must not change the outcome: the folder is emptied and the link inside it
    // is removed without touching what it leads to.
    CreateEmptyDirectory(directory / "a/b/c/");
    CreateEmptyDirectory(directory / "a/b/link");
    EXPECT_TRUE(fs::is_empty(directory / "a/b/c"));
    EXPECT_EQ(ReadFileBytes(directory / "outside/sub/theirs"), "theirs");
}

TEST(MoveDirectoryTest, ReplacesTheTargetWholeAndKeepsItWhenTheMoveFails) {
    TemporaryDirectory directory;
    // With source and target the same, a missing path is accepted. The missing source further down
    // has a different target and throws.
    EXPECT_NO_THROW(MoveDirectory(directory / "nothing", directory / "nothing"));

    fs::create_directories(directory / "source");
    fs::create_directories(directory / "target");
    WriteFileBytes(directory / "source/new", "new");
    WriteFileBytes(directory / "target/old", "old");
    MoveDirectory(directory / "source", directory / "target");
    EXPECT_FALSE(fs::exists(directory / "source"));
    EXPECT_EQ(ReadFileBytes(directory / "target/new"), "new");
    // The old file is gone, so the target was replaced and not merged with the source.
    EXPECT_FALSE(fs::exists(directory / "target/old"));

    // The parents "deeper/place" do not exist yet, so the move has to create them.
    MoveDirectory(directory / "target", directory / "deeper/place/target");
    EXPECT_EQ(ReadFileBytes(directory / "deeper/place/target/new"), "new");

    // A refused rename (here: no source) must not cost the old target.
    EXPECT_EQ(ThrownMessage([&] { MoveDirectory(directory / "missing", directory / "deeper/place/target"); }),
              "Cannot rename " + directory / "missing" + " to " + directory / "deeper/place/target" +
                  ": No such file or directory.");
    EXPECT_EQ(ReadFileBytes(directory / "deeper/place/target/new"), "new");
    // A single entry means that no old target stays behind under another name after the failure.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory / "deeper/place"), fs::directory_iterator()), 1);
}

// Another process exchanges a folder on the way to either end of a move with a link to a copy of
// it of the user's, at each call of the move in turn: nothing of the user's changes, and the move
// either puts the source in the target's place or fails naming the link with both kept.
TEST(MoveDirectoryTest, AFolderSwappedForALinkLeadsNoStepOutOfTheTree) {
    // These are the source's parent, the target's parent and the folder above the source's parent,
    // so a link turns up on either path and at different depths.
    const char* const places[] = {"Temporary/Calibration", "Calibration", "Temporary"};
    for (const std::string place : places) {
        std::int64_t exchanged = 0;
        // The loop has no fixed end because the number of calls a move makes is not known here. It
        // stops at the first run whose swapAt lies past the last call, and that run also checks an
        // undisturbed move.
        for (std::int64_t swapAt = 0;; ++swapAt) {
            ASSERT_LT(swapAt, 1000) << "the runs never end";
            SCOPED_TRACE(place + " exchanged before call " + std::to_string(swapAt));
            const TemporaryDirectory directory;
            const std::string root = directory / "Workspace";
            const std::string source = root + "/Temporary/Calibration/Cameras";
            const std::string target = root + "/Calibration/Cameras";
            const std::string outside = directory / "Outside";
            const std::string link = directory / "Link";
            fs::create_directories(source);
            fs::create_directories(target);
            WriteFileBytes(source + "/new", "new");
            WriteFileBytes(target + "/old", "old");
            // The copy has the same layout and file names, so a step that followed the link would
            // find what it expects and succeed. Such a mistake would then show as a change in the
            // outside folder.
            fs::copy(root + "/" + place, outside, fs::copy_options::recursive);
            fs::create_directory_symlink(outside, link);
            const auto theirs = Testing::ReadWorkspaceState(outside, {});
            Testing::FileFaults::ArmSwap(swapAt, root + "/" + place, link, root + "/" + place);
            const std::string failure = ThrownMessage([&] { MoveDirectory(source, target); });
            // Disarmed before the checks, so that the test's own file calls cannot set off the
            // exchange.
            Testing::FileFaults::Disarm();
            const Testing::SwapReport swap = Testing::FileFaults::TakeSwap();
            if (swap.swapped) {
                ++exchanged;
                // After an exchange the link stands at the place and the real folder lies at the
                // link's name. Swapping them back lets the checks below read the workspace's own
                // folder by its usual path instead of the copy behind the link.
                ASSERT_EQ(renameat2(AT_FDCWD, (root + "/" + place).c_str(), AT_FDCWD, link.c_str(), RENAME_EXCHANGE),
                          0);
            }
            EXPECT_EQ(Testing::StateDifference(Testing::ReadWorkspaceState(outside, {}), theirs), "");
            if (failure == "no exception") {
                EXPECT_EQ(ReadFileBytes(target + "/new"), "new");
                EXPECT_FALSE(fs::exists(target + "/old"));
                EXPECT_FALSE(fs::exists(source));
            } else {
                EXPECT_NE(failure.find(" is a symbolic link, which is never followed."), std::string::npos) << failure;
                EXPECT_EQ(ReadFileBytes(source + "/new"), "new");
                EXPECT_EQ(ReadFileBytes(target + "/old"), "old");
            }
            // Cameras is the one entry expected here. An old target set aside during the
            // replacement and not removed would make two.
            EXPECT_EQ(std::distance(fs::directory_iterator(root + "/Calibration"), fs::directory_iterator()), 1)
                << "an old target left beside the new one";
            if (!swap.reached) {
                break;
            }
        }
        // Without this, a run in which the exchange never happened would pass while testing
        // nothing.
        EXPECT_GT(exchanged, 0) << place << " was never reached with the link in place";
    }
}

TEST(BinaryFileTest, WritesAndReadsExactBytesInAllForms) {
    TemporaryDirectory directory;
    // The explicit length keeps the zero byte and what follows it; built from the pointer alone,
    // the string would be just "a".
    const std::string bytes("a\0b\xff\n", 5);
    WriteBinary(directory / "a/b/c/file", bytes);
    EXPECT_EQ(ReadFileBytes(directory / "a/b/c/file"), bytes);

    std::string text = "previous content";
    ReadBinary(directory / "a/b/c/file", text);
    EXPECT_EQ(text, bytes);
    // Both buffers start out longer than the file, 16 characters and 100 elements against 5 bytes,
    // so a read that failed to shrink them would leave old content at the end.
    std::vector<std::uint8_t> vector(100, 7);
    ReadBinary(directory / "a/b/c/file", vector);
    EXPECT_EQ(vector, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));

    WriteBinary(directory / "empty", std::vector<std::uint8_t>());
    // The text still holds the five bytes read above, so an empty file has to clear it.
    ReadBinary(directory / "empty", text);
    EXPECT_TRUE(text.empty());
    EXPECT_EQ(fs::file_size(directory / "empty"), 0u);

    const std::string missing = directory / "missing";
    EXPECT_EQ(ThrownMessage([&] { ReadBinary(missing, text); }), "Cannot open " + missing + ": No such file or directory.");
    // The string and the vector forms word this failure differently, and both texts are pinned.
    EXPECT_EQ(ThrownMessage([&] { ReadBinary(missing, vector); }),
              "Cannot open file " + missing + ": No such file or directory.");
    // A folder in the file's place raises the standard library's filesystem_error, a type that
    // callers must be ready for.
    EXPECT_THROW(ReadBinary(directory / "a", text), fs::filesystem_error);
}

TEST(BinaryFileTest, AFailedWriteKeepsTheOldFile) {
    TemporaryDirectory directory;
    const std::string path = directory / "file";
    WriteBinary(path, std::string("old"));
    // A file size limit makes the write itself fail, as a full disk would.
    EXPECT_EQ(Testing::RunInChild([&] {
                  // The limit is set in a child process so that it ends with that process and
                  // later tests can write freely. At 16 bytes, the write of 1000 has to fail
                  // partway.
                  Testing::LimitFileSize(16);
                  EXPECT_THROW(WriteBinary(path, std::string(1000, 'n')), Kor::Exception);
              }),
              0);
    EXPECT_EQ(ReadFileBytes(path), "old");
    // The one entry is the old file, so the failed write left no partial file beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory.Path()), fs::directory_iterator()), 1);
}

TEST(DateModifiedTest, GivesLocalCalendarFieldsWithMonthsFromZero) {
    TemporaryDirectory directory;
    const std::string path = directory / "file";
    WriteFileBytes(path, "x");
    // The fields run year, month, day, hour, minute, second, with the full year but the month
    // counted from zero: {2024, 2, 5, 14, 7, 9} is 5 March 2024, 14:07:09.
    for (const auto& date : {std::array<int, 6>{2024, 0, 1, 0, 0, 5}, std::array<int, 6>{2024, 2, 5, 14, 7, 9}}) {
        std::tm local{};
        local.tm_year = date[0] - 1900;
        local.tm_mon = date[1];
        local.tm_mday = date[2];
        local.tm_hour = date[3];
        local.tm_min = date[4];
        local.tm_sec = date[5];
        // A negative value lets mktime work out whether daylight saving applies on that date; a
        // fixed value could shift the hour by one.
        local.tm_isdst = -1;
        const utimbuf times{std::mktime(&local), std::mktime(&local)};
        ASSERT_EQ(utime(path.c_str(), &times), 0);
        const auto modified = DateModified(path);
        EXPECT_EQ(std::vector<int>(modified.begin(), modified.end()), std::vector<int>(date.begin(), date.end()));
    }
    EXPECT_THROW(DateModified(directory / "missing"), Kor::Exception);
}

TEST(SizeStringTest, WritesWidthTimesHeight) {
    EXPECT_EQ(SizeString(cv::Size(1920, 1080)), "1920 x 1080");
    // The numbers are written as they are, without a range check, so an unset or negative size
    // still gives a string.
    EXPECT_EQ(SizeString(cv::Size(-1, 0)), "-1 x 0");
}

} // namespace
} // namespace Kor::Sorn
