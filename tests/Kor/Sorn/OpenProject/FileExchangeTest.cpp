/*
 * Swaps the contents of two files, and moves a directory to a free name, with every test run under
 * both values of a boolean parameter. The fixture passes that value to a static switch in the
 * fault layer, writes two different texts and provides a spare path. Tests then call ExchangeFiles
 * or RenameWithoutReplacing, plainly or with a fault armed at a chosen call number, and read the
 * files back to see what a failure left behind.
 */
#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "Support/FileFaults.h"
#include "Kor/Sorn/Workspace/Recovery/FileExchange.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;
using Kor::Testing::ArmedFileFaults;
using Kor::Testing::FileFaults;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::WriteFileBytes;

namespace Kor::Sorn {
namespace {

// With the parameter true the exchange is reported as unsupported and takes three counted calls
// through the spare; with false it takes one.
class FileExchangeTest : public ::testing::TestWithParam<bool> {
protected:
    FileExchangeTest() {
        FileFaults::SetExchangeUnsupported(GetParam());
        WriteFileBytes(a, "contents of a");
        WriteFileBytes(b, "the contents of b");
    }
    // The switch is static and outlives the fixture, so without this reset later tests in the
    // process would inherit the last value.
    ~FileExchangeTest() override { FileFaults::SetExchangeUnsupported(false); }

    // The spare must be gone too: a failed exchange may not leave a file parked there.
    void ExpectOriginal() const {
        EXPECT_EQ(ReadFileBytes(a), "contents of a");
        EXPECT_EQ(ReadFileBytes(b), "the contents of b");
        EXPECT_FALSE(fs::exists(spare));
    }

    // Has to stay ahead of the paths: members are initialised in declaration order, and each path
    // is built from it.
    TemporaryDirectory directory;
    std::string a = directory / "a.ply";
    std::string b = directory / "b.ply";
    std::string spare = directory / "temp";
};

// A spare that an earlier crash left is in no exchange's way: one through the spare clears it,
// one in a single step leaves it to go with the temporary directory.
TEST_P(FileExchangeTest, ExchangesAndASecondExchangeRestores) {
    WriteFileBytes(spare, "left over by a crash");
    ExchangeFiles(a, b, spare);
    EXPECT_EQ(ReadFileBytes(a), "the contents of b");
    EXPECT_EQ(ReadFileBytes(b), "contents of a");
    ExchangeFiles(a, b, spare);
    EXPECT_EQ(ReadFileBytes(a), "contents of a");
    EXPECT_EQ(ReadFileBytes(b), "the contents of b");
    EXPECT_EQ(fs::exists(spare), !GetParam());
}

TEST_P(FileExchangeTest, AFailingRenameAtAnyStepLeavesBothFilesAsTheyWere) {
    std::int64_t calls = 0;
    {
        // No call has number -1, so the exchange succeeds and is merely counted.
        ArmedFileFaults counting(-1);
        ExchangeFiles(a, b, spare);
        calls = FileFaults::Count();
    }
    // Swaps back what the counting run swapped, so that ExpectOriginal can hold in the loop.
    ExchangeFiles(a, b, spare);
    ASSERT_EQ(calls, GetParam() ? 3 : 1);
    // With three calls, failAt runs through 0, 1 and 2. At 2 the two earlier renames have already
    // happened and must be taken back before the error reaches the caller.
    for (std::int64_t failAt = 0; failAt < calls; ++failAt) {
        {
            ArmedFileFaults fault(failAt);
            const auto message = Testing::ThrownMessage([&] { ExchangeFiles(a, b, spare); });
            EXPECT_NE(message.find("Input/output error"), std::string::npos) << message;
        }
        ExpectOriginal();
    }
}

TEST_P(FileExchangeTest, AMissingFileFailsWithoutTouchingTheOther) {
    fs::remove(b);
    EXPECT_NE(Testing::ThrownMessage([&] { ExchangeFiles(a, b, spare); }).find(b), std::string::npos);
    EXPECT_EQ(ReadFileBytes(a), "contents of a");
}

// A directory takes a free name, and never one that something already has, however the file
// system renames.
TEST_P(FileExchangeTest, RenamingWithoutReplacingNeverTakesAnExistingName) {
    const std::string source = directory / "Scan-3";
    fs::create_directories(source);
    WriteFileBytes(source + "/Scan-3.ply", "the new scan");
    const std::string moved = directory / "Scans/Scan-3";
    fs::create_directories(directory / "Scans");

    // The empty directory is the telling row: a plain POSIX rename silently replaces an empty
    // target directory, while it refuses a filled one, or a file when the source is a directory.
    const struct {
        const char* name;
        std::function<void()> occupy;
    } taken[] = {
        {"a scan directory",
         [&] {
             fs::create_directories(moved);
             WriteFileBytes(moved + "/Scan-3.ply", "an older scan");
         }},
        {"an empty directory", [&] { fs::create_directories(moved); }},
        {"a file", [&] { WriteFileBytes(moved, "a file"); }},
    };
    for (const auto& row : taken) {
        SCOPED_TRACE(row.name);
        fs::remove_all(moved);
        row.occupy();
        const std::string kept = moved + "/Scan-3.ply";
        // Only the first row has a file at this path; for the others the text stays empty and the
        // comparison below is skipped.
        const std::string before = fs::exists(kept) ? ReadFileBytes(kept) : std::string();
        EXPECT_EQ(Testing::ThrownMessage([&] { RenameWithoutReplacing(source, moved); }),
                  "Cannot rename " + source + " to " + moved + ".  " + moved + " already exists.");
        EXPECT_EQ(ReadFileBytes(source + "/Scan-3.ply"), "the new scan");
        if (!before.empty()) {
            EXPECT_EQ(ReadFileBytes(kept), before);
        }
    }

    fs::remove_all(moved);
    {
        // The name is free by now, so the failure can only come from the injected fault.
        ArmedFileFaults fault(0);
        EXPECT_NE(Testing::ThrownMessage([&] { RenameWithoutReplacing(source, moved); }).find("Input/output error"),
                  std::string::npos);
    }
    EXPECT_FALSE(fs::exists(moved)) << "a name claimed for the rename is given back";
    EXPECT_EQ(ReadFileBytes(source + "/Scan-3.ply"), "the new scan");

    RenameWithoutReplacing(source, moved);
    EXPECT_FALSE(fs::exists(source));
    EXPECT_EQ(ReadFileBytes(moved + "/Scan-3.ply"), "the new scan");
}

// Bool() yields false and true, hence the single step as well as the renames.
INSTANTIATE_TEST_SUITE_P(AtomicAndByRenames, FileExchangeTest, ::testing::Bool());

} // namespace
} // namespace Kor::Sorn
