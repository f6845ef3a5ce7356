/*
 * Tests the reader and the judge together: strace records go in as text, and the exact message of
 * the breach, or an empty one, is expected at the end. One table of rows holds the cases, and one
 * loop runs them, so a new case needs only a new row. Calls hands a row's records to
 * ReadFileCalls, and Breach judges the last call that comes back, against a workspace and a table
 * of allowed looks that the rows share.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FileCallTrace.h"
#include "FileCallVerdict.h"

namespace {

using Kor::Testing::AllowedLook;
using Kor::Testing::Breach;
using Kor::Testing::FileCall;
using Kor::Testing::ReadFileCalls;

// Written without a trailing slash, as the check for places below it needs. Rows depend on the
// exact text: "/ws" itself is the root and may be opened by its path, and "/ws2/a" begins with the
// same letters but lies outside.
const std::string workspace = "/ws";
// The two rows are kept narrow so that cases can fail just beside them. A stat of
// "/ws/Projects/Project-1" is allowed, but not one of its "Scans", since "*" stays within one
// name. An lstat is allowed for "/ws/Temporary" and everything below it, while a stat of
// "/ws/Temporary/Export/a.ply" is reported because it belongs to the other family. No row allows a
// statfs, so one on "/ws/Projects/Project-1" is reported, whereas one on "/ws" passes as the root.
const std::vector<AllowedLook> allowed{{"stat", {"Projects/Project-*"}, "a device number"},
                                       {"lstat", {"Temporary/**"}, "links on the way"}};

// Reads a row's records in a run of its own. The reader starts with empty descriptor tables, so a
// descriptor opened in one row is unknown in the next, and a row has to bring all the records that
// its last call depends on.
std::vector<FileCall> Calls(const std::vector<std::string>& records) {
    std::string text;
    for (const auto& record : records) {
        // The reader takes one record per line, so the line's end has to be added here.
        text += record + "\n";
    }
    std::istringstream stream(text);
    return ReadFileCalls(stream);
}

// Each row's records, as strace -f -y -ttt writes them, end with the call judged; the ones before
// it set the scene (descriptors opened, threads and processes made).
TEST(FileCallVerdict, JudgesRecordedCalls) {
    // Rows with several records test what is remembered between them. In the row with the child
    // process, thread 10 opens "/ws/Temporary" as 9, makes process 12 without CLONE_FILES, and
    // then gets 9 again for "/usr/lib". Process 12 must still find "/ws/Temporary" at its own 9,
    // so "/ws/Temporary/Import.bin" is reported. Were the table shared, the name would lead to
    // "/usr/lib/Import.bin", outside the workspace, and no breach would be found.
    const struct {
        // Only printed when a check fails, to tell which row it was.
        const char* name;
        // Raw strings, so that quotes and backslashes reach the reader just as strace writes them.
        // The order matters: in the row of the interrupted open, thread 11 finishes its call
        // between the two halves of thread 10's. The joined call takes its place at the
        // resumption, comes out last and is therefore the one judged.
        std::vector<std::string> records;
        // The whole message is compared, with its wording, the note on /proc/self/fd and the path.
        // When a call names two paths, the first that breaks the rule is expected, so the rename
        // by paths reports "/ws/Settings/.a.tmp". Paths are expected with their escapes undone:
        // the recorded \303\251 becomes the two bytes C3 and A9, and the quotes lose their
        // backslashes.
        std::string breach;
    } cases[] = {
        {"TheRootByItsPath", {R"(10 1.0 openat(AT_FDCWD</t>, "/ws", O_RDONLY|O_DIRECTORY) = 3</ws>)"}, ""},
        {"AFolderByOneNameWithoutFollowing",
         {R"(10 1.0 openat(3</ws>, "Logs", O_RDONLY|O_NOFOLLOW|O_PATH) = 4</ws/Logs>)"},
         ""},
        {"AFileMadeAnewByOneName",
         {R"(10 1.0 openat(4</ws/Logs>, ".a.tmp", O_RDWR|O_CREAT|O_EXCL|O_CLOEXEC, 0666) = 5</ws/Logs/.a.tmp>)"},
         ""},
        {"AFolderByOneNameFollowingALink",
         {R"(10 1.0 openat(3</ws/Projects>, "Project-1", O_RDONLY|O_DIRECTORY) = 4</ws/Projects/Project-1>)"},
         "opened by one name without O_NOFOLLOW: /ws/Projects/Project-1"},
        {"AScanMeshByItsAbsolutePath",
         {R"(10 1.0 openat(AT_FDCWD</t>, "/ws/Projects/Project-1/Scans/Scan-1/Scan-1.ply", O_RDONLY) = 5</x>)"},
         "opened by a path that can follow a link: /ws/Projects/Project-1/Scans/Scan-1/Scan-1.ply"},
        {"TwoNamesBelowAHeldFolderEvenWithoutFollowing",
         {R"(10 1.0 openat(3</ws/Projects>, "Project-1/Project-1.json", O_RDONLY|O_NOFOLLOW) = 4</x>)"},
         "opened by a path that can follow a link: /ws/Projects/Project-1/Project-1.json"},
        {"TheParentOfAHeldFolder",
         {R"(10 1.0 openat(3</ws/Projects/Project-1>, "..", O_RDONLY|O_NOFOLLOW) = 4</ws/Projects>)"},
         "opened by a path that can follow a link: /ws/Projects"},
        {"AHeldFolderItself",
         {R"(10 1.0 openat(3</ws/Projects/Project-1>, ".", O_RDONLY|O_DIRECTORY) = 4</ws/Projects/Project-1>)"},
         ""},
        {"AnUploadByNameBelowItsFolderDescriptor",
         {R"(10 1.0 openat(AT_FDCWD</t>, "/ws/Temporary", O_RDONLY|O_DIRECTORY) = 9</ws/Temporary>)",
          R"(10 2.0 openat(AT_FDCWD</t>, "/proc/self/fd/9/Import.bin", O_RDONLY) = -1 ENOENT (No such file))"},
         "opened by one name without O_NOFOLLOW (below /proc/self/fd): /ws/Temporary/Import.bin"},
        {"ALogFileMadeBelowItsFolderDescriptor",
         {R"(10 1.0 openat(AT_FDCWD</t>, "/ws/Logs", O_RDONLY|O_PATH|O_DIRECTORY) = 7</ws/Logs>)",
          R"(10 2.0 openat(AT_FDCWD</t>, "/proc/self/fd/7/info.1", O_WRONLY|O_CREAT|O_EXCL, 0664) = 8</ws/Logs/info.1>)"},
         ""},
        {"TwoNamesBelowAFolderDescriptor",
         {R"(10 1.0 openat(AT_FDCWD</t>, "/ws", O_RDONLY|O_DIRECTORY) = 7</ws>)",
          R"(10 2.0 openat(AT_FDCWD</t>, "/proc/self/fd/7/Logs/info.1", O_RDONLY|O_NOFOLLOW) = 8</ws/Logs/info.1>)"},
         "opened by a path that can follow a link (below /proc/self/fd): /ws/Logs/info.1"},
        {"AFileDescriptorHandedToALibraryByItsProcName",
         {R"(10 1.0 openat(3</ws/Temporary>, "Import.bin", O_RDONLY|O_NOFOLLOW) = 9</ws/Temporary/Import.bin>)",
          R"(10 2.0 openat(AT_FDCWD</t>, "/proc/self/fd/9", O_RDONLY) = 10</ws/Temporary/Import.bin>)"},
         ""},
        {"AnInterruptedOpenJoinedWithItsResumption",
         {R"(10 1.0 openat(3</ws/Projects>, "Project-2", O_RDONLY <unfinished ...>)",
          R"(11 1.1 openat(3</ws>, "Logs", O_RDONLY|O_NOFOLLOW) = 4</ws/Logs>)",
          R"(10 1.2 <... openat resumed>) = 5</ws/Projects/Project-2>)"},
         "opened by one name without O_NOFOLLOW: /ws/Projects/Project-2"},
        {"AThreadSharesTheDescriptorsOfItsProcess",
         {R"(10 1.0 openat(AT_FDCWD</t>, "/ws/Temporary", O_RDONLY|O_DIRECTORY) = 9</ws/Temporary>)",
          R"(10 1.1 clone3({flags=CLONE_VM|CLONE_FS|CLONE_FILES|CLONE_THREAD, exit_signal=0}, 88) = 11)",
          R"(11 1.2 openat(AT_FDCWD</t>, "/proc/self/fd/9/Import.bin", O_RDONLY) = -1 ENOENT (No such file))"},
         "opened by one name without O_NOFOLLOW (below /proc/self/fd): /ws/Temporary/Import.bin"},
        {"AChildProcessKeepsACopyOfItsParentsDescriptors",
         {R"(10 1.0 openat(AT_FDCWD</t>, "/ws/Temporary", O_RDONLY|O_DIRECTORY) = 9</ws/Temporary>)",
          R"(10 1.1 clone(child_stack=NULL, flags=CLONE_CHILD_SETTID|SIGCHLD <unfinished ...>)",
          R"(10 1.2 <... clone resumed>, child_tidptr=0x7f) = 12)",
          R"(10 1.3 openat(AT_FDCWD</t>, "/usr/lib", O_RDONLY|O_DIRECTORY) = 9</usr/lib>)",
          R"(12 1.4 openat(AT_FDCWD</t>, "/proc/self/fd/9/Import.bin", O_RDONLY) = -1 ENOENT (No such file))"},
         "opened by one name without O_NOFOLLOW (below /proc/self/fd): /ws/Temporary/Import.bin"},
        {"ADescriptorThatAChildTookAnotherNumberFor",
         {R"(10 1.0 openat(AT_FDCWD</t>, "/proc/self/statm", O_RDONLY) = 3</proc/10/statm>)",
          R"(10 1.1 openat(AT_FDCWD</t>, "/ws/Temporary/Import", O_RDONLY|O_DIRECTORY) = 9</ws/Temporary/Import>)",
          R"(10 1.2 dup2(9</ws/Temporary/Import>, 3) = 3</ws/Temporary/Import>)",
          R"(10 1.3 openat(AT_FDCWD</t>, "/proc/self/fd/3/box.obj", O_RDONLY) = -1 ENOENT (No such file))"},
         "opened by one name without O_NOFOLLOW (below /proc/self/fd): /ws/Temporary/Import/box.obj"},
        {"AThreadOfAShorterNumber",
         {R"(982  1.0 openat(AT_FDCWD</t>, "/ws/Projects/Project-1/Project-1.json", O_RDONLY) = 3</x>)"},
         "opened by a path that can follow a link: /ws/Projects/Project-1/Project-1.json"},
        {"AnOpenedFileTellsWhereAnUnrecordedDescriptorLed",
         {R"(10 1.0 openat(AT_FDCWD</t>, "/proc/self/fd/4/box.obj", O_RDONLY) = 5</ws/Temporary/Import/box.obj>)"},
         "opened by one name without O_NOFOLLOW (below /proc/self/fd): /ws/Temporary/Import/box.obj"},
        {"AFileOfTheWorkingDirectoryByOneName",
         {R"(10 1.0 openat(AT_FDCWD</ws/Temporary>, "Import.bin", O_RDONLY) = 4</ws/Temporary/Import.bin>)"},
         "opened by one name without O_NOFOLLOW: /ws/Temporary/Import.bin"},
        {"AProgramOfTheWorkspaceRun",
         {R"(10 1.0 execve("/ws/Temporary/tool", ["tool"], 0x7ffc /* 3 vars */) = 0)"},
         "opened by a path that can follow a link: /ws/Temporary/tool"},
        {"AFolderMadeByItsPath",
         {R"(10 1.0 mkdirat(AT_FDCWD</t>, "/ws/Calibration", 0777) = 0)"},
         "changed by a path: /ws/Calibration"},
        {"AFolderMadeByOneName", {R"(10 1.0 mkdirat(3</ws/Projects>, "Project-2", 0777) = 0)"}, ""},
        {"AFileRenamedByPaths",
         {R"(10 1.0 rename("/ws/Settings/.a.tmp", "/ws/Settings/a") = 0)"},
         "changed by a path: /ws/Settings/.a.tmp"},
        {"AFileRenamedByOneNameInEachFolder", {R"(10 1.0 renameat(3</ws/P>, ".a.tmp", 3</ws/P>, "a") = 0)"}, ""},
        {"ALinkMadeBelowAFolderDescriptor",
         {R"(10 1.0 openat(AT_FDCWD</t>, "/ws/Logs", O_RDONLY|O_PATH|O_DIRECTORY) = 7</ws/Logs>)",
          R"(10 2.0 symlink("info.1", "/proc/self/fd/7/latest.INFO") = 0)"},
         ""},
        {"AModeSetThroughALink", {R"(10 1.0 fchmodat(3</ws/P>, "a", 0644) = 0)"}, "changed through a link: /ws/P/a"},
        {"ATimeSetOnALinkItself",
         {R"(10 1.0 utimensat(3</ws/P>, "a", [UTIME_OMIT, {tv_sec=1, tv_nsec=0}], AT_SYMLINK_NOFOLLOW) = 0)"},
         ""},
        {"AnAllowedLook",
         {R"(10 1.0 newfstatat(AT_FDCWD</t>, "/ws/Projects/Project-1", {st_mode=S_IFDIR|0755, ...}, 0) = 0)"},
         ""},
        {"ALookThatNoRowAllows",
         {R"(10 1.0 newfstatat(AT_FDCWD</t>, "/ws/Projects/Project-1/Scans", 0x7ffc, 0) = -1 ENOENT (No such file))"},
         "looked at (stat) by a path that no allowed look lists: /ws/Projects/Project-1/Scans"},
        {"AnAllowedPlaceWithAnotherFamily",
         {R"(10 1.0 statfs("/ws/Projects/Project-1", {f_type=EXT2_SUPER_MAGIC, ...}) = 0)"},
         "looked at (statfs) by a path that no allowed look lists: /ws/Projects/Project-1"},
        {"AnEntryItselfBelowAnAllowedFolder",
         {R"(10 1.0 lstat("/ws/Temporary/Export/a.ply", {st_mode=S_IFREG|0644, ...}) = 0)"},
         ""},
        {"TheAllowedFolderItself", {R"(10 1.0 lstat("/ws/Temporary", {st_mode=S_IFDIR|0755, ...}) = 0)"}, ""},
        {"TheSameEntryLookedAtThroughALink",
         {R"(10 1.0 newfstatat(AT_FDCWD</t>, "/ws/Temporary/Export/a.ply", 0x7ffc, 0) = 0)"},
         "looked at (stat) by a path that no allowed look lists: /ws/Temporary/Export/a.ply"},
        {"ALinkReadByItsPath",
         {R"(10 1.0 readlink("/ws/Temporary/Scan", 0x7ffc, 4096) = -1 EINVAL (Invalid argument))"},
         ""},
        {"AnEntryItselfOutsideTheAllowedFolders",
         {R"(10 1.0 statx(AT_FDCWD</t>, "/ws/Settings/a", AT_SYMLINK_NOFOLLOW, STATX_ALL, 0x7ffc) = 0)"},
         "looked at (lstat) by a path that no allowed look lists: /ws/Settings/a"},
        {"ALookByOneName", {R"(10 1.0 newfstatat(3</ws/P>, "Scan-1", 0x7ffc, 0) = 0)"}, ""},
        {"TheFreeSpaceOfTheRoot", {R"(10 1.0 statfs("/ws", {f_type=EXT2_SUPER_MAGIC, ...}) = 0)"}, ""},
        {"AFileOutsideTheWorkspace",
         {R"(10 1.0 openat(AT_FDCWD</t>, "/usr/lib/libm.so.6", O_RDONLY|O_CLOEXEC) = 3</usr/lib/libm.so.6>)"},
         ""},
        {"ANeighbourWhoseNameTheRootBegins", {R"(10 1.0 openat(AT_FDCWD</t>, "/ws2/a", O_RDONLY) = 3</ws2/a>)"}, ""},
        {"AnEscapedName",
         {R"(10 1.0 openat(AT_FDCWD</t>, "/ws/Projects/\"Q\"\303\251", O_RDONLY) = 3</x>)"},
         "opened by a path that can follow a link: /ws/Projects/\"Q\"\xc3\xa9"},
    };
    for (const auto& row : cases) {
        // Earlier calls of a row are not judged, though some would be breaches themselves, such as
        // opening "/ws/Temporary" by its path to get a descriptor.
        const auto calls = Calls(row.records);
        // An assertion that ends the test, because back() must not be called on an empty list. It
        // catches a row whose records the reader dropped altogether, which an expected empty
        // message could not show.
        ASSERT_FALSE(calls.empty()) << row.name;
        // A mismatch here is recorded and the loop goes on, so one run shows all the rows whose
        // messages differ.
        EXPECT_EQ(Breach(calls.back(), workspace, allowed), row.breach) << row.name;
    }
}

} // namespace
