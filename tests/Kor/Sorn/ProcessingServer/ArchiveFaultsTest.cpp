/*
 * Runs download and export tasks against a server while one chosen call on the archive's file is
 * made to fail. Each row names a task, its input and the fault; the loop arms the fault, sends the
 * task and checks the report, the buffers received and the temporary directory. The rows share one
 * server, so each also shows that it still answers after the failures before it.
 */
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ExportFixture.h"
#include "Support/FakeCommands.h"
#include "Support/StreamFaults.h"

namespace fs = std::filesystem;

namespace Kor::Testing {
namespace {

class ArchiveFaultsTest : public ExportTest {
protected:
    ArchiveFaultsTest() { fakes.Add("journalctl", "echo 'kernel: booted'"); }

    FakeCommands fakes;
};

// A disk that fills up, turns read-only or refuses the file while a task writes its archive:
// the task fails with the operating system's reason, sends no archive and leaves no working
// file behind.
TEST_F(ArchiveFaultsTest, ArchivesThatCannotBeWrittenFailWithTheCause) {
    AddScan("Front", 30, 30);
    OpenSample();
    using Call = StreamFault::Call;
    // A fault finds its file by the archive's name, which differs by task. The last row fails the
    // close instead of a write: an error reported that late must fail the task too.
    const struct {
        const char* name;
        const char* type;
        json input;
        StreamFault fault;
    } cases[] = {
        {"a full disk under a project download",
         "DownloadProject",
         1,
         {"DownloadProject-1.zip", Call::Write, ENOSPC, 0}},
        {"a disk that fills up during a project download",
         "DownloadProject",
         1,
         {"DownloadProject-1.zip", Call::Write, ENOSPC, 200}},
        {"a file system turned read-only under an export",
         "Export",
         json::object(),
         {"Sample.zip", Call::Write, EROFS, 100}},
        {"a full disk under a log export", "ExportLogs", nullptr, {"logs.zip", Call::Write, ENOSPC, 60}},
        {"a log archive refused when closed", "ExportLogs", nullptr, {"logs.zip", Call::Close, EACCES, 0}},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // Declared outside the block, so that the fault is disarmed before the report and the
        // directory are examined.
        Exchange exchange;
        {
            const ArmedStreamFault fault(row.fault);
            exchange = CallForBuffers(client, ++index, row.type, row.input);
        }
        EXPECT_EQ(exchange.report.at("State"), "Failed") << exchange.report;
        const std::string error = exchange.report.value("Error", "");
        EXPECT_NE(error.find(std::strerror(row.fault.error)), std::string::npos) << error;
        EXPECT_TRUE(exchange.buffers.empty());
        // Looks for ".zip" anywhere in a name, at any depth, so a working file with something
        // added after the extension is found as well.
        for (const auto& entry : fs::recursive_directory_iterator(server.Workspace().TemporaryDirectory())) {
            EXPECT_EQ(entry.path().filename().string().find(".zip"), std::string::npos) << entry.path();
        }
    }
}

} // namespace
} // namespace Kor::Testing
