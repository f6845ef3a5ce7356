#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <linux/fs.h>

#include <glog/logging.h>
#include <gtest/gtest.h>

#include "Kor/Core/String.h"
#include "Kor/Sorn/Workspace/HeldDocument.h"
#include "Kor/Sorn/Workspace/Workspace.h"
#include "Support/ChildProcess.h"
#include "Support/FileFaults.h"
#include "Support/FileObstacles.h"
#include "Support/LogCapture.h"
#include "Support/TemporaryDirectory.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

// The header that glog gives a warning line, with a date that no real line carries.
const std::string forgedHeader = "W0000 00:00:00.000000 1 forged.cpp:1] ";

void PutFile(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    WriteFileBytes(path, bytes);
}

// A workspace with one project of one scan, and a file of another's under each name in the
// folder below the root.
void MakeWorkspaceWithNames(const std::string& root, const std::string& folder, const std::vector<std::string>& names) {
    const Sorn::Workspace files(root);
    PutFile(files.ScanFilename(1, 1), "ply");
    PutFile(files.ProjectFilename(1),
            R"({"groups": {"groups": [{"index": 1, "name": "Scan-1", "scan": 1}]}, "index": 1, "name": "Vase"})");
    for (const auto& name : names) {
        PutFile(root + "/" + folder + "/" + name, "theirs");
    }
}

bool HoldsControlCharacter(const std::string& text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

// A name of a file in a folder that start-up reads ends no log line and forges none: each line
// that names it shows it quoted with its control characters escaped (a sentence that names the
// path as it failed escapes them alone), and the log file holds no line that the name began. A log
// file that cannot be deleted is named so at every start.
TEST(WorkspaceLogLinesTest, ANameFromTheDiskForgesNoLogLine) {
    const struct {
        const char* name;
        std::string folder; // below the root
        std::string file;
        std::string shown; // as a line shows it, quotes included
        // A log file past the trimming limit, which cannot be deleted.
        bool undeletableLog = false;
    } cases[] = {
        {"a newline in an old log file that cannot be deleted", "Logs", "info.old\n" + forgedHeader + "Forged.",
         "/Logs/info.old\\n" + forgedHeader + "Forged.: Operation not permitted.", true},
        {"a newline in the record's folder", "Temporary/Project-1/Change", "note\n" + forgedHeader + "Forged.",
         "\"note\\n" + forgedHeader + "Forged.\""},
        {"an escape character in the record's folder", "Temporary/Project-1/Change", "bell\x1b[2Jgone",
         "\"bell\\x1b[2Jgone\""},
        {"a newline in the projects folder", "Projects", "notes\n" + forgedHeader + "Forged.",
         "\"notes\\n" + forgedHeader + "Forged.\""},
        {"a tab, a quote and a backslash in a scans folder", "Projects/Project-1/Scans", "a\t\"b\"\\c",
         "\"a\\t\\\"b\\\"\\\\c\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryDirectory directory;
        const std::string root = directory / "Workspace";
        const ClearedFileFlags cleared(directory.Path().string());
        MakeWorkspaceWithNames(root, c.folder, {c.file});
        const std::string file = root + "/" + c.folder + "/" + c.file;
        if (c.undeletableLog) {
            fs::resize_file(file, 40 << 20);
            ASSERT_TRUE(SetFileFlag(file, FS_IMMUTABLE_FL, true));
        }
        // Each start a process of its own, as each start of the engine is.
        for (int start = 0; start < (c.undeletableLog ? 2 : 1); ++start) {
            EXPECT_EQ(RunInChild([&] {
                          std::vector<LogCapture::Line> lines;
                          {
                              const LogCapture log;
                              Sorn::Workspace workspace;
                              workspace.Create(root);
                              lines = log.Lines();
                          }
                          bool named = false;
                          for (const auto& line : lines) {
                              EXPECT_FALSE(HoldsControlCharacter(line.text)) << line.text;
                              named = named || line.text.find(c.shown) != std::string::npos;
                          }
                          EXPECT_TRUE(named) << "no line names " << c.shown;
                          google::FlushLogFiles(google::GLOG_INFO);
                          std::istringstream logged(ReadFileBytes(root + "/Logs/latest.WARNING"));
                          for (std::string line; std::getline(logged, line);) {
                              EXPECT_NE(line.rfind(forgedHeader, 0), 0u) << "a forged line";
                              EXPECT_FALSE(HoldsControlCharacter(line)) << line;
                          }
                      }),
                      0);
        }
    }
}

// Many files of another's in a folder that start-up reads give a few warning lines, not one per
// file: each line counts them and names the first few in sorted order.
TEST(WorkspaceLogLinesTest, ManyForeignFilesGiveAFewWarningLines) {
    constexpr int count = 400;
    std::vector<std::string> names;
    for (int i = count - 1; i >= 0; --i) {
        std::string number = std::to_string(i);
        names.push_back("stray-" + std::string(3 - number.size(), '0') + number);
    }
    const std::string brief = "\"stray-000\", \"stray-001\", \"stray-002\" and 397 more (400 entries).";
    const struct {
        const char* name;
        std::string folder; // below the root
    } cases[] = {
        {"the record's folder", "Temporary/Project-1/Change"},
        {"the projects folder", "Projects"},
        {"a scans folder", "Projects/Project-1/Scans"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryDirectory directory;
        const std::string root = directory / "Workspace";
        MakeWorkspaceWithNames(root, c.folder, names);
        EXPECT_EQ(RunInChild([&] {
                      const LogCapture log;
                      Sorn::Workspace workspace;
                      workspace.Create(root);
                      const std::string folder = "\"" + root + "/" + c.folder + "\"";
                      std::size_t warnings = 0;
                      bool counted = false;
                      for (const auto& line : log.Lines()) {
                          if (line.severity != google::GLOG_WARNING) {
                              continue;
                          }
                          ++warnings;
                          counted = counted || (line.text.find(folder) != std::string::npos &&
                                                line.text.find(brief) != std::string::npos);
                      }
                      EXPECT_LE(warnings, 3u);
                      EXPECT_TRUE(counted) << "no warning names " << folder << " with " << brief;
                      int kept = 0;
                      for (const auto& entry : fs::directory_iterator(root + "/" + c.folder)) {
                          kept += entry.path().filename().string().rfind("stray-", 0) == 0;
                      }
                      EXPECT_EQ(kept, count) << "a file of another's was deleted";
                  }),
                  0);
    }
}

// A document of the user's that cannot be used is passed over with a line that names it with its
// control characters escaped, as the line of the reader by path does, wherever the document lies:
// a folder whose name holds a newline forges no line, whether the document is kept aside, cannot
// be kept aside, or is a link that is never followed.
TEST(WorkspaceLogLinesTest, ADocumentPassedOverForgesNoLogLine) {
    const struct {
        const char* name;
        std::function<void(const std::string& file)> spoil;
        bool keepingRefused;
    } cases[] = {
        {"a text that is no JSON", [](const std::string& file) { WriteFileBytes(file, "[\"cut"); }, false},
        {"a text that is no JSON, which cannot be kept aside",
         [](const std::string& file) { WriteFileBytes(file, "[\"cut"); }, true},
        {"a link in its place", [](const std::string& file) { fs::create_symlink(file + ".theirs", file); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TemporaryDirectory directory;
        const std::string folder = directory / ("Work\n" + forgedHeader + "space");
        fs::create_directories(folder);
        const std::string file = folder + "/Cards.json";
        c.spoil(file);
        const LogCapture log;
        {
            std::optional<ArmedFileFaults> refused;
            if (c.keepingRefused) {
                refused.emplace(FileFaults::Calls::Renames, EACCES, 0, true);
            }
            EXPECT_FALSE(Sorn::HeldDocument(file).ReadUsable("Cards.json.bad", {"calibration cards", "used", "cards"},
                                                             [](const json&) {}));
        }
        bool named = false;
        for (const auto& line : log.Lines()) {
            EXPECT_FALSE(HoldsControlCharacter(line.text)) << line.text;
            named = named || line.text.find(EscapedControls(file)) != std::string::npos;
        }
        EXPECT_TRUE(named) << "no line names " << EscapedControls(file);
    }
}

} // namespace
} // namespace Kor::Testing
