/*
 * Exercises the process and file helpers against the real system: real files and links in
 * temporary directories, real child processes, raised signals, threads and glog output. Tests that
 * could harm or end the test process run their body in a forked child and judge it by its exit
 * status. Where order matters, tests wait for an event such as an announced pid or a closed pipe,
 * and time limits are generous upper bounds. The rest are tables or small direct checks of text,
 * median and error sum helpers.
 */
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "Kor/Core/ErrorStats.h"
#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSystem.h"
#include "Kor/Core/Median.h"
#include "Kor/Core/ScopeTimer.h"
#include "Kor/Core/String.h"
#include "Kor/Core/System.h"
#include "Kor/Core/Termination.h"
#include "Kor/Core/Thread.h"
#include "Support/ChildProcess.h"
#include "Support/FakeCommands.h"
#include "Support/Patience.h"
#include "Support/ProcessEnd.h"
#include "Support/TemporaryDirectory.h"

namespace fs = std::filesystem;

namespace {

using Kor::Testing::RunInChild;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::WriteFileBytes;

TEST(FileSystem, SizeString) {
    // Units are powers of 1000, not 1024, with one decimal. The unit is chosen from the byte count
    // before rounding, so 999950 stays in KB and reads "1000.0 KB" although it rounds to a full
    // megabyte. Above GB no larger unit follows: 1234567890123 bytes are "1234.6 GB".
    const std::pair<std::uint64_t, const char*> cases[] = {
        {0, "0 bytes"},           {1, "1 bytes"},           {999, "999 bytes"},
        {1000, "1.0 KB"},         {1049, "1.0 KB"},         {1050, "1.1 KB"},
        {999949, "999.9 KB"},     {999950, "1000.0 KB"},    {1000000, "1.0 MB"},
        {1048576, "1.0 MB"},      {999999999, "1000.0 MB"}, {1000000000, "1.0 GB"},
        {1073741824, "1.1 GB"},   {1234567890123, "1234.6 GB"},
    };
    for (const auto& [bytes, expected] : cases) {
        EXPECT_EQ(Kor::FileSystem::SizeString(bytes), expected) << bytes;
    }
}

TEST(FileSystem, AbsoluteResolvesLinksAndDropsTrailingSeparators) {
    TemporaryDirectory directory;
    const fs::path real = directory.Path() / "real";
    fs::create_directories(real / "inner");
    fs::create_directory_symlink(real, directory.Path() / "link");
    // The temporary directory may itself be reached through a link, so expected paths start from
    // its resolved form.
    const fs::path canonicalRoot = fs::canonical(directory.Path());

    EXPECT_EQ(Kor::FileSystem::Absolute("/tmp/"), fs::path("/tmp"));
    EXPECT_EQ(Kor::FileSystem::Absolute("/"), fs::path("/"));
    EXPECT_EQ(Kor::FileSystem::Absolute(directory.Path() / "link" / "inner" / ".." / "inner"),
              canonicalRoot / "real" / "inner");
    // Only the leading part that exists can be resolved through links; the missing rest is
    // appended as written, without its trailing separator.
    EXPECT_EQ(Kor::FileSystem::Absolute(directory.Path() / "link" / "missing" / "x/"),
              canonicalRoot / "real" / "missing" / "x");

    // Relative paths start from the current directory, which the whole process shares, so it is
    // put back at the end. The checks in between use EXPECT, which carries on after a failure and
    // so still reaches that step.
    const fs::path previous = fs::current_path();
    fs::current_path(directory.Path());
    EXPECT_EQ(Kor::FileSystem::Absolute("nope/x/../y"), canonicalRoot / "nope" / "y");
    EXPECT_EQ(Kor::FileSystem::Absolute("link"), canonicalRoot / "real");
    EXPECT_EQ(Kor::FileSystem::Absolute(""), canonicalRoot / "");
    fs::current_path(previous);
}

// The change time of the file, as the file system stamped it.
timespec Changed(const std::string& path) {
    // lstat reads the entry itself and does not follow a link. The structure starts zeroed, so a
    // failed call returns time 0 after its failure is recorded; ASSERT cannot be used in a
    // function that returns a value.
    struct stat status {};
    EXPECT_EQ(lstat(path.c_str(), &status), 0) << path;
    return status.st_ctim;
}

// The times of a file in whole seconds: those set on it, each in its own field, and the change
// time, which only the file system sets, from the file system's own clock: a file changed just
// before it and one changed just after bound it, whatever the wall clock or the scheduler did.
TEST(FileSystem, TimesAndHomeDirectory) {
    TemporaryDirectory directory;
    const std::string file = directory / "f";
    WriteFileBytes(directory / "before", "x");
    WriteFileBytes(file, "x");
    // The two times differ, so swapped fields would show, and their fractions tell cutting from
    // rounding: 1500000000.75 must become 1500000000, where rounding would give one second more.
    const timespec set[2] = {{1500000000, 750000000}, {1400000000, 250000000}}; // access, modification
    ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), set, 0), 0) << std::strerror(errno);
    // This must come after utimensat, which itself renews the change time of the file; written
    // earlier, it would give no upper bound.
    WriteFileBytes(directory / "after", "x");

    const Kor::FileSystem::Time time(file);
    const std::int64_t second = 1000000000;
    EXPECT_EQ(time.modified, 1400000000 * second);
    EXPECT_EQ(time.accessed, 1500000000 * second);
    EXPECT_EQ(time.changed % second, 0);
    // Both sides are whole seconds, so three changes within one second still compare as equal and
    // pass.
    EXPECT_GE(time.changed / second, Changed(directory / "before").tv_sec);
    EXPECT_LE(time.changed / second, Changed(directory / "after").tv_sec);
    EXPECT_EQ(Kor::FileSystem::Time(fs::path(file)).modified, time.modified);

    try {
        Kor::FileSystem::Time missing(std::string("/tmp/x-missing-kor-file"));
        // Without this the test would pass silently if no exception came.
        FAIL();
    } catch (const Kor::Exception& error) {
        EXPECT_EQ(error.Message(),
                  "Cannot get filesystem times for /tmp/x-missing-kor-file: No such file or directory.");
    }
    EXPECT_FALSE(Kor::FileSystem::HomeDirectory().empty());
    EXPECT_TRUE(Kor::FileSystem::HomeDirectory().is_absolute());
}

TEST(FileSystem, ClearDirectoryEmptiesOnlyDirectories) {
    TemporaryDirectory directory;
    const fs::path root = directory.Path() / "root";
    fs::create_directories(root / "a" / "b");
    WriteFileBytes(root / "a" / "b" / "f", "1");
    WriteFileBytes(root / "g", "2");
    const std::string file = directory / "file";
    WriteFileBytes(file, "keep");

    const fs::path outside = directory.Path() / "outside";
    fs::create_directories(outside);
    WriteFileBytes(outside / "f", "outside");
    fs::create_directory_symlink(outside, directory.Path() / "link");
    // A link inside the tree is removed as an entry of its own, while the folder it points to
    // keeps its file.
    fs::create_directory_symlink(outside, root / "a" / "inner-link");

    // A regular file, a missing path and a link to a directory all count as nothing to clear: the
    // result is 0 and no exception is thrown.
    EXPECT_EQ(Kor::FileSystem::ClearDirectory(file), 0u);
    EXPECT_EQ(Kor::FileSystem::ClearDirectory(directory.Path() / "missing"), 0u);
    EXPECT_EQ(Kor::FileSystem::ClearDirectory(directory.Path() / "link"), 0u);
    // The five entries removed are a, a/b, a/b/f, a/inner-link and g; root itself is not counted
    // and stays.
    EXPECT_EQ(Kor::FileSystem::ClearDirectory(root), 5u);
    EXPECT_TRUE(fs::is_directory(root));
    EXPECT_TRUE(fs::is_empty(root));
    EXPECT_EQ(Kor::Testing::ReadFileBytes(file), "keep");
    EXPECT_EQ(Kor::Testing::ReadFileBytes(outside / "f"), "outside") << "a link is never emptied through";
}

// A pid above every possible one names a process that has ended.
const std::string endedWriter = std::to_string(std::numeric_limits<int>::max());

TEST(FileSystem, AtomicFileTemporariesNameTheirWriter) {
    // A name counts only if it is a dot, a non-empty target name, ".tmp-" and exactly three
    // numbers up to the end of the name, the first being the pid. That pid must be positive and
    // fit an int: 2147483647 is accepted, while 2147483648 and 0 are not. The second row takes its
    // name from a real AtomicFile, which ties the parser to the names actually produced.
    const struct {
        std::string name;
        std::optional<int> writer;
    } cases[] = {
        {".Project-1.json.tmp-4242-0-123456", 4242},
        {fs::path(Kor::FileSystem::AtomicFile(Kor::Testing::TemporaryDirectory() / "x.ply").TemporaryPath())
             .filename()
             .string(),
         static_cast<int>(getpid())},
        {"..tmp-1-2-3", std::nullopt},
        {".a.tmp-" + endedWriter + "-0-1", std::numeric_limits<int>::max()},
        {".a.tmp-2147483648-0-1", std::nullopt},
        {".a.tmp-0-0-1", std::nullopt},
        {".a.tmp-12-0", std::nullopt},
        {".a.tmp-12-0-1-2", std::nullopt},
        {".a.tmp-12-x-1", std::nullopt},
        {"a.tmp-12-0-1", std::nullopt},
        {".a.tmp-12-0-1.ply", std::nullopt},
        {"Project-1.json", std::nullopt},
    };
    for (const auto& row : cases) {
        EXPECT_EQ(Kor::FileSystem::AtomicFile::TemporaryWriter(row.name), row.writer) << row.name;
    }
}

TEST(FileSystem, StaleTemporariesOfEndedWritersGoAndNothingElse) {
    TemporaryDirectory directory;
    const fs::path root = directory.Path() / "root";
    fs::create_directories(root / "deep");
    const std::string stale = ".data.json.tmp-" + endedWriter + "-3-77";
    // The numbers after the pid are arbitrary; the pid alone decides whether the writer has ended.
    const std::vector<std::string> kept{
        "data.json",
        ".data.json.tmp-" + std::to_string(getpid()) + "-3-77",   // this process may be writing it
        ".data.json.tmp-" + std::to_string(getppid()) + "-3-77",  // so may a running one
        "data.json.tmp-" + endedWriter + "-3-77",
    };
    for (const auto& folder : {root, root / "deep"}) {
        WriteFileBytes(folder / stale, "half");
        for (const auto& name : kept) {
            WriteFileBytes(folder / name, "keep");
        }
    }
    // Links are neither followed nor removed, whatever their names.
    const fs::path outside = directory.Path() / "outside";
    fs::create_directories(outside);
    WriteFileBytes(outside / stale, "outside");
    fs::create_directory_symlink(outside, root / "link");
    fs::create_symlink(outside / stale, root / (".link.json.tmp-" + endedWriter + "-3-77"));
    // The recursive iterator does not descend into directory links by default, so the folder
    // outside is not counted. Here it finds 13 entries: 8 in root, counting the folder deep and
    // both links, and 5 in deep.
    const auto before = std::distance(fs::recursive_directory_iterator(root), fs::recursive_directory_iterator());

    // One stale file in root and one in deep. The total falling by exactly 2 shows that the kept
    // names and the links are still there.
    EXPECT_EQ(Kor::FileSystem::RemoveStaleTemporaries(root), 2u);
    EXPECT_FALSE(fs::exists(root / stale));
    EXPECT_FALSE(fs::exists(root / "deep" / stale));
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(root), fs::recursive_directory_iterator()), before - 2);
    EXPECT_EQ(Kor::Testing::ReadFileBytes(outside / stale), "outside");
    EXPECT_EQ(Kor::FileSystem::RemoveStaleTemporaries(directory.Path() / "missing"), 0u);
}

TEST(FileSystem, AtomicFileReplacesOnlyOnCommit) {
    TemporaryDirectory directory;
    const std::string target = directory / "data.bin";
    WriteFileBytes(target, "old");
    // Mode 0640 is set here so that the last check can tell permissions carried over from the old
    // file from the 0600 of a private new one.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    {
        Kor::FileSystem::AtomicFile file(target);
        file.Write("new contents");
        EXPECT_EQ(Kor::Testing::ReadFileBytes(target), "old");
    }  // abandoned: the target stays and the temporary file goes
    EXPECT_EQ(Kor::Testing::ReadFileBytes(target), "old");
    // One entry left means that only the target remains and the temporary file is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory.Path()), fs::directory_iterator()), 1);

    // The length is given because the text holds a zero byte; built from the literal alone, the
    // string would end after "a".
    Kor::FileSystem::WriteFileAtomically(target, std::string("a\0b", 3));
    EXPECT_EQ(Kor::Testing::ReadFileBytes(target), std::string("a\0b", 3));
    EXPECT_EQ(fs::status(target).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read)
        << "a replaced file keeps its permissions";
}

// Steps through a folder held open stay in that folder when a link to another folder that holds
// the same names takes its place: a file written there, one abandoned and the stale temporaries
// removed there; the other folder's files are neither replaced nor removed.
TEST(FileSystem, AtomicFileAndStaleTemporariesStayInTheFolderHeldWhenALinkTakesItsPlace) {
    TemporaryDirectory directory;
    const std::string stale = ".data.json.tmp-" + endedWriter + "-3-77";
    // Each data.json holds the name of its own folder, so a later read tells which folder's file
    // was touched.
    for (const std::string folder : {"work", "outside"}) {
        fs::create_directories(directory / folder);
        WriteFileBytes(directory / (folder + "/data.json"), folder);
        WriteFileBytes(directory / (folder + "/" + stale), "half");
    }
    int error = 0;
    // The handle and both atomic files must exist before the rename below. They then refer to the
    // folder itself, while its old path leads elsewhere.
    const auto held = Kor::FileSystem::FolderHandle::Open(directory / "work", error);
    ASSERT_EQ(error, 0);
    Kor::FileSystem::AtomicFile file(held, "data.json");
    file.Write("new");
    // Held in an optional so that it can be destroyed at a chosen moment, after the link has taken
    // the folder's place.
    std::optional<Kor::FileSystem::AtomicFile> abandoned;
    abandoned.emplace(held, "other.json");
    fs::rename(directory / "work", directory / "moved");
    fs::create_directory_symlink(directory / "outside", directory / "work");

    file.Commit();
    abandoned.reset();
    // Only the stale file planted in the held folder is left to remove: Commit and reset have
    // already dealt with the temporaries of this process.
    EXPECT_EQ(Kor::FileSystem::RemoveStaleTemporaries(held), 1u);
    // The target is still reported under the path the folder was opened by, although that path now
    // leads through the link; the file itself is therefore read back under "moved".
    EXPECT_EQ(file.Target(), directory / "work/data.json");
    EXPECT_EQ(Kor::Testing::ReadFileBytes(directory / "moved/data.json"), "new");
    EXPECT_EQ(std::distance(fs::directory_iterator(directory / "moved"), fs::directory_iterator()), 1);
    EXPECT_EQ(Kor::Testing::ReadFileBytes(directory / "outside/data.json"), "outside");
    EXPECT_EQ(Kor::Testing::ReadFileBytes(directory / ("outside/" + stale)), "half");
    // The outside folder still holds its two files, data.json and the stale one, so no temporary
    // file was left there either.
    EXPECT_EQ(std::distance(fs::directory_iterator(directory / "outside"), fs::directory_iterator()), 2);
}

TEST(String, TrimWhitespace) {
    const std::pair<std::string, std::string> cases[] = {
        {" \ta b\r\n", "a b"}, {"\n\n", ""}, {"", ""}, {"a\v", "a"}, {"\fx y\fz\f", "x y\fz"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(Kor::TrimWhitespace(text, Kor::whitespace), expected);
    }
    // The second argument is a set of characters and not a prefix or suffix: "xy" strips the x in
    // front and the y at the back of "xaby".
    EXPECT_EQ(Kor::TrimWhitespace("xaby", "z"), "xaby");
    EXPECT_EQ(Kor::TrimWhitespace("xaby", "xy"), "ab");
}

TEST(Median, UpperMiddleWithoutAveraging) {
    EXPECT_EQ(Kor::Median(std::vector<double>{3, 1, 2}), 2);
    // With an even count the result is the element at index n / 2 of the sorted values: index 2 of
    // 1, 2, 3, 4 is 3, not the mean 2.5.
    EXPECT_EQ(Kor::Median(std::vector<double>{4, 1, 3, 2}), 3);
    EXPECT_EQ(Kor::Median(std::vector<double>{7.5}), 7.5);
    const std::vector<double> input{5, 4, 3, 2, 1};
    // The caller's vector must keep its order, whatever reordering finding the median takes.
    Kor::Median(input);
    EXPECT_EQ(input, (std::vector<double>{5, 4, 3, 2, 1}));
    EXPECT_THROW(Kor::Median(std::vector<double>{}), Kor::Exception);
}

// A program that RunCommand runs ends with the process that runs it, however that process ends,
// so that nothing it does outlives the engine: here it runs on a worker thread, as tasks run it.
TEST(System, ARunProgramEndsWithTheProcessThatRunsIt) {
    const TemporaryDirectory directory;
    Kor::Testing::Announcements started(directory / "started");
    Kor::Testing::FakeCommands fakes;
    // The shell writes its own pid and then becomes sleep through exec, so the announced pid stays
    // that of the running program. An hour of sleep outlasts the test, so an early end must come
    // from outside the program.
    fakes.Add("hold", "echo $$ > '" + started.Path() + "'; exec sleep 3600");
    const struct {
        const char* name;
        bool killed;
    } rows[] = {
        {"the process is killed", true},
        {"the process leaves while its worker thread waits for the program", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // This pipe decides when the child may leave: nothing is written to it, and closing the
        // last write end makes the child's read return. O_CLOEXEC keeps both ends out of programs
        // started with exec.
        int release[2];
        ASSERT_EQ(pipe2(release, O_CLOEXEC), 0);
        Kor::Testing::ChildProcess process([&] {
            // The child must drop its own copy of the write end, or its read would never see the
            // end of the pipe.
            close(release[1]);
            // Detached, because destroying a joinable std::thread would terminate the process, and
            // joining it would wait for the sleeping program.
            std::thread([] { Kor::RunCommand({"hold"}); }).detach();
            char byte = 0;
            [[maybe_unused]] const auto ignored = read(release[0], &byte, 1);
        });
        close(release[0]);
        // Waiting for the pid ensures that the program is running before its parent ends;
        // otherwise the test could pass without a program to stop.
        const pid_t program = std::stoi(started.Next(Kor::Testing::patientMilliseconds));
        // Killed before it is released, so that it cannot end by itself first.
        if (row.killed) {
            process.Kill();
        }
        close(release[1]);
        // A child ended by a signal is reported as 128 plus the signal number, 137 for SIGKILL;
        // one that returns from its function without a failure ends with 0.
        EXPECT_EQ(process.Wait(), row.killed ? 128 + SIGKILL : 0);
        EXPECT_TRUE(Kor::Testing::EndsWithin(program, Kor::Testing::patientMilliseconds));
    }
}

// A forked test child ends with 1 only after a failure of its own: were the failures that its
// test recorded before the fork counted, one failed check would fail every child after it.
TEST(TestChild, EndsWithAFailureOnlyAfterOneOfItsOwn) {
    const int status = RunInChild([] {
        // Stands in for a failure that the test recorded earlier; its report goes nowhere.
        const int nowhere = open("/dev/null", O_WRONLY | O_CLOEXEC);
        // Output is redirected in this child only, so the planted failure does not appear in the
        // log of the test run.
        dup2(nowhere, STDOUT_FILENO);
        ADD_FAILURE() << "recorded before the fork";
        const int clean = RunInChild([] {});
        const int failing = RunInChild([] { ADD_FAILURE() << "the child's own"; });
        // Leaves at once with a status of its own choosing. Ending normally would give 1, since
        // the failure planted above is this child's own.
        _exit(clean == 0 && failing == 1 ? 0 : 3);
    });
    EXPECT_EQ(status, 0) << "a child reported its test's earlier failure, or missed its own";
}

TEST(System, SystemCallReturnsOutputOnly) {
    EXPECT_EQ(Kor::SystemCall("echo hi"), "hi\n");
    // A failing command is not an error here: its exit status is dropped and only its empty output
    // comes back.
    EXPECT_EQ(Kor::SystemCall("exit 3"), "");
    // Zero bytes must neither end the output nor be dropped, so the size is checked in full.
    EXPECT_EQ(Kor::SystemCall("head -c 3000 /dev/zero").size(), 3000u);
}

TEST(System, RunCommandPassesArgumentsWithoutAShell) {
    // printf repeats its format for each further argument, so the bars mark where one argument
    // ends. Three bars show that the spaces split nothing and that "$(id)" and the semicolon
    // arrived as plain text.
    const Kor::CommandResult echoed = Kor::RunCommand({"printf", "%s|", "a b", "$(id)", "; rm -rf /"});
    EXPECT_EQ(echoed.output, "a b|$(id)|; rm -rf /|");
    EXPECT_EQ(echoed.exitStatus, 0);

    EXPECT_EQ(Kor::RunCommand({"sh", "-c", "echo out; echo err >&2; exit 7"}).exitStatus, 7);
    EXPECT_EQ(Kor::RunCommand({"sh", "-c", "echo out; echo err >&2; exit 7"}).output, "out\n");
    // Death by a signal maps to 128 plus its number, as shells report it.
    EXPECT_EQ(Kor::RunCommand({"sh", "-c", "kill -9 $$"}).exitStatus, 128 + 9);

    try {
        // A program that cannot be started is told apart from one that ran and failed: it throws
        // with the system's reason and gives no exit status.
        Kor::RunCommand({"/nonexistent/kor-program"});
        FAIL();
    } catch (const Kor::Exception& error) {
        EXPECT_EQ(error.Message(), "Cannot run /nonexistent/kor-program: No such file or directory.");
    }
    EXPECT_THROW(Kor::RunCommand({}), Kor::Exception);
}

TEST(System, RunCommandFeedsInputOfAnySize) {
    // Larger than a pipe's or a socket's buffer, so that writing and reading must interleave.
    std::string input(3 << 20, '\0');
    for (std::size_t i = 0; i < input.size(); ++i) {
        // The factor 7 varies the bytes within a block and i / 4096 shifts each block by one
        // against the block before: byte 0 is 0 and byte 4096 is 28672 + 1, which is 1 modulo 256.
        // A block lost or sent twice therefore changes the comparison.
        input[i] = static_cast<char>(i * 7 + i / 4096);
    }
    const Kor::CommandResult copied = Kor::RunCommand({"cat"}, {input, ""});
    EXPECT_EQ(copied.exitStatus, 0);
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not three megabytes of
    // binary data.
    EXPECT_TRUE(copied.output == input) << "cat returned " << copied.output.size() << " bytes";

    // Children that read a part of it or none at all end normally, without blocking or
    // signalling the caller.
    const Kor::CommandResult head = Kor::RunCommand({"head", "-c", "5"}, {input, ""});
    EXPECT_EQ(head.exitStatus, 0);
    EXPECT_EQ(head.output, input.substr(0, 5));
    // The shell closes its standard input before it prints, so the caller is still writing to a
    // reader that is gone.
    const Kor::CommandResult ignoring = Kor::RunCommand({"sh", "-c", "exec 0<&-; echo done"}, {input, ""});
    EXPECT_EQ(ignoring.exitStatus, 0);
    EXPECT_EQ(ignoring.output, "done\n");
    EXPECT_EQ(Kor::RunCommand({"true"}, {input, ""}).exitStatus, 0);

    // Without input the child reads the end of its input at once.
    EXPECT_EQ(Kor::RunCommand({"wc", "-c"}).output, "0\n");
}

TEST(System, RunCommandWritesOutputIntoAPrivateFile) {
    TemporaryDirectory directory;
    // The name holds spaces and a command substitution, which a shell would split and run; it must
    // be used literally as the file's name.
    const std::string file = directory / "a b $(touch pwned).txt";
    // The old content is 27 bytes and the new 10, so a file that was not cut to zero first would
    // keep a tail of the old text.
    WriteFileBytes(file, "an older and longer content");
    const Kor::CommandResult result = Kor::RunCommand({"printf", "%s", "kernel log"}, {"", file});
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(Kor::Testing::ReadFileBytes(file), "kernel log");
    EXPECT_FALSE(fs::exists(directory / "pwned"));

    const std::string fresh = directory / "fresh.txt";
    Kor::RunCommand({"true"}, {"", fresh});
    // A file that did not exist before is created with mode 0600, readable and writable by its
    // owner alone.
    EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

    const std::string unwritable = directory / "missing/out.txt";
    try {
        Kor::RunCommand({"true"}, {"", unwritable});
        FAIL();
    } catch (const Kor::Exception& error) {
        EXPECT_EQ(error.Message(), "Cannot write to " + unwritable + ": No such file or directory.");
    }
}

TEST(Termination, SignalsSetBitsAndDoNotEndTheProcess) {
    // In a child, so that the signals cannot touch the test process.
    const int result = RunInChild([] {
        // Each check leaves with a status of its own, so a failure names the step that went wrong.
        // raise returns only after the handler has run in this thread, so the value can be read
        // straight away.
        if (Kor::Termination::signal.load() != 0) _exit(1);
        raise(SIGINT);
        if (Kor::Termination::signal.load() != 2) _exit(2);
        raise(SIGTERM);
        // Bits gather across signals: SIGINT's 2 stays set and SIGTERM adds 8.
        if (Kor::Termination::signal.load() != 10) _exit(3);
        raise(SIGHUP);
        raise(SIGQUIT);
        raise(SIGINT);
        // SIGHUP and SIGQUIT together bring the missing 5. The second SIGINT sets a bit that is
        // already set, so the value is 15 and not 17.
        if (Kor::Termination::signal.load() != 15) _exit(4);
    });
    EXPECT_EQ(result, 0);
}

// Collects log lines in memory while it is registered with glog. send takes the mutex because any
// thread that logs may call it; the test reads the lines without the lock, after it has removed
// the sink.
class CapturingSink : public google::LogSink {
public:
    void send(google::LogSeverity severity, const char*, const char*, int, const struct ::tm*,
              const char* message, size_t length) override {
        std::lock_guard<std::mutex> lock(mutex);
        // The text is copied by its length, since it need not end in a zero byte and is not ours
        // to keep after the call.
        lines.emplace_back(severity, std::string(message, length));
    }
    std::mutex mutex;
    std::vector<std::pair<google::LogSeverity, std::string>> lines;
};

TEST(ScopeTimer, LogsOneInfoLineWithMilliseconds) {
    CapturingSink sink;
    // glog keeps only the pointer, so the sink must be removed before it goes out of scope. The
    // timer logs on destruction, which is why its inner scope closes before the removal.
    google::AddLogSink(&sink);
    {
        Kor::ScopeTimer timer("Load");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    google::RemoveLogSink(&sink);
    // ASSERT and not EXPECT, since the next lines read the first element.
    ASSERT_EQ(sink.lines.size(), 1u);
    EXPECT_EQ(sink.lines[0].first, google::GLOG_INFO);
    std::smatch match;
    ASSERT_TRUE(std::regex_match(sink.lines[0].second, match, std::regex(R"(Load \[([0-9.]+) ms\])")))
        << sink.lines[0].second;
    const double milliseconds = std::stod(match[1]);
    // sleep_for waits at least the time asked for, so 20 is a firm lower bound; a busy machine can
    // stretch it, hence the wide upper one.
    EXPECT_GE(milliseconds, 20.0);
    EXPECT_LT(milliseconds, Kor::Testing::patientMilliseconds);
}

TEST(Thread, JoinsOnDestructionAndReplacement) {
    std::atomic<int> finished{0};
    {
        Kor::Thread thread([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++finished;
        });
        thread = Kor::Thread([&] { ++finished; });  // waits for the first one
        // At least 1 and not exactly 1: the second thread starts before the assignment joins the
        // first, so it may have counted already.
        EXPECT_GE(finished.load(), 1);
    }
    // Leaving the scope joined the second thread, so both increments are done by now.
    EXPECT_EQ(finished.load(), 2);
    // A default-constructed thread has nothing to join, and its destructor must cope with that.
    Kor::Thread empty;
    EXPECT_FALSE(empty.joinable());
}

TEST(ErrorStats, AcceptsValuesBelowTheLimitOnly) {
    Kor::ErrorStats all;
    // Without a limit given, infinity and NaN are still refused, so one such value cannot spoil
    // the sums: 1 + 3 = 4 and 1 + 9 = 10.
    for (double e : {1.0, 3.0, std::numeric_limits<double>::infinity(), std::nan("")}) {
        all.Add(e);
    }
    EXPECT_EQ(all.values, (std::vector<double>{1.0, 3.0}));
    EXPECT_EQ(all.rejected, 2);
    EXPECT_EQ(all.sum, 4.0);
    EXPECT_EQ(all.sumOfSquares, 10.0);
    EXPECT_EQ(all.minimum, 1.0);
    EXPECT_EQ(all.maximum, 3.0);

    Kor::ErrorStats limited(2.0);
    // The standard deviation is a cached value, and -1 marks it as not computed. An accepted value
    // resets it because the data changed; a refused one must leave it alone.
    limited.standardDeviation = 5;
    // The limit is exclusive: a value equal to it is refused, and so the maximum below is 0.5 and
    // not 2.
    limited.Add(2.0);
    EXPECT_EQ(limited.rejected, 1);
    EXPECT_EQ(limited.standardDeviation, 5) << "a rejected value leaves the cache";
    limited.Add(0.5);
    EXPECT_EQ(limited.standardDeviation, -1);
    EXPECT_EQ(limited.maximum, 0.5);
}

} // namespace
