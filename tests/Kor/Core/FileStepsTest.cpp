/*
 * Tests the steps that make, copy, size and remove files and folders, above all the messages they
 * fail with. Each failure is expected to name the path at fault and its cause, and the texts are
 * compared in full. Failures that a test cannot easily bring about, such as a full disk or a
 * read-only mount, are simulated: file faults make chosen system calls fail, and path faults
 * change what is reported about a path. Such faults are set up after the files a case needs are in
 * place, and they must be gone before other steps run.
 */
#include <cerrno>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Kor/Core/FileSteps.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "Support/FileFaults.h"
#include "Support/PathFaults.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

// A socket file at the path, as a program that listens there leaves one.
void MakeSocketFile(const std::string& path) {
    // Binding the socket creates the file, and closing the descriptor does not remove it, so an
    // entry of type socket stays on disk with nobody listening.
    const int descriptor = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(descriptor, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The strict comparison leaves room for the closing zero, which comes from the zeroed address
    // because the copy below does not add one.
    ASSERT_LT(path.size(), sizeof(address.sun_path));
    path.copy(address.sun_path, path.size());
    EXPECT_EQ(bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0) << path;
    close(descriptor);
}

// A failed making names the folder that could not be made and why, whatever was asked for.
TEST(FileStepsTest, AFolderThatCannotBeMadeIsNamedWithItsCause) {
    // The links are made so that each fails in its own way: the target "Gone" is not created,
    // "ToAFile" leads to a regular file, and LoopA and LoopB point at each other.
    const TemporaryDirectory directory;
    const std::string root = directory.Path().string();
    WriteFileBytes(directory / "file", "not a folder");
    fs::create_symlink(directory / "Gone", directory / "Nowhere");
    fs::create_symlink(directory / "file", directory / "ToAFile");
    fs::create_symlink(directory / "LoopB", directory / "LoopA");
    fs::create_symlink(directory / "LoopA", directory / "LoopB");
    fs::create_directories(directory / "Closed");
    fs::create_directories(directory / "Mounted");
    // The message names the first folder on the way that could not be made, not the path asked
    // for: with a file at root/file, asking for root/file/a/b blames root/file. The fault is a
    // function so that it takes effect only when its row runs.
    const struct {
        const char* name;
        std::string path;
        std::function<void()> fault;
        std::string message;
    } cases[] = {
        {"a file in the way",
         root + "/file/a/b",
         {},
         "Cannot create directory " + root + "/file: it is a file, not a folder."},
        {"a link that leads nowhere",
         root + "/Nowhere/a",
         {},
         "Cannot create directory " + root + "/Nowhere: it is a symbolic link to " + root +
             "/Gone, which does not exist."},
        {"a link to a file",
         root + "/ToAFile",
         {},
         "Cannot create directory " + root + "/ToAFile: it is a symbolic link to " + root +
             "/file, which is not a folder."},
        {"a link in a loop of links",
         root + "/LoopA",
         {},
         "Cannot create directory " + root + "/LoopA: it is a symbolic link to " + root +
             "/LoopB, which cannot be followed: Too many levels of symbolic links."},
        {"a folder that may not be written", root + "/Closed/a/b", [&] { PathFaults::DenyWriting(root + "/Closed"); },
         "Cannot create directory " + root + "/Closed/a: Permission denied."},
        {"a full disk, at the second folder", root + "/Full/a/b",
         [] { FileFaults::ArmCalls(FileFaults::Calls::Makes, ENOSPC, 1, true); },
         "Cannot create directory " + root + "/Full/a: No space left on device."},
        {"a folder on a read-only mount", root + "/Mounted/a/b",
         [&] {
             // Two things are needed here: the mount has to report itself read-only, and the
             // making has to be refused with EROFS. The last row arranges only the refusal and
             // therefore gets the system's own words.
             PathFaults::ReportReadOnly(root + "/Mounted");
             // The number after the error is how many calls go through first. Zero refuses the
             // first folder; the full disk above uses 1, so root/Full is made and root/Full/a is
             // the one named.
             FileFaults::ArmCalls(FileFaults::Calls::Makes, EROFS, 0, true);
         },
         "Cannot create directory " + root + "/Mounted/a: " + root + "/Mounted is read-only."},
        {"a refusal as read-only where no mount reports it", root + "/Turned/a",
         [] { FileFaults::ArmCalls(FileFaults::Calls::Makes, EROFS, 0, true); },
         "Cannot create directory " + root + "/Turned: Read-only file system."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Lives for one row and stands before the row's fault, which adds its path rules while the
        // scope is in place.
        const PathFaultsScope rules;
        // Most rows leave the function empty, and calling an empty one would throw.
        if (row.fault) {
            row.fault();
        }
        const std::string message = ThrownMessage([&] { FileSystem::CreateDirectories(row.path); });
        // Comes right after the step and before the comparison, so that an armed fault does not
        // reach into the next row.
        FileFaults::Disarm();
        EXPECT_EQ(message, row.message);
    }
}

TEST(FileStepsTest, MakingTellsWhetherTheFolderIsNew) {
    const TemporaryDirectory directory;
    // Two missing levels and a trailing slash: the result is true because the last folder is new.
    EXPECT_TRUE(FileSystem::CreateDirectories(directory / "a/b/"));
    EXPECT_TRUE(fs::is_directory(directory / "a/b"));
    EXPECT_FALSE(FileSystem::CreateDirectories(directory / "a/b"));
    // A parent that was made along the way counts as existing afterwards.
    EXPECT_FALSE(FileSystem::CreateDirectories(directory / "a"));
}

// Folders and regular files are copied with their bytes and permissions, a folder that may not be
// written too; links are left out or followed as asked.
TEST(FileStepsTest, ATreeIsCopiedWithItsLinksLeftOutOrFollowed) {
    const TemporaryDirectory directory;
    const std::string source = directory / "Source";
    fs::create_directories(source + "/Inner");
    // The length is given because the text contains a zero byte, at which a plain literal would
    // end: 3 + 1 + 5 = 9 bytes.
    WriteFileBytes(source + "/Inner/mesh.ply", std::string("ply\0bytes", 9));
    fs::permissions(source + "/Inner/mesh.ply", fs::perms(0640));
    // Write permission is taken away only after the file is inside. The copy faces the same order:
    // it has to fill its folder before giving it these permissions, since an ordinary user cannot
    // add entries to a folder of mode 0550.
    fs::permissions(source + "/Inner", fs::perms(0550));
    WriteFileBytes(directory / "outside.txt", "outside");
    fs::create_symlink(directory / "outside.txt", source + "/link.txt");

    FileSystem::CopyTree(source, directory / "Skipped", FileSystem::Links::Skip);
    EXPECT_EQ(ReadFileBytes(directory / "Skipped/Inner/mesh.ply"), std::string("ply\0bytes", 9));
    EXPECT_EQ(fs::status(directory / "Skipped/Inner/mesh.ply").permissions(), fs::perms(0640));
    EXPECT_EQ(fs::status(directory / "Skipped/Inner").permissions(), fs::perms(0550));
    // symlink_status looks at the entry itself. A plain exists would follow a link, and so would
    // miss one that was copied but leads nowhere.
    EXPECT_FALSE(fs::exists(fs::symlink_status(directory / "Skipped/link.txt")));

    FileSystem::CopyTree(source, directory / "Followed", FileSystem::Links::Follow);
    // Again without following, which proves that the copy holds a file of its own and not another
    // link.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(directory / "Followed/link.txt")));
    EXPECT_EQ(ReadFileBytes(directory / "Followed/link.txt"), "outside");
}

// A tree held open is sized and copied meeting the same links, never followed: the copy from the
// folder held, and its sizing before it, tell the caller of every link alike, so that a caller
// that refuses one refuses it before anything is copied; without a word from the caller both
// leave the links out.
TEST(FileStepsTest, AHeldTreeIsSizedAndCopiedMeetingTheSameLinks) {
    const TemporaryDirectory directory;
    const std::string source = directory / "Source";
    fs::create_directories(source + "/Textures");
    fs::create_directories(directory / "Outside");
    WriteFileBytes(source + "/mesh.ply", "mesh");
    WriteFileBytes(source + "/Textures/Texture-0.png", "texture");
    // Larger than the whole tree, so that a link followed by mistake would show at once in the
    // size.
    WriteFileBytes(directory / "Outside/big.bin", std::string(1000, 'x'));
    fs::create_symlink(directory / "Outside/big.bin", source + "/link.ply");
    fs::create_symlink(directory / "Outside/big.bin", source + "/Textures/Texture-1.png");
    // A link to a folder, which must be reported as one link, without anything below it being
    // visited.
    fs::create_directory_symlink(directory / "Outside", source + "/Linked");
    int error = 0;
    // The handle stands for the opened folder, and the error stays zero on success. Later steps
    // work from the handle rather than looking the path up again.
    const auto held = FileSystem::FolderHandle::Open(source, error);
    ASSERT_EQ(error, 0);
    // Makes a callback that collects links into the given set. It keeps a reference, so the set
    // has to outlive the callback.
    const auto links = [](std::set<std::string>& met) { return [&met](const std::string& link) { met.insert(link); }; };
    std::set<std::string> sized;
    std::set<std::string> copied;
    // Only the two regular files count: 4 + 7 = 11 bytes, with the 1000 bytes outside left out.
    EXPECT_EQ(FileSystem::TreeSize(held, links(sized)), std::string("meshtexture").size());
    fs::create_directories(directory / "Copy");
    const auto target = FileSystem::FolderHandle::Open(directory / "Copy", error);
    ASSERT_EQ(error, 0);
    FileSystem::CopyTree(held, target, links(copied));
    // Links are named by their full path below the source folder, also from the nested one, so a
    // caller can show the name as it is.
    const std::set<std::string> expected{source + "/link.ply", source + "/Textures/Texture-1.png", source + "/Linked"};
    EXPECT_EQ(sized, expected);
    EXPECT_EQ(copied, expected);
    // Checked without following: neither a link nor a copy of its target may stand in the new
    // tree.
    for (const char* left : {"link.ply", "Textures/Texture-1.png", "Linked"}) {
        EXPECT_FALSE(fs::exists(fs::symlink_status(directory.Path() / "Copy" / left))) << left;
    }
    EXPECT_EQ(ReadFileBytes(directory / "Copy/Textures/Texture-0.png"), "texture");
    // Without a callback the links are passed over silently and the size is the same.
    EXPECT_EQ(FileSystem::TreeSize(held), std::string("meshtexture").size());

    // A callback refuses a link by throwing. Both steps have to let the exception out to the
    // caller instead of swallowing it.
    const auto refusing = [](const std::string& link) { throw std::runtime_error("refused " + link); };
    EXPECT_THROW(FileSystem::TreeSize(held, refusing), std::runtime_error);
    // A fresh target, so that files from the earlier copy cannot make this one fail for another
    // reason.
    fs::create_directories(directory / "Refused");
    const auto refused = FileSystem::FolderHandle::Open(directory / "Refused", error);
    EXPECT_THROW(FileSystem::CopyTree(held, refused, refusing), std::runtime_error);
}

// What holds no bytes to copy, or cannot be reached, fails the copy, named as what it is.
TEST(FileStepsTest, WhatCannotBeCopiedIsNamedAsWhatItIs) {
    const TemporaryDirectory directory;
    const std::string source = directory / "Source";
    // Each row makes one entry of a kind that cannot be copied. The links setting matters in the
    // last row: there the link is followed, and its missing target becomes an error where skipping
    // would have ignored it.
    const struct {
        const char* name;
        std::function<void(const std::string&)> make;
        FileSystem::Links links;
        std::string message;
    } cases[] = {
        {"a named pipe", [](const std::string& path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); },
         FileSystem::Links::Skip, "Cannot copy " + source + "/entry: it is a named pipe, not a file or a folder."},
        {"a socket", MakeSocketFile, FileSystem::Links::Skip,
         "Cannot copy " + source + "/entry: it is a socket, not a file or a folder."},
        {"a followed link that leads nowhere",
         [&](const std::string& path) { fs::create_symlink(directory / "Gone", path); }, FileSystem::Links::Follow,
         "Cannot copy " + source + "/entry: it is a symbolic link to " + directory / "Gone" +
             ", which does not exist."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Both trees are cleared for every row. The previous entry would otherwise still be there,
        // and a copy that failed part way may have left its target behind.
        fs::remove_all(source);
        fs::remove_all(directory / "Copy");
        fs::create_directories(source);
        row.make(source + "/entry");
        EXPECT_EQ(ThrownMessage([&] { FileSystem::CopyTree(source, directory / "Copy", row.links); }), row.message);
    }
    // A source that does not exist at all is reported as unreadable, under its own name.
    EXPECT_EQ(ThrownMessage(
                  [&] { FileSystem::CopyTree(directory / "Missing", directory / "Copy", FileSystem::Links::Skip); }),
              "Cannot read " + directory / "Missing" + ": No such file or directory.");
}

// A copy from a file already open takes a regular file only: a named pipe opened without waiting
// gave an empty copy, and a device a copy of whatever it gives, as if either were the file.
TEST(FileStepsTest, ACopyOfWhatWasOpenedRefusesWhatIsNoFile) {
    const TemporaryDirectory directory;
    const std::string pipe = directory / "pipe";
    // The mode gives only the owner access. The pipe has no writer during the test.
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const struct {
        const char* name;
        std::string path;
        const char* kind;
    } cases[] = {
        {"a named pipe", pipe, "a named pipe"},
        {"a device", "/dev/null", "a device"},
    };
    int error = 0;
    const auto target = FileSystem::FolderHandle::Open(directory.Path(), error);
    ASSERT_EQ(error, 0);
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Without O_NONBLOCK, opening a pipe for reading would wait for a writer and hang the
        // test. O_NOCTTY keeps an opened terminal from becoming the controlling one.
        const UniqueDescriptor source(open(row.path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        ASSERT_TRUE(source.IsOpen()) << row.path;
        // The bytes come from the open descriptor; the path goes along with it, and the message
        // names it. The kind has to be found out from what was opened, as opening itself
        // succeeded.
        EXPECT_EQ(ThrownMessage([&] { FileSystem::CopyFile(source, row.path, target, "copy"); }),
                  "Cannot read from " + row.path + ": it is " + row.kind + ", not a file.");
        // The refusal has to come before the target is created, or an empty file would be left.
        EXPECT_FALSE(fs::exists(directory / "copy"));
    }
}

// A step refused because its folder lies on a read-only mount names that folder as read-only,
// where the system's bare "Read-only file system" names none.
TEST(FileStepsTest, AStepRefusedOnAReadOnlyMountNamesTheReadOnlyFolder) {
    const TemporaryDirectory directory;
    const std::string mounted = directory / "Mounted";
    // Everything is laid out before a fault is active, as the writes and folders here would be
    // refused too.
    WriteFileBytes(directory / "source", "bytes");
    fs::create_directories(mounted + "/Old");
    WriteFileBytes(mounted + "/Old/file", "bytes");
    // A row pairs the kind of call to refuse with the step that makes it, so a copy fails at its
    // writing and a removal at its removing.
    const struct {
        const char* name;
        FileFaults::Calls calls;
        int error;
        std::function<void()> step;
        std::string message;
    } cases[] = {
        {"a copy into it", FileFaults::Calls::Writes, EROFS,
         [&] { FileSystem::CopyFile(directory / "source", mounted + "/target"); },
         "Cannot write to " + mounted + "/target: " + mounted + " is read-only."},
        {"a removal in it", FileFaults::Calls::Removes, EROFS, [&] { FileSystem::RemoveTree(mounted + "/Old"); },
         "Cannot remove " + mounted + "/Old: " + mounted + " is read-only."},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        const PathFaultsScope rules;
        // The folder only reports itself as read-only; the refusal comes from the armed fault
        // below. The step has to bring the two together for its message.
        PathFaults::ReportReadOnly(mounted);
        // Zero calls go through first, so the very first one is refused. The fault lasts until the
        // end of the row.
        const ArmedFileFaults refused(row.calls, row.error, 0, true);
        EXPECT_EQ(ThrownMessage(row.step), row.message);
    }
    // The same refusal where no mount reports itself read-only keeps the system's words.
    const ArmedFileFaults refused(FileFaults::Calls::Removes, EROFS, 0, true);
    // The old folder is still there, because its removal in the loop was refused.
    EXPECT_EQ(ThrownMessage([&] { FileSystem::RemoveTree(mounted + "/Old"); }),
              "Cannot remove " + mounted + "/Old: Read-only file system.");
}

// A file copied onto a full disk fails with the system's text and leaves no part of itself.
TEST(FileStepsTest, ACopyOntoAFullDiskLeavesNothing) {
    const TemporaryDirectory directory;
    // 3 * 2^20 bytes, or 3 MiB, so that the copy is likely to need more than one write.
    WriteFileBytes(directory / "source", std::string(3 << 20, 'x'));
    {
        // The first write goes through and the next one fails, so part of the target exists when
        // the error comes and has to be removed again. The enclosing block ends the fault before
        // the checks that follow.
        const ArmedFileFaults full(FileFaults::Calls::Writes, ENOSPC, 1, true);
        EXPECT_EQ(ThrownMessage([&] { FileSystem::CopyFile(directory / "source", directory / "target"); }),
                  "Cannot write to " + directory / "target" + ": No space left on device.");
    }
    EXPECT_FALSE(fs::exists(directory / "target"));
    // Reading fails here, so the message names the source and not the target.
    EXPECT_EQ(ThrownMessage([&] { FileSystem::CopyFile(directory / "missing", directory / "target"); }),
              "Cannot read from " + directory / "missing" + ": No such file or directory.");
    // An existing target is never written over.
    WriteFileBytes(directory / "target", "kept");
    // The target's existence is an error in itself. Its old content must survive, which also means
    // that the cleanup after a failed copy may remove only a file the copy created.
    EXPECT_EQ(ThrownMessage([&] { FileSystem::CopyFile(directory / "source", directory / "target"); }),
              "Cannot write to " + directory / "target" + ": File exists.");
    EXPECT_EQ(ReadFileBytes(directory / "target"), "kept");
}

} // namespace
} // namespace Kor::Testing
