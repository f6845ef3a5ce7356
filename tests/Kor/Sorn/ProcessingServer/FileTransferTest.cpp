/*
 * Sends DownloadFile and UploadFile tasks to a served workspace and checks that bytes arrive whole
 * and that no input reaches past the workspace root. Before each test the fixture lays out files
 * and links inside the root and one file outside it; after each test it checks that the outside
 * file is unchanged and still alone. Two shared tables of refused inputs feed both the download
 * and the upload tests, so an input must give the same error text in both directions.
 */
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ProcessingServerFixture.h"

namespace fs = std::filesystem;
using Kor::Testing::CallForBuffers;
using Kor::Testing::CallWithUpload;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::ServedClientTest;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::TestProcessingServer;
using Kor::Testing::WebSocketTestClient;
using Kor::Testing::WriteFileBytes;
using nlohmann::json;

namespace {

// A served workspace with a canary file planted beside it and a link inside that points at it.
class FileTransferTest : public ServedClientTest {
protected:
    void SetUp() override {
        fs::create_directories(directory / "Outside");
        // Makes the root along with the folder if it is missing, and accepts either one that
        // already exists.
        fs::create_directories(root + "/Inside");
        WriteFileBytes(directory / "Outside/canary", "canary");
        // The length is passed because the literal holds a NUL byte, at which the string would
        // otherwise end after "a". Together with 0xff, which is not valid UTF-8, it shows whether
        // bytes pass through unaltered.
        WriteFileBytes(root + "/Inside/file.bin", std::string("a\0b\xff", 4));
        WriteFileBytes(root + "/Inside/empty", "");
        fs::create_symlink(directory / "Outside/canary", root + "/canary-link");
        fs::create_directory_symlink(directory / "Outside", root + "/outside-link");
        // A relative target is resolved from the link's own folder, so this link stays within the
        // workspace, and yet it is refused like the others.
        fs::create_directory_symlink("Inside", root + "/inside-link");
        // The target need not exist for the link to be made. An upload that followed it would
        // create the file outside the root.
        fs::create_symlink(directory / "Outside/missing", root + "/dangling-link");
    }

    // The sentence that names the link on the way to the input.
    std::string LinkRefusal(const std::string& input, const std::string& link) const {
        // Leading slashes are dropped so that root and input join with exactly one:
        // "/inside-link/file.bin" becomes root + "/inside-link/file.bin". The input must hold
        // something other than slashes, since substr throws when given npos.
        return "Cannot use " + root + "/" + input.substr(input.find_first_not_of('/')) + ": " + root + "/" + link +
               " is a symbolic link, which is never followed.";
    }

    void TearDown() override {
        // Nothing outside the workspace was read into a reply or changed.
        EXPECT_EQ(ReadFileBytes(directory / "Outside/canary"), "canary");
        std::size_t outsideEntries = 0;
        for (const auto& entry : fs::recursive_directory_iterator(directory / "Outside")) {
            (void)entry;
            ++outsideEntries;
        }
        // The canary is the only entry planted there, so a file or folder created outside raises
        // the count above 1.
        EXPECT_EQ(outsideEntries, 1U);
    }

    const std::string root = directory / "Workspace";
};

// The two spaces after the full stop belong to the expected text, which is compared as a whole.
const std::string notInWorkspace = ".  It is not in the workspace.";

// Inputs that lead out of the workspace, or name nothing in it.
const std::string hostileNames[] = {"../Outside/canary", "a/../../Outside/canary", "/../../Outside/canary",
                                    std::string("Inside/file.bin\0x", 17), ""};

// Inputs with a link on their way, and the link: the workspace follows none, wherever it leads.
const std::pair<std::string, std::string> linkedNames[] = {{"canary-link", "canary-link"},
                                                           {"outside-link/canary", "outside-link"},
                                                           {"outside-link/new", "outside-link"},
                                                           {"/inside-link/file.bin", "inside-link"},
                                                           {"dangling-link", "dangling-link"}};

// A leading slash must name the same file as none, and an empty file must still arrive as one
// buffer of size 0, not as no buffer.
TEST_F(FileTransferTest, DownloadsSendTheFileAsBufferZero) {
    const std::pair<std::string, std::string> cases[] = {
        {"Inside/file.bin", std::string("a\0b\xff", 4)},
        {"/Inside/file.bin", std::string("a\0b\xff", 4)},
        {"Inside/empty", ""},
    };
    for (const auto& [input, bytes] : cases) {
        // The index is raised before each call, so no two tasks on this connection share one.
        const auto exchange = CallForBuffers(client, ++index, "DownloadFile", input);
        EXPECT_EQ(exchange.report.at("State"), "Completed") << input;
        EXPECT_FALSE(exchange.report.contains("Output")) << input;
        ASSERT_EQ(exchange.buffers.size(), 1U) << input;
        EXPECT_EQ(exchange.buffers[0].header.at("Index"), 0) << input;
        EXPECT_EQ(exchange.buffers[0].header.at("Size"), bytes.size()) << input;
        EXPECT_FALSE(exchange.buffers[0].header.contains("Descriptor")) << input;
        EXPECT_EQ(exchange.buffers[0].bytes, bytes) << input;
    }
}

TEST_F(FileTransferTest, DownloadsOutsideTheWorkspaceAreRefused) {
    // One of these inputs is "Inside/file.bin" followed by a NUL byte and "x", 15 + 1 + 1 = 17
    // bytes. Cut at the NUL it would name a real file, so the refusal shows that the whole name is
    // judged.
    for (const auto& input : hostileNames) {
        const auto exchange = CallForBuffers(client, ++index, "DownloadFile", input);
        EXPECT_EQ(exchange.report.at("State"), "Failed") << input.substr(0, 40);
        // Joining std::string objects keeps the NUL byte, so the message has to repeat the input
        // in full, too.
        EXPECT_EQ(exchange.report.at("Error"), "Cannot access file " + input + notInWorkspace) << input.substr(0, 40);
        EXPECT_TRUE(exchange.buffers.empty()) << input.substr(0, 40);
    }
    for (const auto& [input, link] : linkedNames) {
        const auto exchange = CallForBuffers(client, ++index, "DownloadFile", input);
        EXPECT_EQ(exchange.report.at("State"), "Failed") << input;
        // The message names the link and not just the input: for "outside-link/canary" it points
        // at root + "/outside-link".
        EXPECT_EQ(exchange.report.at("Error"), LinkRefusal(input, link)) << input;
        EXPECT_TRUE(exchange.buffers.empty()) << input;
    }
    // A name too long for the system fails with its words for that.
    const auto tooLong = CallForBuffers(client, ++index, "DownloadFile", std::string(5000, 'n'));
    // 5000 characters exceed Linux's limits of 255 bytes for a name and 4096 for a path, so the
    // system itself refuses the name.
    EXPECT_EQ(tooLong.report.at("State"), "Failed");
    EXPECT_NE(tooLong.report.value("Error", "").find(": File name too long."), std::string::npos);
    // An absolute path names a file inside the workspace, which does not exist.
    const std::string absolute = directory / "Outside/canary";
    const auto exchange = CallForBuffers(client, ++index, "DownloadFile", absolute);
    EXPECT_EQ(exchange.report.at("State"), "Failed");
    // The absolute path has to appear appended to the root, which shows that its leading slash was
    // taken as the workspace's root and not the system's.
    EXPECT_NE(exchange.report.at("Error").get<std::string>().find(root + absolute), std::string::npos);
    EXPECT_TRUE(exchange.buffers.empty());
}

TEST_F(FileTransferTest, UploadsWriteTheWholeFileInsideTheWorkspace) {
    const std::string absolute = directory / "Outside/canary";
    // Each case holds the input, the bytes and the place below the root where they must land.
    // Between them they need missing parent folders made, an existing file replaced and an empty
    // file written.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"new/deeper/file.bin", std::string("x\0y", 3), "/new/deeper/file.bin"},
        {"/lead.bin", "lead", "/lead.bin"},
        {"Inside/file.bin", "replaced", "/Inside/file.bin"},
        {"Inside/empty-upload", "", "/Inside/empty-upload"},
        {absolute, "kept inside", absolute},
    };
    for (const auto& [input, bytes, written] : cases) {
        const auto report = CallWithUpload(client, ++index, "UploadFile", input, bytes);
        EXPECT_EQ(report.at("State"), "Completed") << input;
        EXPECT_FALSE(report.contains("Output")) << input;
        EXPECT_EQ(ReadFileBytes(root + written), bytes) << input;
    }
    // Every upload, the empty one included, must have had its buffer taken by its task.
    EXPECT_EQ(server.BufferCount(), 0U);
}

TEST_F(FileTransferTest, UploadsOutsideTheWorkspaceAreRefusedAndConsumed) {
    for (const auto& input : hostileNames) {
        const auto report = CallWithUpload(client, ++index, "UploadFile", input, "evil");
        EXPECT_EQ(report.at("State"), "Failed") << input.substr(0, 40);
        EXPECT_EQ(report.at("Error"), "Cannot access file " + input + notInWorkspace) << input.substr(0, 40);
    }
    for (const auto& [input, link] : linkedNames) {
        const auto report = CallWithUpload(client, ++index, "UploadFile", input, "evil");
        EXPECT_EQ(report.at("State"), "Failed") << input;
        EXPECT_EQ(report.at("Error"), LinkRefusal(input, link)) << input;
    }
    const auto tooLong = CallWithUpload(client, ++index, "UploadFile", std::string(5000, 'n'), "long");
    EXPECT_EQ(tooLong.at("State"), "Failed");
    EXPECT_NE(tooLong.value("Error", "").find(": File name too long."), std::string::npos) << tooLong;
    // A refused upload must take its buffer as well, or the server would go on holding bytes that
    // no task will ask for.
    EXPECT_EQ(server.BufferCount(), 0U);
    // symlink_status looks at the entry itself without following it, so even a link at this path
    // would count as existing.
    EXPECT_FALSE(fs::exists(fs::symlink_status(directory / "Outside/missing")));
    // Not even the name before the NUL byte was written.
    EXPECT_EQ(ReadFileBytes(root + "/Inside/file.bin"), std::string("a\0b\xff", 4));
}

TEST_F(FileTransferTest, InputsThatAreNoStringFailWithTheJsonLibrarysErrors) {
    const std::pair<json, std::string> cases[] = {
        {json(5), "type must be string, but is number"},
        {json::array({"Inside/file.bin"}), "type must be string, but is array"},
        {json(), "type must be string, but is null"},
    };
    for (const auto& type : {"DownloadFile", "UploadFile"}) {
        for (const auto& [input, error] : cases) {
            // No bytes are sent for UploadFile here either, so the wrong type, and not a wait for
            // data, has to end the task.
            const auto exchange = CallForBuffers(client, ++index, type, input);
            EXPECT_EQ(exchange.report.at("State"), "Failed") << type << " " << input;
            EXPECT_NE(exchange.report.at("Error").get<std::string>().find(error), std::string::npos)
                << type << " " << exchange.report.at("Error");
        }
        // Without an input the key is absent altogether, which gives another error than json()
        // above, where the key is there and holds null.
        const auto report = Kor::Testing::Call(client, ++index, type);
        EXPECT_NE(report.at("Error").get<std::string>().find("key 'Input' not found"), std::string::npos) << type;
    }
}

TEST_F(FileTransferTest, AnUploadWhoseBufferNeverComesWritesNothing) {
    // Stopped first, so that the second server has the workspace to itself.
    server.Stop();
    TestProcessingServer quick{root, 200};
    quick.Start();
    // The fixture's client belongs to the stopped server, so this one connects to the new port and
    // counts its indexes from 1.
    WebSocketTestClient other(quick.LocalPort());
    // Sends the task but no buffer, so the upload waits until the timeout fails it.
    const auto report = Kor::Testing::Call(other, 1, "UploadFile", json("never.bin"));
    EXPECT_EQ(report.at("State"), "Failed");
    EXPECT_NE(report.at("Error").get<std::string>().find("Data transfer timeout"), std::string::npos);
    // A file created before its bytes had come would be left behind here.
    EXPECT_FALSE(fs::exists(root + "/never.bin"));
}

} // namespace
