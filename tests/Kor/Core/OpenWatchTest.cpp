#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Kor/Core/System.h"
#include "Support/ChildProcess.h"
#include "Support/OpenWatch.h"
#include "Support/TemporaryDirectory.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

void Close(int descriptor) {
    ASSERT_GE(descriptor, 0);
    close(descriptor);
}

// A user's folder reached through a link, opened in every way the library and its parsers open
// files: the watch sees each opening of this process and of a child forked from it, named where
// it leads, and never another process's, such as a walk over the temporary folders that lists and
// reads everything. An opening beside the folder, or one that only names a place, is no opening
// of it.
TEST(OpenWatch, SeesEveryOpeningOfThisProcessAndItsChildrenAndNoneOfAnotherProcess) {
    const TemporaryDirectory directory;
    const std::string theirs = directory / "Theirs";
    const std::string link = directory / "Link";
    fs::create_directories(theirs + "/deep");
    for (const char* name : {"/notes.txt", "/deep/more.txt"}) {
        std::ofstream(theirs + name) << "the user's words";
    }
    std::ofstream(directory / "Mine.txt") << "mine";
    fs::create_directory_symlink(theirs, link);
    const std::string resolved = fs::canonical(theirs).string();
    const std::string notes = "\n      " + resolved + "/notes.txt";
    struct Row {
        const char* name;
        std::function<void()> open;
        std::string seen;
    };
    const Row rows[] = {
        {"open", [&] { Close(open((link + "/notes.txt").c_str(), O_RDONLY)); }, notes},
        {"openat in a folder held through the link",
         [&] {
             const int folder = open(link.c_str(), O_PATH | O_DIRECTORY);
             Close(openat(folder, "notes.txt", O_RDONLY));
             Close(folder);
         },
         notes},
        {"fopen", [&] { std::fclose(std::fopen((link + "/deep/more.txt").c_str(), "r")); },
         "\n      " + resolved + "/deep/more.txt"},
        {"opendir", [&] { closedir(opendir((link + "/deep").c_str())); }, "\n      " + resolved + "/deep"},
        {"a stream of the standard library", [&] { std::ifstream(link + "/notes.txt").get(); }, notes},
        {"a listing of the standard library", [&] { fs::directory_iterator listing(link); }, "\n      " + resolved},
        {"a forked child",
         [&] { EXPECT_EQ(RunInChild([&] { std::fclose(std::fopen((link + "/notes.txt").c_str(), "r")); }), 0); },
         notes},
        {"a file beside the folder", [&] { Close(open((directory / "Mine.txt").c_str(), O_RDONLY)); }, ""},
        {"a descriptor that names a place only", [&] { Close(open((link + "/notes.txt").c_str(), O_PATH)); }, ""},
        {"another process walking the folders",
         [&] {
             EXPECT_EQ(RunCommand({"cat", link + "/notes.txt", theirs + "/deep/more.txt"}).exitStatus, 0);
             EXPECT_EQ(RunCommand({"ls", "-R", directory.Path().string()}).exitStatus, 0);
         },
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        OpenWatch watch(theirs);
        row.open();
        EXPECT_EQ(watch.Taken(), row.seen);
        EXPECT_EQ(watch.Taken(), "") << "taken twice";
    }
}

} // namespace
} // namespace Kor::Testing
