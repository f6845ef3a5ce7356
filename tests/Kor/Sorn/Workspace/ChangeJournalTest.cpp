#include <cerrno>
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
#include "Support/CrashSweep.h"
#include "Support/FileFaults.h"
#include "Support/FolderTimes.h"
#include "Support/LogCapture.h"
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

    // Puts back the record left in the directory, killed at each of its steps in turn and run
    // again, until it runs to its end.
    void PutBackCutAtEveryStep() const {
        KillSweep sweep;
        sweep.what = "the put-back";
        sweep.limit = 200;
        sweep.runKilledAt = [&](std::int64_t step) {
            return RunInChild([&] {
                FileFaults::ArmSteps(step);
                ChangeJournal::PutBackLeft(Scope(), directory);
            });
        };
        SweepKills(sweep);
    }

    // The project's folder, to which the change belongs, and the record's directory.
    Sorn::ChangeScope Scope() const { return {root, {project, directory}, project}; }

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
    const std::string project = root + "/Project";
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

        ASSERT_NO_FATAL_FAILURE(PutBackCutAtEveryStep());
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

TEST_F(ChangeJournalTest, ACommittedChangeStandsAndItsEmptiedFolderServesTheNextRecord) {
    {
        ChangeJournal journal(Scope(), directory);
        RecordAll(journal);
        Replace(a, "changed");
        WriteFileBytes(c, "new");
        journal.Commit();
    }
    EXPECT_EQ(Files(), (std::map<std::string, std::string>{{a, "changed"}, {b, "second"}, {c, "new"}}));
    EXPECT_FALSE(ChangeJournal::PutBackLeft(Scope(), directory));
    EXPECT_EQ(Entries(), std::vector<std::string>{"Change"});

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
    EXPECT_EQ(Entries(), std::vector<std::string>{"Change"});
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

// What befalls the project's folder between a change cut short and the put-back of its record.
struct FolderFate {
    std::string name;
    // Whether the record names its folder; those of the earlier form do not.
    bool named;
    std::function<void(const std::string& project, const std::string& elsewhere)> befall;
    bool putBack;
};

void PrintTo(const FolderFate& fate, std::ostream* out) {
    *out << fate.name;
}

// A folder as a new project of the same number fills it.
void MakeOtherProject(const std::string& folder) {
    fs::create_directories(folder);
    for (const auto* name : {"a.ply", "b.ply", "Temp.ply"}) {
        WriteFileBytes(folder + "/" + name, std::string("other ") + name);
    }
}

class ChangeJournalOwner : public ChangeJournalTest, public ::testing::WithParamInterface<FolderFate> {};

// A record is put back onto the folder that it was made for alone, wherever that folder was in
// between; one whose folder is gone or was replaced is deleted with a warning, files kept
// included, and leaves what is there as it is. A record of the earlier form names no folder: it
// is put back whenever its folder is there.
TEST_P(ChangeJournalOwner, PutsBackOntoItsOwnFolderAlone) {
    const auto& fate = GetParam();
    auto scope = Scope();
    if (!fate.named) {
        scope.owner.clear();
    }
    ASSERT_EQ(RunInChild([&] {
                  ChangeJournal journal(scope, directory);
                  RecordAll(journal);
                  Replace(a, "changed");
                  fs::remove(b);
                  WriteFileBytes(c, "made");
                  _exit(0);
              }),
              0);
    fate.befall(project, root + "/Elsewhere");
    const auto found = Files();
    const bool folder = fs::exists(project);

    LogCapture log;
    EXPECT_EQ(ChangeJournal::PutBackLeft(Scope(), directory), fate.putBack);
    if (fate.putBack) {
        EXPECT_EQ(Files(), Original());
    } else {
        EXPECT_EQ(Files(), found);
        EXPECT_EQ(fs::exists(project), folder);
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Deleting the record"));
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, project));
    }
    EXPECT_FALSE(ChangeJournal::Left(directory));
    EXPECT_TRUE(fs::is_empty(directory + "/Change")) << "the record keeps files";
}

void LeaveAlone(const std::string&, const std::string&) {}

void MoveAwayAndBack(const std::string& project, const std::string& elsewhere) {
    fs::rename(project, elsewhere);
    fs::rename(elsewhere, project);
}

void Delete(const std::string& project, const std::string&) {
    fs::remove_all(project);
}

void DeleteAndMakeAnew(const std::string& project, const std::string&) {
    AwaitLaterFolderTime(project);
    fs::remove_all(project);
    MakeOtherProject(project);
}

void DeleteAndMoveAnotherIn(const std::string& project, const std::string& elsewhere) {
    MakeOtherProject(elsewhere);
    fs::remove_all(project);
    fs::rename(elsewhere, project);
}

INSTANTIATE_TEST_SUITE_P(Folders, ChangeJournalOwner,
                         ::testing::Values(FolderFate{"TheSameFolder", true, LeaveAlone, true},
                                           FolderFate{"TheSameFolderMovedAwayAndBack", true, MoveAwayAndBack, true},
                                           FolderFate{"TheFolderDeleted", true, Delete, false},
                                           FolderFate{"ANewFolderMadeInItsPlace", true, DeleteAndMakeAnew, false},
                                           FolderFate{"AFolderMadeElsewhereMovedInItsPlace", true,
                                                      DeleteAndMoveAnotherIn, false},
                                           FolderFate{"AnEarlierRecordOntoItsFolder", false, LeaveAlone, true},
                                           FolderFate{"AnEarlierRecordWithItsFolderDeleted", false, Delete, false}),
                         [](const ::testing::TestParamInfo<FolderFate>& info) { return info.param.name; });

// Scans of a project and their undo copies in the record's directory, named as sets of
// exchanges: "0" pairs every scan with its copy, "1" the first scan with the second copy (when
// there are two).
class ExchangeSetTest : public ChangeJournalTest {
public:
    using ChangeJournalTest::directory;

    void Make(std::size_t count) {
        fs::remove_all(root);
        scans.clear();
        copies.clear();
        for (std::size_t i = 0; i < count; ++i) {
            scans.push_back(root + "/Project/Scans/Scan-" + std::to_string(i) + "/Scan-" + std::to_string(i) + ".ply");
            copies.push_back(directory + "/UndoScan-" + std::to_string(i) + ".ply");
            fs::create_directories(fs::path(scans.back()).parent_path());
            fs::create_directories(directory);
            WriteFileBytes(scans.back(), "scan " + std::to_string(i));
            WriteFileBytes(copies.back(), "copy " + std::to_string(i));
        }
        ASSERT_TRUE(ChangeJournal::NameExchanges(Scope(), Set("0"), Pairs()));
        if (count > 1) {
            ASSERT_TRUE(ChangeJournal::NameExchanges(Scope(), Set("1"), {{scans[0], copies[1]}}));
        }
    }

    std::string Set(const std::string& name) const { return ChangeJournal::ExchangesFolder(directory, name); }

    std::vector<std::pair<std::string, std::string>> Pairs() const {
        std::vector<std::pair<std::string, std::string>> pairs;
        for (std::size_t i = 0; i < scans.size(); ++i) {
            pairs.emplace_back(scans[i], copies[i]);
        }
        return pairs;
    }

    void ExchangeAll() const {
        for (std::size_t i = 0; i < scans.size(); ++i) {
            Sorn::ExchangeFiles(scans[i], copies[i], directory + "/temp");
        }
    }

    // What each scan and copy holds, in order; "" for nothing.
    std::vector<std::string> Contents() const {
        std::vector<std::string> contents;
        for (const auto* files : {&scans, &copies}) {
            for (const auto& path : *files) {
                contents.push_back(fs::exists(path) ? ReadFileBytes(path) : "");
            }
        }
        return contents;
    }

    std::size_t EntryCount() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(directory + "/Change"), {}));
    }

    std::vector<std::string> scans;
    std::vector<std::string> copies;
};

struct Exchanges {
    std::string name;
    std::size_t scans;
    // The contents after the change, as Contents gives them.
    std::vector<std::string> after;
    std::function<void(ChangeJournal& journal, ExchangeSetTest& files)> run;
    bool withoutAtomicExchange = false;
    // A scan kept before or after its exchange is put back from what was kept; its copy is not
    // recorded, as undo copies go with the temporary area at the next start.
    bool scansOnly = false;
};

void PrintTo(const Exchanges& exchanges, std::ostream* out) {
    *out << exchanges.name;
}

class ExchangeSetCrash : public ExchangeSetTest, public ::testing::WithParamInterface<Exchanges> {
protected:
    void Run(ChangeJournal& journal) { GetParam().run(journal, *this); }
};

// A change of exchanges, alone or with files kept and replaced around them, killed at each of its
// steps and of its commit, then put back, which is killed at each of its own steps in turn: the
// files are always all as before or all as after, and the first entry's removal is what decides.
TEST_P(ExchangeSetCrash, LeavesTheFilesAsBeforeOrAsAfter) {
    const auto& change = GetParam();
    const auto contents = [&] {
        auto contents = Contents();
        if (change.scansOnly) {
            contents.resize(change.scans);
        }
        return contents;
    };
    BeforeOrAfterSweep<std::vector<std::string>> sweep;
    sweep.what = "the change";
    sweep.subject = "what the files hold";
    sweep.limit = 200;
    sweep.fresh = [&] { Make(change.scans); };
    sweep.runKilledAt = [&](std::int64_t kill) {
        return RunInChild([&] {
            FileFaults::SetExchangeUnsupported(change.withoutAtomicExchange);
            ChangeJournal journal(Scope(), directory);
            FileFaults::ArmSteps(kill);
            Run(journal);
            journal.Commit();
        });
    };
    sweep.restart = [&] {
        PutBackCutAtEveryStep();
        EXPECT_FALSE(ChangeJournal::Left(directory));
        return contents();
    };
    Make(change.scans);
    sweep.before = contents();
    sweep.after = change.after;
    ASSERT_NO_FATAL_FAILURE(SweepBeforeOrAfter(sweep));
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ExchangeSetCrash,
    ::testing::Values(Exchanges{"OneSetOfThreeScans",
                                3,
                                {"copy 0", "copy 1", "copy 2", "scan 0", "scan 1", "scan 2"},
                                [](ChangeJournal& journal, ExchangeSetTest& files) {
                                    journal.RecordExchanges(files.Set("0"), files.Pairs());
                                    files.ExchangeAll();
                                }},
                      Exchanges{"ThroughTheSpareWhereNoExchangeIsAtomic",
                                3,
                                {"copy 0", "copy 1", "copy 2", "scan 0", "scan 1", "scan 2"},
                                [](ChangeJournal& journal, ExchangeSetTest& files) {
                                    journal.RecordExchanges(files.Set("0"), files.Pairs());
                                    files.ExchangeAll();
                                },
                                true},
                      Exchanges{"TwoSetsExchangingOneScanInTurn",
                                2,
                                {"scan 1", "copy 1", "scan 0", "copy 0"},
                                [](ChangeJournal& journal, ExchangeSetTest& files) {
                                    journal.RecordExchanges(files.Set("0"), files.Pairs());
                                    files.ExchangeAll();
                                    journal.RecordExchanges(files.Set("1"), {{files.scans[0], files.copies[1]}});
                                    Sorn::ExchangeFiles(files.scans[0], files.copies[1], files.directory + "/temp");
                                }},
                      Exchanges{"AScanReplacedAfterItsExchange",
                                2,
                                {"cut", "copy 1"},
                                [](ChangeJournal& journal, ExchangeSetTest& files) {
                                    journal.RecordExchanges(files.Set("0"), files.Pairs());
                                    files.ExchangeAll();
                                    journal.Record(files.scans[0]);
                                    Replace(files.scans[0], "cut");
                                },
                                false,
                                true},
                      Exchanges{"AScanReplacedBeforeItsExchange",
                                2,
                                {"copy 0", "copy 1"},
                                [](ChangeJournal& journal, ExchangeSetTest& files) {
                                    journal.Record(files.scans[0]);
                                    Replace(files.scans[0], "cut");
                                    journal.RecordExchanges(files.Set("0"), files.Pairs());
                                    files.ExchangeAll();
                                },
                                false,
                                true}),
    [](const ::testing::TestParamInfo<Exchanges>& info) { return info.param.name; });

// However many scans a set holds, its exchange is recorded by a few entries, which need no free
// block, and a record cut off in the middle of many exchanges is put back whole.
TEST_F(ExchangeSetTest, ManyScansTakeAFewEntriesAndAreAllPutBack) {
    Make(60);
    const auto before = Contents();
    // As an earlier change of the project left it.
    fs::create_directories(directory + "/Change");
    std::size_t entries = 0;
    ASSERT_EQ(RunInChild([&] {
                  FileFaults::ArmFullDisk();
                  ChangeJournal journal(Scope(), directory);
                  journal.RecordExchanges(Set("0"), Pairs());
                  for (std::size_t i = 0; i < 37; ++i) {
                      Sorn::ExchangeFiles(scans[i], copies[i], directory + "/temp");
                  }
                  _exit(0);
              }),
              0);
    entries = EntryCount();
    EXPECT_GT(entries, 1u);
    EXPECT_LT(entries, 10u);
    EXPECT_NE(Contents(), before);
    EXPECT_TRUE(ChangeJournal::PutBackLeft(Scope(), directory));
    EXPECT_EQ(Contents(), before);
    EXPECT_EQ(EntryCount(), 0u);
}

// A later step of the change, the replacement of an exchanged scan, fails, and the steps take
// themselves back before the record is put back: the record then finds every file as it was
// before the change and leaves it so, the copies included.
TEST_F(ExchangeSetTest, StepsTakenBackLeaveTheRecordNothingToPutBack) {
    Make(2);
    const auto before = Contents();
    const auto written = root + "/Project/Scans/Scan-0/Temp.ply";
    const auto spare = directory + "/temp";
    {
        ChangeJournal journal(Scope(), directory);
        journal.RecordExchanges(Set("0"), Pairs());
        ExchangeAll();
        journal.Record(scans[0]);
        journal.Record(written);
        WriteFileBytes(written, "cut");
        Sorn::ExchangeFiles(written, scans[0], spare);
        // Taken back, latest first, as a failing step does.
        Sorn::ExchangeFiles(written, scans[0], spare);
        fs::remove(written);
        ExchangeAll();
    }
    EXPECT_EQ(Contents(), before);
    EXPECT_FALSE(fs::exists(written));
}

// A change of the scans cut short, and then the folder of scan 1 deleted by hand.
struct LostFolder {
    std::string name;
    std::function<void(ChangeJournal& journal, ExchangeSetTest& files)> change;
    bool withoutAtomicExchange = false;
};

void PrintTo(const LostFolder& lost, std::ostream* out) {
    *out << lost.name;
}

class ExchangeSetLostFolder : public ExchangeSetTest, public ::testing::WithParamInterface<LostFolder> {
protected:
    void Change(ChangeJournal& journal) { GetParam().change(journal, *this); }
};

// The scan whose folder is gone can get no file back: it is passed over with a warning, the
// others are put back, and the record goes, so that the project opens as it would without it.
TEST_P(ExchangeSetLostFolder, TheOtherScansArePutBack) {
    Make(4);
    ASSERT_EQ(RunInChild([&] {
                  FileFaults::SetExchangeUnsupported(GetParam().withoutAtomicExchange);
                  ChangeJournal journal(Scope(), directory);
                  Change(journal);
                  _exit(0);
              }),
              0);
    const std::string lost = fs::path(scans[1]).parent_path();
    fs::remove_all(lost);

    LogCapture log;
    EXPECT_NO_THROW(ChangeJournal::PutBackLeft(Scope(), directory));
    for (const std::size_t i : {0, 2, 3}) {
        EXPECT_EQ(ReadFileBytes(scans[i]), "scan " + std::to_string(i));
    }
    EXPECT_FALSE(fs::exists(lost)) << "the put-back makes a folder that was deleted";
    EXPECT_TRUE(log.Contains(google::GLOG_WARNING, scans[1]));
    EXPECT_FALSE(ChangeJournal::Left(directory));
}

void ExchangeThree(ExchangeSetTest& files) {
    for (std::size_t i = 0; i < 3; ++i) {
        Sorn::ExchangeFiles(files.scans[i], files.copies[i], files.directory + "/temp");
    }
}

INSTANTIATE_TEST_SUITE_P(Changes, ExchangeSetLostFolder,
                         ::testing::Values(LostFolder{"AfterThreeOfFourExchanges",
                                                      [](ChangeJournal& journal, ExchangeSetTest& files) {
                                                          journal.RecordExchanges(files.Set("0"), files.Pairs());
                                                          ExchangeThree(files);
                                                      }},
                                           LostFolder{"WithTheFourthHalfWayThroughTheSpare",
                                                      [](ChangeJournal& journal, ExchangeSetTest& files) {
                                                          journal.RecordExchanges(files.Set("0"), files.Pairs());
                                                          ExchangeThree(files);
                                                          Sorn::RenameFile(files.copies[3], files.directory + "/temp");
                                                          Sorn::RenameFile(files.scans[3], files.copies[3]);
                                                      },
                                                      true},
                                           LostFolder{"KeptFilesTheLostOneFirst",
                                                      [](ChangeJournal& journal, ExchangeSetTest& files) {
                                                          for (const std::size_t i : {1, 2}) {
                                                              journal.Record(files.scans[i]);
                                                              Replace(files.scans[i], "cut");
                                                          }
                                                      }}),
                         [](const ::testing::TestParamInfo<LostFolder>& info) { return info.param.name; });

// Only a folder that is gone lets the put-back pass a file over: any other failure stops it as
// before, with the record left for the next attempt.
TEST_F(ExchangeSetTest, AnyOtherFailureStillStopsThePutBack) {
    struct Case {
        std::string name;
        std::function<void(const std::string& folder)> befall;
        std::string cause;
    };
    for (const auto& row : std::vector<Case>{{"a file in the folder's place",
                                              [](const std::string& folder) {
                                                  fs::remove_all(folder);
                                                  WriteFileBytes(folder, "file");
                                              },
                                              "Not a directory"},
                                             {"renames refused besides",
                                              [](const std::string& folder) {
                                                  fs::remove_all(folder);
                                                  FileFaults::ArmCalls(FileFaults::Calls::Renames, EACCES, 0, true);
                                              },
                                              "Permission denied"}}) {
        SCOPED_TRACE(row.name);
        Make(4);
        ASSERT_EQ(RunInChild([&] {
                      ChangeJournal journal(Scope(), directory);
                      journal.RecordExchanges(Set("0"), Pairs());
                      ExchangeAll();
                      _exit(0);
                  }),
                  0);
        row.befall(fs::path(scans[1]).parent_path());
        EXPECT_NE(ThrownMessage([&] { ChangeJournal::PutBackLeft(Scope(), directory); }).find(row.cause),
                  std::string::npos);
        FileFaults::Disarm();
        EXPECT_TRUE(ChangeJournal::Left(directory));
    }
}

// Names that do not pair files of the change's folders, put there by another program or an
// archive, exchange nothing.
TEST_F(ExchangeSetTest, PairsOutsideTheFoldersOfTheChangeAreNotExchanged) {
    Make(1);
    const std::string outside = base / "outside.txt";
    WriteFileBytes(outside, "keep");
    EXPECT_FALSE(ChangeJournal::NameExchanges(Scope(), Set("2"), {{outside, copies[0]}}));
    EXPECT_FALSE(fs::exists(Set("2")));
    for (const auto* name : {"..%2F..%2F..%2Foutside.txt=Temporary%2FProject-1%2FUndoScan-0.ply",
                             "Temporary%2FProject-1%2FUndoScan-0.ply=..%2F..%2Foutside.txt", "NoPair"}) {
        WriteFileBytes(Set("0") + "/" + name, "");
    }
    {
        ChangeJournal journal(Scope(), directory);
        journal.RecordExchanges(Set("0"), Pairs());
        ExchangeAll();
    }
    EXPECT_EQ(ReadFileBytes(outside), "keep");
    EXPECT_EQ(Contents(), (std::vector<std::string>{"scan 0", "copy 0"}));
}

} // namespace
} // namespace Kor::Testing
