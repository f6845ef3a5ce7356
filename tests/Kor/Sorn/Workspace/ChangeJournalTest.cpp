#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Kor/Sorn/Workspace/ChangeJournal.h"
#include "Kor/Sorn/Workspace/FileExchange.h"
#include "Support/ChildProcess.h"
#include "Support/FileFaults.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using Sorn::ChangeJournal;

// A workspace root with two files of a project, a name where the change may put a third, and the
// folder of the change's record.
class ChangeJournalTest : public ::testing::Test {
protected:
    ChangeJournalTest() {
        fs::create_directories(root + "/Project");
        fs::create_directories(directory);
        WriteFileBytes(a, "first");
        WriteFileBytes(b, "second");
    }

    // What each name holds; "" for nothing.
    std::map<std::string, std::string> Files() const {
        std::map<std::string, std::string> files;
        for (const auto& path : {a, b, c}) {
            files[path] = fs::exists(path) ? ReadFileBytes(path) : "";
        }
        return files;
    }

    std::map<std::string, std::string> Original() const { return {{a, "first"}, {b, "second"}, {c, ""}}; }

    void RecordAll(ChangeJournal& journal) const {
        for (const auto& path : {a, b, c}) {
            journal.Record(path);
        }
    }

    // The project's folder and the record's directory.
    Sorn::ChangeScope Scope() const { return {root, {root + "/Project", directory}}; }

    // Everything in the record's directory, folders included.
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(directory)) {
            names.push_back(fs::relative(entry.path(), directory).string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    TemporaryDirectory base;
    const std::string root = base / "Workspace";
    const std::string a = root + "/Project/a.ply";
    const std::string b = root + "/Project/b.ply";
    const std::string c = root + "/Project/Temp.ply";
    const std::string directory = root + "/Temporary/Project-1";
};

struct Change {
    std::string name;
    std::function<void(const std::string& a, const std::string& b, const std::string& c, const std::string& spare)> run;
};

void PrintTo(const Change& change, std::ostream* out) {
    *out << change.name;
}

void Replace(const std::string& path, const std::string& bytes) {
    WriteFileBytes(path + ".new", bytes);
    Sorn::RenameFile(path + ".new", path);
}

class ChangeJournalPutBack : public ChangeJournalTest, public ::testing::WithParamInterface<Change> {};

// Whatever a change did to the recorded names before it was cut off, putting its record back
// gives each its first file again and removes what it made, also when the put-back is itself
// cut off at any of its steps and run again; on a file system without hard links or an atomic
// exchange (as FAT) too, where the record holds copies.
TEST_P(ChangeJournalPutBack, GivesEveryRecordedNameItsFirstFile) {
    const auto& change = GetParam();
    const auto spare = directory + "/temp";
    for (const bool withoutLinks : {false, true}) {
        SCOPED_TRACE(withoutLinks ? "a file system without links" : "a file system with links");
        fs::remove_all(directory);
        fs::remove(c);
        WriteFileBytes(a, "first");
        WriteFileBytes(b, "second");
        FileFaults::SetLinksUnsupported(withoutLinks);
        FileFaults::SetExchangeUnsupported(withoutLinks);
        ASSERT_EQ(RunInChild([&] {
                      ChangeJournal journal(Scope(), directory);
                      RecordAll(journal);
                      change.run(a, b, c, spare);
                      // Cut off before the change stands, as a crash would.
                      _exit(0);
                  }),
                  0);
        ASSERT_NE(Files(), Original());
        ASSERT_TRUE(ChangeJournal::Left(directory));

        for (std::int64_t step = 0;; ++step) {
            ASSERT_LT(step, 100);
            const int status = RunInChild([&] {
                FileFaults::ArmSteps(step);
                ChangeJournal::PutBackLeft(Scope(), directory);
            });
            if (status == 0) {
                break;
            }
            ASSERT_EQ(status, 128 + SIGKILL);
        }
        FileFaults::SetLinksUnsupported(false);
        FileFaults::SetExchangeUnsupported(false);
        EXPECT_EQ(Files(), Original());
        EXPECT_FALSE(ChangeJournal::Left(directory));
        EXPECT_FALSE(ChangeJournal::PutBackLeft(Scope(), directory)) << "a record that is put back stays put back";
        EXPECT_EQ(Files(), Original());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ChangeJournalPutBack,
    ::testing::Values(
        Change{"BothExchanged", [](auto& a, auto& b, auto&, auto& spare) { Sorn::ExchangeFiles(a, b, spare); }},
        Change{"ExchangedHalfWayByRenamesThroughASpare",
               [](auto& a, auto& b, auto&, auto& spare) {
                   Sorn::RenameFile(b, spare);
                   Sorn::RenameFile(a, b);
               }},
        Change{"OneReplacedByANewFile", [](auto& a, auto&, auto&, auto&) { Replace(a, "changed"); }},
        Change{"OneDeleted", [](auto& a, auto&, auto&, auto&) { fs::remove(a); }},
        Change{"OneMovedAwayAndTheOtherChanged",
               [](auto& a, auto& b, auto&, auto& spare) {
                   Sorn::RenameFile(a, spare);
                   Replace(b, "changed");
               }},
        Change{"ANewFileWhereThereWasNone", [](auto&, auto&, auto& c, auto&) { WriteFileBytes(c, "new"); }},
        Change{"ANewFileExchangedInAndMovedOn",
               [](auto& a, auto&, auto& c, auto& spare) {
                   WriteFileBytes(c, "new");
                   Sorn::ExchangeFiles(c, a, spare);
                   Sorn::RenameFile(c, spare + "-old");
               }}),
    [](const ::testing::TestParamInfo<Change>& info) { return info.param.name; });

TEST_F(ChangeJournalTest, ACommittedChangeStandsAndItsFolderServesTheNextRecord) {
    {
        ChangeJournal journal(Scope(), directory);
        RecordAll(journal);
        Replace(a, "changed");
        WriteFileBytes(c, "new");
        journal.Commit();
    }
    EXPECT_EQ(Files(), (std::map<std::string, std::string>{{a, "changed"}, {b, "second"}, {c, "new"}}));
    EXPECT_FALSE(ChangeJournal::PutBackLeft(Scope(), directory));
    EXPECT_EQ(Entries(), std::vector<std::string>{"Committed"});

    // The next record needs no new folder, so a change of renames alone, as an undo of a
    // smoothing, still runs on a full disk.
    FileFaults::ArmFullDisk();
    {
        ChangeJournal journal(Scope(), directory);
        journal.Record(a);
        journal.Record(b);
        Sorn::ExchangeFiles(a, b, directory + "/temp");
        journal.Commit();
    }
    FileFaults::Disarm();
    EXPECT_EQ(ReadFileBytes(a), "second");
    EXPECT_EQ(ReadFileBytes(b), "changed");
    EXPECT_EQ(Entries(), std::vector<std::string>{"Committed"});
}

TEST_F(ChangeJournalTest, AChangeThatFailsIsPutBackAtOnceAndLeavesTheFolderAsItWas) {
    for (const bool committedBefore : {false, true}) {
        SCOPED_TRACE(committedBefore ? "after a committed change" : "first change");
        const auto entries = Entries();
        try {
            ChangeJournal journal(Scope(), directory);
            RecordAll(journal);
            Sorn::ExchangeFiles(a, b, directory + "/temp");
            WriteFileBytes(c, "new");
            throw std::runtime_error("a later step fails");
        } catch (const std::runtime_error&) {}
        EXPECT_EQ(Files(), Original());
        fs::remove(directory + "/temp");
        EXPECT_EQ(Entries(), entries);
        if (!committedBefore) {
            ChangeJournal journal(Scope(), directory);
            journal.Commit();
        }
    }
}

// A record that cannot be put back stays, and no change builds on the files it would put back;
// once the cause is gone, the next change puts it back first.
TEST_F(ChangeJournalTest, ARecordThatCannotBePutBackRefusesTheNextChangeUntilItIs) {
    try {
        ChangeJournal journal(Scope(), directory);
        RecordAll(journal);
        Replace(a, "changed");
        FileFaults::ArmCalls(FileFaults::Calls::Renames, EROFS, 0, true);
        throw std::runtime_error("a later step fails");
    } catch (const std::runtime_error&) {}
    EXPECT_EQ(ReadFileBytes(a), "changed");
    EXPECT_TRUE(ChangeJournal::Left(directory));
    EXPECT_NE(ThrownMessage([&] { ChangeJournal next(Scope(), directory); }).find("Read-only file system"),
              std::string::npos);
    FileFaults::Disarm();

    {
        ChangeJournal next(Scope(), directory);
        EXPECT_EQ(Files(), Original());
        next.Commit();
    }
    EXPECT_FALSE(ChangeJournal::Left(directory));
}

// The record's folder lies in the workspace, which other programs and uploaded archives may fill
// too: no name in it reaches a file outside the change's folders or puts a file over a folder,
// and no path outside them is recorded.
TEST_F(ChangeJournalTest, NothingOutsideTheFoldersOfTheChangeIsRecordedOrPutBack) {
    const std::string outside = base / "outside.txt";
    const std::string otherProject = root + "/Other/file.ply";
    fs::create_directories(root + "/Other");
    WriteFileBytes(outside, "keep");
    WriteFileBytes(otherProject, "keep");
    {
        ChangeJournal journal(Scope(), directory);
        for (const auto& path : {outside, otherProject}) {
            EXPECT_NE(ThrownMessage([&] { journal.Record(path); }).find("lies outside the folders of the change"),
                      std::string::npos)
                << path;
        }
        journal.Commit();
    }
    fs::create_directories(directory + "/Change");
    for (const auto* name : {"K-..%2Foutside.txt", "A-..%2Foutside.txt", "K-%2Fetc%2Fhostname", "K-Other%2Ffile.ply",
                             "A-Other%2Ffile.ply", "K-Project", "Stray"}) {
        WriteFileBytes(directory + "/Change/" + name, "hostile");
    }
    EXPECT_TRUE(ChangeJournal::PutBackLeft(Scope(), directory));
    EXPECT_EQ(ReadFileBytes(outside), "keep");
    EXPECT_EQ(ReadFileBytes(otherProject), "keep");
    EXPECT_TRUE(fs::is_directory(root + "/Project"));
    EXPECT_EQ(Files(), Original());
    EXPECT_FALSE(ChangeJournal::Left(directory));
}

} // namespace
} // namespace Kor::Testing
