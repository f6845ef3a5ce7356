#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "Kor/Core/System.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeJournal.h"
#include "Kor/Sorn/Workspace/Recovery/ChangePutBack.h"
#include "Kor/Sorn/Workspace/Recovery/ChangeRecordNames.h"
#include "Kor/Sorn/Workspace/Recovery/ContentDigest.h"
#include "Kor/Sorn/Workspace/Recovery/FileExchange.h"
#include "Support/ChildProcess.h"
#include "Support/CopyingTools.h"
#include "Support/CrashSweep.h"
#include "Support/FileFaults.h"
#include "Support/FileObstacles.h"
#include "Support/LogCapture.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

using Sorn::ChangeJournal;

// Puts a new file with the bytes in the path's place, as the engine's changes do: the record
// learns of the new file before it takes the place.
void Replace(ChangeJournal& journal, const std::string& path, const std::string& bytes) {
    WriteFileBytes(path + ".new", bytes);
    journal.Replacing(path, path + ".new");
    Sorn::RenameFile(path + ".new", path);
}

// A workspace root with two files of a project, a name where the change may put a third, and the
// folder of the change's record.
class ChangeJournalTest : public ::testing::Test {
protected:
    ChangeJournalTest() {
        fs::create_directories(root + "/Project");
        fs::create_directories(directory);
        WriteFileBytes(a, "first");
        WriteFileBytes(b, "second");
        WriteFileBytes(identity, "project");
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

    // The project's folder, to which the change belongs, known by its identity file, and the
    // record's directory; those of a copy of the root when given.
    Sorn::ChangeScope Scope(const std::string& at = {}) const {
        const std::string place = at.empty() ? root : at;
        const auto moved = [&](const std::string& path) { return place + path.substr(root.size()); };
        return {place, {moved(project), moved(directory)}, moved(project), moved(identity)};
    }

    // What a, b, c and the identity file hold, in the root or a copy of it; "" for nothing.
    std::map<std::string, std::string> FilesAndIdentity(const std::string& at = {}) const {
        std::map<std::string, std::string> files;
        for (const auto& path : {a, b, c, identity}) {
            const std::string moved = (at.empty() ? root : at) + path.substr(root.size());
            files[path] = fs::exists(moved) ? ReadFileBytes(moved) : "";
        }
        return files;
    }

    std::map<std::string, std::string> OriginalAndIdentity() const {
        auto original = Original();
        original[identity] = "project";
        return original;
    }

    // A change that replaces a, deletes b, makes c and, when asked, replaces the identity file,
    // cut short before it stands, as a crash leaves it.
    void CutShortAChange(bool identityReplaced, const Sorn::ChangeScope& scope) const {
        ASSERT_EQ(RunInChild([&] {
                      ChangeJournal journal(scope, directory);
                      RecordAll(journal);
                      Replace(journal, a, "changed");
                      fs::remove(b);
                      WriteFileBytes(c, "made");
                      if (identityReplaced) {
                          Replace(journal, identity, "project after the change");
                      }
                      _exit(0);
                  }),
                  0);
    }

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
    const std::string identity = root + "/Project/Project.json";
    const std::string directory = root + "/Temporary/Project-1";
};

struct Change {
    std::string name;
    std::function<void(ChangeJournal& journal, const std::string& a, const std::string& b, const std::string& c,
                       const std::string& spare)>
        run;
};

void PrintTo(const Change& change, std::ostream* out) {
    *out << change.name;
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
                      change.run(journal, a, b, c, spare);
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

INSTANTIATE_TEST_SUITE_P(Changes, ChangeJournalPutBack,
                         ::testing::Values(
                             Change{"BothExchanged", [](auto&, auto& a, auto& b, auto&,
                                                        auto& spare) { Sorn::ExchangeFiles(a, b, spare); }},
                             Change{"ExchangedHalfWayByRenamesThroughASpare",
                                    [](auto&, auto& a, auto& b, auto&, auto& spare) {
                                        Sorn::RenameFile(b, spare);
                                        Sorn::RenameFile(a, b);
                                    }},
                             Change{"OneReplacedByANewFile", [](auto& journal, auto& a, auto&, auto&,
                                                                auto&) { Replace(journal, a, "changed"); }},
                             Change{"OneDeleted", [](auto&, auto& a, auto&, auto&, auto&) { fs::remove(a); }},
                             Change{"OneMovedAwayAndTheOtherChanged",
                                    [](auto& journal, auto& a, auto& b, auto&, auto& spare) {
                                        Sorn::RenameFile(a, spare);
                                        Replace(journal, b, "changed");
                                    }},
                             Change{"ANewFileWhereThereWasNone",
                                    [](auto&, auto&, auto&, auto& c, auto&) { WriteFileBytes(c, "new"); }},
                             Change{"ANewFileExchangedInAndMovedOn",
                                    [](auto& journal, auto& a, auto&, auto& c, auto& spare) {
                                        WriteFileBytes(c, "new");
                                        journal.Replacing(a, c);
                                        Sorn::ExchangeFiles(c, a, spare);
                                        Sorn::RenameFile(c, spare + "-old");
                                    }}),
                         [](const ::testing::TestParamInfo<Change>& info) { return info.param.name; });

// A committed change leaves its folder holding only a spare copy of the identity file, which it
// kept in its first entry and which serves the next record while that file stays as it was.
TEST_F(ChangeJournalTest, ACommittedChangeStandsAndItsEmptiedFolderServesTheNextRecord) {
    const auto spareOnly = [&] {
        const auto entries = Entries();
        return entries.size() == 2 && entries[0] == "Change" && entries[1].rfind("Change/Keeping~", 0) == 0;
    };
    {
        ChangeJournal journal(Scope(), directory);
        RecordAll(journal);
        Replace(journal, a, "changed");
        WriteFileBytes(c, "new");
        journal.Commit();
    }
    EXPECT_EQ(Files(), (std::map<std::string, std::string>{{a, "changed"}, {b, "second"}, {c, "new"}}));
    EXPECT_FALSE(ChangeJournal::PutBackLeft(Scope(), directory));
    EXPECT_TRUE(spareOnly()) << ::testing::PrintToString(Entries());

    // The next record needs no new folder nor a new copy, so a change of renames alone, as an
    // undo of a smoothing, still runs on a full disk; and so it does where the identity file
    // changed since, with a second name of it, which leaves the spare as it was.
    for (const bool identityChanged : {false, true}) {
        SCOPED_TRACE(identityChanged ? "identity file changed" : "identity file as it was");
        if (identityChanged) {
            WriteFileBytes(identity, "PROJECT");
        }
        FileFaults::ArmFullDisk();
        {
            ChangeJournal journal(Scope(), directory);
            journal.Record(a);
            journal.Record(b);
            Sorn::ExchangeFiles(a, b, directory + "/temp");
            journal.Commit();
        }
        FileFaults::Disarm();
        EXPECT_EQ(ReadFileBytes(a), identityChanged ? "changed" : "second");
        EXPECT_EQ(ReadFileBytes(b), identityChanged ? "second" : "changed");
        EXPECT_TRUE(spareOnly()) << ::testing::PrintToString(Entries());
    }
}

// The identity file written over in place with the same size between two changes, or while a
// record keeps it: a change cut short after that gives it back what it held when that change
// began, never what a spare of an earlier state held, and the bytes written over in place while
// the record stood are the user's, which the record's copy does not take.
TEST_F(ChangeJournalTest, TheIdentityFileGetsBackWhatItHeldWhenTheChangeBegan) {
    // With its time set back to the spare's, as touch -r leaves it, only its bytes tell it from
    // the spare.
    for (const bool timeSetBack : {true, false}) {
        SCOPED_TRACE(timeSetBack ? "its time set back" : "a new time");
        {
            ChangeJournal journal(Scope(), directory);
            journal.Record(a);
            journal.Commit();
        }
        if (timeSetBack) {
            WriteOverWithItsSizeAndTime(identity);
        } else {
            WriteFileBytes(identity, "PROJECT");
        }
        const std::string written = ReadFileBytes(identity);
        ASSERT_EQ(RunInChild([&] {
                      ChangeJournal journal(Scope(), directory);
                      journal.Record(a);
                      Replace(journal, identity, "project after the change");
                      _exit(0);
                  }),
                  0);
        EXPECT_TRUE(ChangeJournal::PutBackLeft(Scope(), directory));
        EXPECT_EQ(ReadFileBytes(identity), written);
    }

    ASSERT_EQ(RunInChild([&] {
                  ChangeJournal journal(Scope(), directory);
                  journal.Record(a);
                  Replace(journal, a, "changed");
                  _exit(0);
              }),
              0);
    WriteFileBytes(identity, "the user's");
    const std::string refused = ThrownMessage([&] { ChangeJournal::PutBackLeft(Scope(), directory); });
    EXPECT_NE(refused.find(identity + " holds a file that the change neither found nor wrote"), std::string::npos)
        << refused;
    fs::rename(identity, root + "/Mine");
    EXPECT_TRUE(ChangeJournal::PutBackLeft(Scope(), directory));
    EXPECT_EQ(ReadFileBytes(identity), "PROJECT");
    EXPECT_EQ(ReadFileBytes(a), "first");
    EXPECT_EQ(ReadFileBytes(root + "/Mine"), "the user's");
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
        Replace(journal, a, "changed");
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

// A record that cannot be made names the folder that cannot be made and the system's cause,
// never a missing file that is there.
TEST_F(ChangeJournalTest, ARecordThatCannotBeMadeNamesItsTrueCause) {
    struct Case {
        std::string name;
        bool asEngineUser;
        // Makes the record's folder impossible to make; the folder that the failure names.
        std::function<std::string(const std::string& root, const std::string& directory)> obstruct;
        std::string cause;
    };
    const std::vector<Case> cases{
        {"a full disk", false,
         [](const std::string&, const std::string& directory) {
             FileFaults::ArmFullDisk();
             return directory + "/Change";
         },
         "No space left on device"},
        {"a read-only disk", false,
         [](const std::string&, const std::string& directory) {
             FileFaults::ArmCalls(FileFaults::Calls::Makes, EROFS, 0, true);
             return directory + "/Change";
         },
         "Read-only file system"},
        {"a temporary area of mode 555", true,
         [](const std::string& root, const std::string& directory) {
             fs::remove_all(directory);
             fs::permissions(root + "/Temporary", fs::perms(0555));
             return directory;
         },
         "Permission denied"},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        fs::remove_all(directory);
        fs::create_directories(directory);
        fs::permissions(root + "/Temporary", fs::perms(0755));
        if (row.asEngineUser) {
            GiveToNobody(base.Path().string());
        }
        EXPECT_EQ(RunInChild([&] {
                      if (row.asEngineUser) {
                          BecomeNobody();
                      }
                      const std::string folder = row.obstruct(root, directory);
                      ChangeJournal journal(Scope(), directory);
                      const std::string message = ThrownMessage([&] { journal.Record(a); });
                      FileFaults::Disarm();
                      EXPECT_NE(message.find("Cannot record " + a + " before changing it, as the folder " + folder +
                                             " cannot be made: " + row.cause + "."),
                                std::string::npos)
                          << message;
                      EXPECT_EQ(Files(), Original());
                  }),
                  0);
        EXPECT_FALSE(fs::exists(directory + "/Change"));
    }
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
    std::function<void(const std::string& project, const std::string& elsewhere)> befall;
    enum class Outcome { PutBack, Deleted, SetAside, Refused } outcome;
    // Whether the change replaced the folder's identity file before it was cut short.
    bool identityReplaced = false;
    // Whether the record keeps what tells its folder; one made where that cannot be read does not.
    bool named = true;
    // What the refusal says, after the file that it names.
    std::string refusal = {};
};

void PrintTo(const FolderFate& fate, std::ostream* out) {
    *out << fate.name;
}

// A folder as another project fills it, with an identity file of its own.
void MakeOtherProject(const std::string& folder) {
    fs::create_directories(folder);
    for (const auto* name : {"a.ply", "b.ply", "Temp.ply", "Project.json"}) {
        WriteFileBytes(folder + "/" + name, std::string("other ") + name);
    }
}

class ChangeJournalOwner : public ChangeJournalTest, public ::testing::WithParamInterface<FolderFate> {};

// A record is put back onto the files of the folder that it was made for alone, wherever that
// folder was in between and whatever the file system numbers its files: it knows the folder by
// the files that it names, also as copies made with their times. One whose folder is gone is
// deleted; one that finds another folder in its place is set aside whole, kept beside its
// directory, and leaves what is there as it is; one that finds files of its own beside one that
// it does not know leaves everything, itself included, and says why. A record made without its
// folder's identity file is judged by its other files alike.
TEST_P(ChangeJournalOwner, PutsBackOntoItsOwnFilesAlone) {
    using Outcome = FolderFate::Outcome;
    const auto& fate = GetParam();
    auto scope = Scope();
    if (!fate.named) {
        scope.identity.clear();
    }
    ASSERT_NO_FATAL_FAILURE(CutShortAChange(fate.identityReplaced, scope));
    const auto record = Entries();
    fate.befall(project, root + "/Elsewhere");
    const auto found = FilesAndIdentity();
    const std::string aside = root + "/Temporary/Set-aside-Project-1-0";

    LogCapture log;
    if (fate.outcome == Outcome::Refused) {
        const std::string refused = ThrownMessage([&] { ChangeJournal::PutBackLeft(Scope(), directory); });
        EXPECT_NE(refused.find(fate.refusal), std::string::npos) << refused;
        EXPECT_TRUE(ChangeJournal::Left(directory));
        EXPECT_EQ(FilesAndIdentity(), found);
        EXPECT_EQ(Entries(), record) << "the record was touched";
        return;
    }
    EXPECT_EQ(ChangeJournal::PutBackLeft(Scope(), directory), fate.outcome == Outcome::PutBack);
    EXPECT_FALSE(ChangeJournal::Left(directory));
    if (fate.outcome == Outcome::PutBack) {
        EXPECT_EQ(FilesAndIdentity(), OriginalAndIdentity());
        EXPECT_TRUE(fs::is_empty(directory + "/Change")) << "the record keeps files";
        return;
    }
    EXPECT_EQ(FilesAndIdentity(), found);
    if (fate.outcome == Outcome::Deleted) {
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Deleting the record"));
        EXPECT_TRUE(fs::is_empty(directory + "/Change")) << "the record keeps files";
    } else {
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Setting aside the record"));
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, aside));
        EXPECT_FALSE(fs::exists(directory));
        std::vector<std::string> kept;
        for (const auto& entry : fs::recursive_directory_iterator(aside)) {
            kept.push_back(fs::relative(entry.path(), aside).string());
        }
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(kept, record) << "the record is not kept whole";
    }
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
    fs::remove_all(project);
    MakeOtherProject(project);
}

void DeleteAndMoveAnotherIn(const std::string& project, const std::string& elsewhere) {
    MakeOtherProject(elsewhere);
    fs::remove_all(project);
    fs::rename(elsewhere, project);
}

// As a user puts a folder back from a copy made with cp -a: new inode numbers, the same times.
void ReplaceByACopyWithItsTimes(const std::string& project, const std::string& elsewhere) {
    ASSERT_EQ(RunCommand({"cp", "-a", project, elsewhere}).exitStatus, 0);
    fs::remove_all(project);
    fs::rename(elsewhere, project);
}

void RewriteTheIdentityFile(const std::string& project, const std::string&) {
    WriteFileBytes(project + "/Project.json", "written by another program");
}

// Bytes of the file's size written over it in place, as cp or a save that truncates leaves them:
// the record's second name of the file holds them too.
void WriteOverInPlaceWithItsSize(const std::string& path) {
    WriteFileBytes(path, std::string(static_cast<std::size_t>(fs::file_size(path)), 'w'));
}

void WriteOverTheIdentityFileWithItsSize(const std::string& project, const std::string&) {
    WriteOverInPlaceWithItsSize(project + "/Project.json");
}

void WriteOverTheFileTheChangeWroteWithItsSize(const std::string& project, const std::string&) {
    WriteOverInPlaceWithItsSize(project + "/a.ply");
}

void DeleteTheIdentityFile(const std::string& project, const std::string&) {
    fs::remove(project + "/Project.json");
}

using Outcome = FolderFate::Outcome;

INSTANTIATE_TEST_SUITE_P(
    Folders, ChangeJournalOwner,
    ::testing::Values(
        FolderFate{"TheSameFolder", LeaveAlone, Outcome::PutBack},
        FolderFate{"TheSameFolderWithItsIdentityFileReplaced", LeaveAlone, Outcome::PutBack, true},
        FolderFate{"TheSameFolderMovedAwayAndBack", MoveAwayAndBack, Outcome::PutBack},
        FolderFate{"ACopyWithItsTimesInItsPlace", ReplaceByACopyWithItsTimes, Outcome::PutBack},
        FolderFate{"ACopyWithItsTimesOfTheFolderWithItsIdentityFileReplaced", ReplaceByACopyWithItsTimes,
                   Outcome::PutBack, true},
        FolderFate{"TheFolderDeleted", Delete, Outcome::Deleted},
        FolderFate{"ANewFolderMadeInItsPlace", DeleteAndMakeAnew, Outcome::SetAside},
        FolderFate{"ANewFolderMadeInThePlaceOfOneWithItsIdentityFileReplaced", DeleteAndMakeAnew, Outcome::SetAside,
                   true},
        FolderFate{"AFolderMadeElsewhereMovedInItsPlace", DeleteAndMoveAnotherIn, Outcome::SetAside},
        // Written over in place: the record's own copy of the file went with it.
        FolderFate{"ItsIdentityFileWrittenByAnotherProgram", RewriteTheIdentityFile, Outcome::Refused, false, true,
                   "/Project/Project.json holds a file that the change neither found nor wrote"},
        // The very files that the change wrote, which its record names, taken over:
        // their bytes alone tell them from the change's.
        FolderFate{"TheIdentityFileThatTheChangeWroteWrittenOverWithItsSize", WriteOverTheIdentityFileWithItsSize,
                   Outcome::Refused, true, true,
                   "/Project/Project.json holds a file that the change neither found nor wrote"},
        FolderFate{"AFileThatTheChangeWroteWrittenOverWithItsSize", WriteOverTheFileTheChangeWroteWithItsSize,
                   Outcome::Refused, false, true,
                   "/Project/a.ply holds a file that the change neither found nor wrote"},
        // The record keeps the file, and gives it back.
        FolderFate{"ItsIdentityFileDeleted", DeleteTheIdentityFile, Outcome::PutBack},
        FolderFate{"ARecordWithoutTheIdentityFileOntoItsFolder", LeaveAlone, Outcome::PutBack, false, false},
        FolderFate{"ARecordWithoutTheIdentityFileWithItsFolderDeleted", Delete, Outcome::Deleted, false, false},
        FolderFate{"ARecordWithoutTheIdentityFileFindingAnotherFolder", DeleteAndMakeAnew, Outcome::SetAside, false,
                   false}),
    [](const ::testing::TestParamInfo<FolderFate>& info) { return info.param.name; });

// Where the identity file was saved again with other bytes since, while the other files hold
// what the change wrote, the record is the folder's but the saved file is nobody's to overwrite:
// the put-back is refused, naming that file, and the files and the record stay as they are.
TEST_F(ChangeJournalTest, AnIdentityFileSavedSinceWithOtherBytesIsNeverPutBackOver) {
    ASSERT_EQ(RunInChild([&] {
                  ChangeJournal journal(Scope(), directory);
                  RecordAll(journal);
                  Replace(journal, a, "changed");
                  _exit(0);
              }),
              0);
    WriteFileBytes(identity + ".saved", "saved again");
    fs::rename(identity + ".saved", identity);
    const auto found = Files();
    const std::string refused = ThrownMessage([&] { ChangeJournal::PutBackLeft(Scope(), directory); });
    EXPECT_NE(refused.find(identity + " holds a file that the change neither found nor wrote"), std::string::npos)
        << refused;
    EXPECT_EQ(Files(), found);
    EXPECT_EQ(ReadFileBytes(identity), "saved again");
    EXPECT_TRUE(ChangeJournal::Left(directory));
}

// A file that a change had recorded, written over after the change was cut short: in place, or as
// a new file in its place, with the user's own bytes; and maybe moved out of the project then.
struct WrittenOver {
    std::string name;
    // The disk: with room, or full, where the record's first entry is a second name of the
    // identity file.
    enum class Disk { Room, Full } disk;
    // How far the change came with a, which it replaces by a new file that it writes as Temp.ply:
    // not yet written, written and recorded, or put in a's place.
    enum class Step { Recorded, NewFileRecorded, NewFileInPlace } step;
    bool identity; // the identity file is written over, else a
    bool sameSizeAndTime;
    bool asANewFile;
    bool refused;
    bool movedOut;
    // What a and the identity file hold once the record is put back; "" for nothing.
    std::string a;
    std::string identityAfter;
};

void PrintTo(const WrittenOver& row, std::ostream* out) {
    *out << row.name;
}

class ChangeJournalWrittenOver : public ChangeJournalTest, public ::testing::WithParamInterface<WrittenOver> {};

// The user's bytes are never put back over, and a project whose file the user moved out as the
// refusal asks is never refused for good: the record proves a file by its bytes (the digest or
// its copy) wherever it holds them, never by a time set back. Where the very file that the change
// found was written over in place, only the file that the change wrote for its place, where that
// proves itself, is worth moving it out for: the place gets that one then. Where there is none, the
// user's file is all there is of the place, and stays.
TEST_P(ChangeJournalWrittenOver, NeverPutsBackOverTheUsersBytes) {
    using Step = WrittenOver::Step;
    using Disk = WrittenOver::Disk;
    const auto& row = GetParam();
    // As an earlier change of the project left it: a full disk has no block for a new folder.
    fs::create_directories(directory + "/Change");
    ASSERT_EQ(RunInChild([&] {
                  ChangeJournal journal(Scope(), directory);
                  if (row.disk == Disk::Full) {
                      FileFaults::ArmFullDisk();
                  }
                  RecordAll(journal);
                  FileFaults::Disarm();
                  fs::remove(b);
                  if (row.step != Step::Recorded) {
                      WriteFileBytes(c, "changed");
                      journal.Replacing(a, c);
                  }
                  if (row.step == Step::NewFileInPlace) {
                      Sorn::RenameFile(c, a);
                  }
                  _exit(0);
              }),
              0);
    const std::string place = row.identity ? identity : a;
    if (row.sameSizeAndTime) {
        WriteOverWithItsSizeAndTime(place, row.asANewFile);
    } else {
        WriteFileBytes(place, "the user's own bytes");
    }
    const std::string mine = ReadFileBytes(place);

    if (row.refused) {
        const auto found = FilesAndIdentity();
        const std::string refused = ThrownMessage([&] { ChangeJournal::PutBackLeft(Scope(), directory); });
        EXPECT_NE(refused.find(place + " holds a file that the change neither found nor wrote"), std::string::npos)
            << refused;
        EXPECT_EQ(FilesAndIdentity(), found);
        EXPECT_TRUE(ChangeJournal::Left(directory));
    }
    const std::string moved = root + "/Mine";
    if (row.movedOut) {
        fs::rename(place, moved);
    }
    LogCapture log;
    EXPECT_TRUE(ChangeJournal::PutBackLeft(Scope(), directory));
    EXPECT_FALSE(ChangeJournal::Left(directory));
    EXPECT_EQ(FilesAndIdentity(),
              (std::map<std::string, std::string>{{a, row.a}, {b, "second"}, {c, ""}, {identity, row.identityAfter}}));
    EXPECT_EQ(ReadFileBytes(row.movedOut ? moved : place), mine) << "the user's file is not where they left it";
    const std::string& after = row.identity ? row.identityAfter : row.a;
    EXPECT_EQ(log.Contains(google::GLOG_WARNING, place + "\" as it is"),
              after != "first" && after != "changed" && after != "project")
        << "a place left as the user left it is named";
}

using Step = WrittenOver::Step;
using Disk = WrittenOver::Disk;

INSTANTIATE_TEST_SUITE_P(Files, ChangeJournalWrittenOver,
                         ::testing::Values(
                             // The change's record is a second name of the very file.
                             WrittenOver{"AFileItFoundInPlace", Disk::Room, Step::Recorded, false, false, false, false,
                                         false, "the user's own bytes", "project"},
                             WrittenOver{"AFileItFoundInPlaceThenMovedOut", Disk::Room, Step::Recorded, false, false,
                                         false, false, true, "", "project"},
                             WrittenOver{"AFileItFoundOnceItsNewFileWasRecordedThenMovedOut", Disk::Room,
                                         Step::NewFileRecorded, false, false, false, true, true, "changed", "project"},
                             WrittenOver{"AFileItFoundOnceItsNewFileWasRecordedWithItsSizeAndTimeThenMovedOut",
                                         Disk::Room, Step::NewFileRecorded, false, true, false, true, true, "changed",
                                         "project"},
                             WrittenOver{"ItsNewFileReplacedByANewFileOfItsSizeAndTimeThenMovedOut", Disk::Room,
                                         Step::NewFileInPlace, false, true, true, true, true, "first", "project"},
                             // The identity file, which the first entry keeps by a copy, or by a second name of the
                             // file itself on a full disk.
                             WrittenOver{"TheIdentityFileWithItsSizeAndTimeThenMovedOut", Disk::Room, Step::Recorded,
                                         true, true, false, true, true, "first", "project"},
                             WrittenOver{"TheIdentityFileOnAFullDisk", Disk::Full, Step::Recorded, true, false, false,
                                         false, false, "first", "the user's own bytes"},
                             WrittenOver{"TheIdentityFileOnAFullDiskWithItsSizeAndTime", Disk::Full, Step::Recorded,
                                         true, true, false, false, false, "first", "uuuuuuu"},
                             WrittenOver{"TheIdentityFileOnAFullDiskThenMovedOut", Disk::Full, Step::Recorded, true,
                                         false, false, false, true, "first", ""}),
                         [](const ::testing::TestParamInfo<WrittenOver>& info) { return info.param.name; });

// Something done to the project's identity file, or to the whole workspace, between a change cut
// short and the put-back, that keeps the file's bytes: the root to put back in then.
struct SameBytes {
    std::string name;
    std::function<std::string(const std::string& root, const std::string& identity, const std::string& elsewhere)>
        befall;
};

void PrintTo(const SameBytes& row, std::ostream* out) {
    *out << row.name;
}

std::string CopiedWhole(const std::vector<std::string>& command, const std::string& root, const std::string& copy) {
    auto arguments = command;
    arguments.push_back(command.front() == "rsync" ? root + "/" : root);
    arguments.push_back(copy);
    EXPECT_EQ(RunCommand(arguments).exitStatus, 0) << command.front() << " (packages coreutils and rsync) failed.";
    return copy;
}

const SameBytes sameBytes[] = {
    {"Touched",
     [](const std::string& root, const std::string& identity, const std::string&) {
         TouchAnHourLater(identity);
         return root;
     }},
    {"RestoredInPlaceByAPlainCp",
     [](const std::string& root, const std::string& identity, const std::string&) {
         RewriteInPlace(identity);
         return root;
     }},
    {"SavedAgainByAnEditor",
     [](const std::string& root, const std::string& identity, const std::string&) {
         SaveAsANewFile(identity);
         return root;
     }},
    {"CopiedBackWithItsTimeFromFloatingPointSeconds",
     [](const std::string& root, const std::string& identity, const std::string& elsewhere) {
         CopyTimedFromFloatingPointSeconds(identity, elsewhere);
         fs::rename(elsewhere, identity);
         return root;
     }},
    {"TheWorkspaceCopiedByCpA",
     [](const std::string& root, const std::string&, const std::string& elsewhere) {
         return CopiedWhole({"cp", "-a"}, root, elsewhere);
     }},
    {"TheWorkspaceCopiedByRsyncA",
     [](const std::string& root, const std::string&, const std::string& elsewhere) {
         return CopiedWhole({"rsync", "-a"}, root, elsewhere);
     }},
    {"TheWorkspaceCopiedWithoutTimesByCpR",
     [](const std::string& root, const std::string&, const std::string& elsewhere) {
         return CopiedWhole({"cp", "-r"}, root, elsewhere);
     }},
    {"TheWorkspaceCopiedWithTimesFromFloatingPointSeconds",
     [](const std::string& root, const std::string&, const std::string& elsewhere) {
         CopyTimedFromFloatingPointSeconds(root, elsewhere);
         return elsewhere;
     }},
};

class ChangeJournalSameBytes : public ChangeJournalTest,
                               public ::testing::WithParamInterface<std::tuple<SameBytes, bool>> {};

// Whatever befell the identity file's time or inode number, or the whole workspace's, while it
// kept its bytes, the record is put back whole, before the identity file was replaced by the
// change and after.
TEST_P(ChangeJournalSameBytes, StillPutsTheRecordBack) {
    const auto& [row, identityReplaced] = GetParam();
    ASSERT_NO_FATAL_FAILURE(CutShortAChange(identityReplaced, Scope()));
    const std::string at = row.befall(root, identity, base / "Elsewhere");
    EXPECT_TRUE(ChangeJournal::PutBackLeft(Scope(at), at + directory.substr(root.size())));
    EXPECT_EQ(FilesAndIdentity(at), OriginalAndIdentity());
    EXPECT_FALSE(ChangeJournal::Left(at + directory.substr(root.size())));
}

INSTANTIATE_TEST_SUITE_P(Fates, ChangeJournalSameBytes,
                         ::testing::Combine(::testing::ValuesIn(sameBytes), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<SameBytes, bool>>& info) {
                             return std::get<0>(info.param).name +
                                    (std::get<1>(info.param) ? "AfterTheChangeReplacedIt" : "");
                         });

// The entry of the record that keeps a's first file, which the change replaced.
std::string KeptEntryOf(const std::string& directory, const std::string& relative) {
    for (const auto& entry : fs::directory_iterator(directory + "/Change")) {
        const auto parsed = Sorn::ParseEntryName(entry.path().filename().string());
        if (parsed.kind == Sorn::RecordEntry::Kind::Kept && Sorn::DecodePath(parsed.payload) == relative) {
            return entry.path().string();
        }
    }
    return {};
}

// What befalls the record's entry that keeps a's first file after the change was cut short.
struct BrokenEntry {
    std::string name;
    std::function<void(const std::string& entry)> befall;
    bool asEngineUser;
    // What the refusal says after the entry's path.
    std::string refusal = {};
};

void PrintTo(const BrokenEntry& row, std::ostream* out) {
    *out << row.name;
}

class ChangeJournalBrokenRecord : public ChangeJournalTest, public ::testing::WithParamInterface<BrokenEntry> {};

// A record whose kept file is no longer what it kept, or cannot be read, or whose entry was
// renamed by hand, would put back a broken file or only a part of the change: it is refused,
// naming the entry, and the files and the record stay as they are for whoever mends them.
TEST_P(ChangeJournalBrokenRecord, IsRefusedNamingTheEntry) {
    const auto& row = GetParam();
    ASSERT_NO_FATAL_FAILURE(CutShortAChange(false, Scope()));
    const std::string entry = KeptEntryOf(directory, "Project/a.ply");
    ASSERT_FALSE(entry.empty());
    row.befall(entry);
    if (row.asEngineUser) {
        GiveToNobody(base.Path().string());
    }
    const auto found = FilesAndIdentity();
    const auto record = Entries();
    EXPECT_EQ(RunInChild([&] {
                  if (row.asEngineUser) {
                      BecomeNobody();
                  }
                  const std::string refused = ThrownMessage([&] { ChangeJournal::PutBackLeft(Scope(), directory); });
                  EXPECT_NE(refused.find(directory + "/Change/"), std::string::npos) << refused;
                  EXPECT_NE(refused.find(row.refusal), std::string::npos) << refused;
                  EXPECT_TRUE(ChangeJournal::Left(directory));
              }),
              0);
    EXPECT_EQ(FilesAndIdentity(), found);
    EXPECT_EQ(Entries(), record) << "the record was touched";
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ChangeJournalBrokenRecord,
    ::testing::Values(
        BrokenEntry{"AKeptFileEmptied", [](const std::string& entry) { fs::resize_file(entry, 0); }, false,
                    "a.ply held before the change, holds 0 bytes where it kept 5."},
        BrokenEntry{"AKeptFileTheEngineCannotRead",
                    [](const std::string& entry) { fs::permissions(entry, fs::perms::none); }, true,
                    "a.ply held before the change, cannot be read: Permission denied."},
        BrokenEntry{"AnEntryRenamedAsAFileManagerNamesASecondCopy",
                    [](const std::string& entry) { fs::rename(entry, entry + " (1)"); }, false,
                    " (1) was renamed since the change made it."},
        BrokenEntry{"AnEntryRenamedBeforeItsExtension",
                    [](const std::string& entry) { fs::rename(entry, entry.substr(0, entry.size() - 4) + " (1).ply"); },
                    false, " (1).ply was renamed since the change made it."},
        // Names that no longer read as an entry at all; only the record's own name is left in them.
        BrokenEntry{"AnEntryRenamedWithAWordBeforeIt",
                    [](const std::string& entry) {
                        const fs::path path(entry);
                        fs::rename(path, path.parent_path() / ("Copy of " + path.filename().string()));
                    },
                    false, "/Change/Copy of "},
        BrokenEntry{"AnEntryRenamedToItsRecordsNameAlone",
                    [](const std::string& entry) {
                        const fs::path path(entry);
                        fs::rename(path, path.parent_path() / (path.filename().string().substr(0, 17) + "notes"));
                    },
                    false, "-notes was renamed since the change made it."}),
    [](const ::testing::TestParamInfo<BrokenEntry>& info) { return info.param.name; });

// A record of the form that the previous version made, named by hand as it named it.
struct EarlierRecord {
    std::string name;
    // The name of the first entry, which keeps a.
    std::function<std::string(const std::string& root, const std::string& identity)> first;
    bool putBack;
};

void PrintTo(const EarlierRecord& row, std::ostream* out) {
    *out << row.name;
}

class ChangeJournalEarlierForm : public ChangeJournalTest, public ::testing::WithParamInterface<EarlierRecord> {};

const std::string earlierRecord = "00001234abcd0000";

// Numbers in lowercase hexadecimal, joined by dots.
std::string Dotted(std::initializer_list<std::uint64_t> numbers) {
    std::string text;
    for (const auto number : numbers) {
        char digits[17];
        std::snprintf(digits, sizeof digits, "%llx", static_cast<unsigned long long>(number));
        text += (text.empty() ? "" : ".") + std::string(digits);
    }
    return text;
}

// Records that the previous version left are put back as that version put them back: judged by
// the mark of the identity file that their first entry names, or by their folder, or not at all.
TEST_P(ChangeJournalEarlierForm, IsPutBackAsBefore) {
    const auto& row = GetParam();
    const std::string folder = directory + "/Change";
    fs::create_directories(folder);
    const std::string first = row.first(root, identity);
    fs::create_hard_link(a, folder + "/" + first);
    WriteFileBytes(folder + "/" + (first.rfind("K-", 0) == 0 ? std::string("A-") : earlierRecord + "-1-A-") +
                       Sorn::EncodePath("Project/Temp.ply"),
                   "");
    WriteFileBytes(a + "~", "changed");
    fs::rename(a + "~", a);
    WriteFileBytes(c, "made");
    const auto found = Files();
    EXPECT_EQ(ChangeJournal::PutBackLeft(Scope(), directory), row.putBack);
    EXPECT_EQ(Files(), row.putBack ? Original() : found);
    EXPECT_FALSE(ChangeJournal::Left(directory));
}

INSTANTIATE_TEST_SUITE_P(Forms, ChangeJournalEarlierForm,
                         ::testing::Values(EarlierRecord{"TheMarkOfItsIdentityFile",
                                                         [](const std::string&, const std::string& identity) {
                                                             return earlierRecord + "-0~" +
                                                                    Sorn::MarkText(*Sorn::ReadFileMark(identity)) +
                                                                    "-K-" + Sorn::EncodePath("Project/a.ply");
                                                         },
                                                         true},
                                           EarlierRecord{"TheMarkOfAnotherIdentityFile",
                                                         [](const std::string&, const std::string& identity) {
                                                             auto mark = *Sorn::ReadFileMark(identity);
                                                             mark.size += 1;
                                                             return earlierRecord + "-0~" + Sorn::MarkText(mark) +
                                                                    "-K-" + Sorn::EncodePath("Project/a.ply");
                                                         },
                                                         false},
                                           EarlierRecord{"ItsFolder",
                                                         [](const std::string& root, const std::string&) {
                                                             const auto folder =
                                                                 *Sorn::ReadFolderIdentity(root + "/Project");
                                                             return earlierRecord + "-0@" +
                                                                    Dotted({folder.inode, folder.seconds,
                                                                            folder.nanoseconds}) +
                                                                    "-K-" + Sorn::EncodePath("Project/a.ply");
                                                         },
                                                         true},
                                           EarlierRecord{"NoRecordNorSequence",
                                                         [](const std::string&, const std::string&) {
                                                             return "K-" + Sorn::EncodePath("Project/a.ply");
                                                         },
                                                         true}),
                         [](const ::testing::TestParamInfo<EarlierRecord>& info) { return info.param.name; });

// The last version named the files that a change wrote without the digest of their bytes: the
// very file that such a record names is known by its size, as it was then, and the record is put
// back rather than refused for a digest that it never had.
TEST_F(ChangeJournalTest, AWrittenFileNamedWithoutItsDigestIsStillTheChangesOwn) {
    ASSERT_NO_FATAL_FAILURE(CutShortAChange(true, Scope()));
    std::size_t written = 0;
    for (const auto& entry : fs::directory_iterator(directory + "/Change")) {
        const auto parsed = Sorn::ParseEntryName(entry.path().filename().string());
        if (parsed.kind != Sorn::RecordEntry::Kind::Written) {
            continue;
        }
        ++written;
        auto mark = *parsed.mark;
        ASSERT_TRUE(mark.digest) << entry.path();
        mark.digest.reset();
        const std::string relative = Sorn::DecodePath(parsed.payload.substr(parsed.payload.find('-') + 1));
        ASSERT_FALSE(relative.empty()) << entry.path();
        fs::rename(entry.path(), directory + "/Change/" +
                                     Sorn::EntryName(parsed.record, parsed.sequence, 'W',
                                                     Sorn::MarkedPath(mark, relative), std::nullopt));
    }
    EXPECT_EQ(written, 2u) << "a and the identity file";
    EXPECT_TRUE(ChangeJournal::PutBackLeft(Scope(), directory));
    EXPECT_EQ(FilesAndIdentity(), OriginalAndIdentity());
    EXPECT_FALSE(ChangeJournal::Left(directory));
}

// Scans of a project, its identity file, and the scans' undo copies in the record's directory,
// named as sets of exchanges: "0" pairs every scan with its copy, "1" the first scan with the second copy (when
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
        WriteFileBytes(identity, "project");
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

    // Records the exchange of set "0" and exchanges every pair in a child that ends before the
    // change stands, as a crash would; the child's status.
    int KillAfterExchangingAll() const {
        return RunInChild([&] {
            ChangeJournal journal(Scope(), directory);
            journal.RecordExchanges(Set("0"), Pairs());
            ExchangeAll();
            _exit(0);
        });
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
                                    Replace(journal, files.scans[0], "cut");
                                },
                                false,
                                true},
                      Exchanges{"AScanReplacedBeforeItsExchange",
                                2,
                                {"copy 0", "copy 1"},
                                [](ChangeJournal& journal, ExchangeSetTest& files) {
                                    journal.Record(files.scans[0]);
                                    Replace(journal, files.scans[0], "cut");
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
                                                              Replace(journal, files.scans[i], "cut");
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
                                              "is a file, not a folder"},
                                             {"renames refused besides",
                                              [](const std::string& folder) {
                                                  fs::remove_all(folder);
                                                  FileFaults::ArmCalls(FileFaults::Calls::Renames, EACCES, 0, true);
                                              },
                                              "Permission denied"}}) {
        SCOPED_TRACE(row.name);
        Make(4);
        ASSERT_EQ(KillAfterExchangingAll(), 0);
        row.befall(fs::path(scans[1]).parent_path());
        EXPECT_NE(ThrownMessage([&] { ChangeJournal::PutBackLeft(Scope(), directory); }).find(row.cause),
                  std::string::npos);
        FileFaults::Disarm();
        EXPECT_TRUE(ChangeJournal::Left(directory));
    }
}

// The names' folder is made afresh from the workspace's root without following a link: with the
// change's folder swapped for a link to the user's copy of it, the user's folder of the same name
// is neither emptied nor deleted, and the exchanges are recorded file by file instead.
TEST_F(ExchangeSetTest, ALinkOnTheWayToTheFolderOfNamesLeavesWhatItLeadsToAlone) {
    Make(1);
    const std::string outside = base / "outside";
    fs::copy(directory, outside, fs::copy_options::recursive);
    const std::string users = outside + "/" + fs::path(Set("2")).filename().string();
    fs::create_directories(users);
    WriteFileBytes(users + "/notes.txt", "the user's notes");
    fs::rename(directory, directory + ".moved");
    fs::create_directory_symlink(outside, directory);

    EXPECT_FALSE(ChangeJournal::NameExchanges(Scope(), Set("2"), Pairs()));
    EXPECT_EQ(ReadFileBytes(users + "/notes.txt"), "the user's notes");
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

// A record's folder that another user's run of the engine left, which this user may not read, is
// never taken for no record: asking whether one is left and putting it back fail, naming the
// folder and the cause, and a new change there records nothing and changes nothing. Once the
// folder is the user's again, the record is put back as usual.
TEST_F(ChangeJournalTest, ARecordThatCannotBeReadIsNeverTakenForNone) {
    ASSERT_EQ(RunInChild([&] {
                  ChangeJournal journal(Scope(), directory);
                  RecordAll(journal);
                  Replace(journal, a, "changed");
                  WriteFileBytes(c, "made");
                  _exit(0);
              }),
              0);
    const std::string record = directory + "/Change";
    GiveToNobody(base.Path().string());
    // As the run of a user whose umask withholds everything from others leaves it.
    ASSERT_EQ(lchown(record.c_str(), 0, 0), 0) << std::strerror(errno);
    ASSERT_EQ(chmod(record.c_str(), 0700), 0) << std::strerror(errno);
    const auto found = Files();

    EXPECT_EQ(RunInChild([&] {
                  BecomeNobody();
                  const std::vector<std::pair<std::string, std::function<void()>>> steps{
                      {"whether a record is left", [&] { ChangeJournal::Left(directory); }},
                      {"the put-back", [&] { ChangeJournal::PutBackLeft(Scope(), directory); }},
                      {"a new change", [&] {
                           ChangeJournal journal(Scope(), directory);
                           journal.Record(b);
                           Replace(journal, b, "changed");
                           journal.Commit();
                       }}};
                  for (const auto& [what, step] : steps) {
                      SCOPED_TRACE(what);
                      const std::string message = ThrownMessage(step);
                      EXPECT_NE(message.find(record), std::string::npos) << message;
                      EXPECT_NE(message.find("Permission denied"), std::string::npos) << message;
                      EXPECT_EQ(Files(), found);
                  }
              }),
              0);

    GiveToNobody(record);
    EXPECT_EQ(RunInChild([&] {
                  BecomeNobody();
                  EXPECT_TRUE(ChangeJournal::PutBackLeft(Scope(), directory));
                  EXPECT_EQ(Files(), Original());
                  EXPECT_FALSE(ChangeJournal::Left(directory));
              }),
              0);
}

// How a user moves a workspace to a bigger disk: every file gets a new inode number and keeps its
// times; cp -a keeps the hard links among the files too, rsync -a does not.
struct Copier {
    std::string name;
    std::function<std::vector<std::string>(const std::string& from, const std::string& to)> command;
};

const Copier copiers[] = {
    {"cp -a",
     [](const std::string& from, const std::string& to) {
         return std::vector<std::string>{"cp", "-a", from, to};
     }},
    {"rsync -a",
     [](const std::string& from, const std::string& to) {
         return std::vector<std::string>{"rsync", "-a", from + "/", to};
     }},
};

void CopyWhole(const Copier& copier, const std::string& from, const std::string& to) {
    const auto copied = RunCommand(copier.command(from, to));
    ASSERT_EQ(copied.exitStatus, 0) << copier.name << " (packages coreutils and rsync) did not copy " << from;
}

// Exchanges of a set cut off at several points, and the workspace then copied whole: the copy's
// record is its own and puts back every scan and every copy, telling the exchanged pairs from the
// others by their marks, where the numbers that the record holds are the old disk's.
TEST_F(ExchangeSetTest, ACopyOfTheWorkspaceIsPutBackAsTheOriginalWouldBe) {
    struct Cut {
        std::string name;
        std::function<void(ExchangeSetTest& files)> run;
        bool withoutAtomicExchange = false;
    };
    const std::vector<Cut> cuts{
        {"one of three exchanged",
         [](ExchangeSetTest& files) {
             Sorn::ExchangeFiles(files.scans[0], files.copies[0], files.directory + "/temp");
         }},
        {"all three exchanged", [](ExchangeSetTest& files) { files.ExchangeAll(); }},
        {"the second half way through the spare",
         [](ExchangeSetTest& files) {
             Sorn::ExchangeFiles(files.scans[0], files.copies[0], files.directory + "/temp");
             Sorn::RenameFile(files.copies[1], files.directory + "/temp");
             Sorn::RenameFile(files.scans[1], files.copies[1]);
         },
         true},
    };
    const std::string copy = base / "Copy";
    for (const auto& copier : copiers) {
        for (const auto& cut : cuts) {
            SCOPED_TRACE(copier.name + ", " + cut.name);
            Make(3);
            const auto before = Contents();
            ASSERT_EQ(RunInChild([&] {
                          FileFaults::SetExchangeUnsupported(cut.withoutAtomicExchange);
                          ChangeJournal journal(Scope(), directory);
                          journal.RecordExchanges(Set("0"), Pairs());
                          cut.run(*this);
                          _exit(0);
                      }),
                      0);
            fs::remove_all(copy);
            ASSERT_NO_FATAL_FAILURE(CopyWhole(copier, root, copy));
            const ExchangeSetTest* files = this;
            const auto contentsOfCopy = [&] {
                std::vector<std::string> contents;
                for (const auto* paths : {&files->scans, &files->copies}) {
                    for (const auto& path : *paths) {
                        const std::string moved = copy + path.substr(root.size());
                        contents.push_back(fs::exists(moved) ? ReadFileBytes(moved) : "");
                    }
                }
                return contents;
            };
            ASSERT_NE(contentsOfCopy(), before);
            EXPECT_TRUE(ChangeJournal::PutBackLeft(Scope(copy), copy + directory.substr(root.size())));
            EXPECT_EQ(contentsOfCopy(), before);
        }
    }
}

// A scan and its copy written within one tick of the clock, with one size, would read alike in a
// copy of the workspace, where only their sizes and times are left to tell them apart: naming the
// pair sets them apart, and the copy is put back as the original would be.
TEST_F(ExchangeSetTest, AScanAndItsCopyWrittenAtOneMomentAreToldApartInACopy) {
    Make(1);
    const timespec moment[2] = {{1700000000, 0}, {1700000000, 0}};
    for (const auto& path : {scans[0], copies[0]}) {
        ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), moment, 0), 0);
    }
    ASSERT_TRUE(ChangeJournal::NameExchanges(Scope(), Set("0"), Pairs()));
    const auto before = Contents();
    ASSERT_EQ(KillAfterExchangingAll(), 0);
    const std::string copy = base / "Copy";
    ASSERT_NO_FATAL_FAILURE(CopyWhole(copiers[0], root, copy));
    EXPECT_TRUE(ChangeJournal::PutBackLeft(Scope(copy), copy + directory.substr(root.size())));
    EXPECT_EQ(ReadFileBytes(copy + scans[0].substr(root.size())), "scan 0");
    EXPECT_EQ(ReadFileBytes(copy + copies[0].substr(root.size())), "copy 0");
    EXPECT_EQ(Contents(), std::vector<std::string>({"copy 0", "scan 0"})) << "the original is left as it is";
}

// A file's digest is that of all of its bytes, however the file is read, small or large, so that
// the digests in a record that an earlier version made still tell its files.
TEST(ContentDigestTest, IsTheDigestOfAllOfTheFilesBytes) {
    const TemporaryDirectory directory;
    const std::string path = directory / "file";
    for (const std::size_t size : {0, 1, 16383, 16384, 16385, 16384 + 262144, 1000003}) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) {
            bytes[i] = static_cast<char>((i * 2654435761u) >> 13);
        }
        WriteFileBytes(path, bytes);
        const UniqueDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file.IsOpen()) << std::strerror(errno);
        EXPECT_EQ(Sorn::DigestOf(file.Get()), XXH3_64bits(bytes.data(), bytes.size())) << size << " bytes";
    }
}

// A file's mark against a mark taken earlier: the same file, a copy that kept its size and its
// time (cut down to the step of a coarser clock where it was copied to one, or rounded through
// floating-point seconds by the copier), or another file.
TEST(FileMarkTest, ComparesFilesAsCopiesKeepThem) {
    using Sorn::MarkMatch;
    const Sorn::FileMark mark{12, 400, 1700000001, 123456789};
    struct Case {
        std::string name;
        Sorn::FileMark file;
        MarkMatch match;
    };
    const std::vector<Case> cases{
        {"the same file", mark, MarkMatch::Same},
        {"a copy with its time", {99, 400, 1700000001, 123456789}, MarkMatch::Copy},
        {"a copy on a clock of whole seconds", {99, 400, 1700000001, 0}, MarkMatch::Copy},
        {"a copy on a clock of two seconds", {99, 400, 1700000000, 0}, MarkMatch::Copy},
        {"a copy on a clock of hundredths", {99, 400, 1700000001, 120000000}, MarkMatch::Copy},
        {"another size", {12, 401, 1700000001, 123456789}, MarkMatch::Other},
        {"a copy timed from floating-point seconds", {99, 400, 1700000001, 123456716}, MarkMatch::Copy},
        {"a copy timed from floating-point seconds cut to microseconds",
         {99, 400, 1700000001, 123456000},
         MarkMatch::Copy},
        {"three microseconds later on a fine clock", {99, 400, 1700000001, 123459789}, MarkMatch::Other},
        {"three microseconds earlier on a fine clock", {99, 400, 1700000001, 123453789}, MarkMatch::Other},
        {"a second later on a clock of seconds", {99, 400, 1700000002, 0}, MarkMatch::Other},
        {"more than two seconds earlier on a clock of seconds", {99, 400, 1699999999, 0}, MarkMatch::Other},
        {"the same number, written again", {12, 400, 1700000005, 0}, MarkMatch::Other},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(Sorn::Compare(row.file, mark), row.match) << row.name;
    }
}

} // namespace
} // namespace Kor::Testing
