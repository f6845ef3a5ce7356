/*
 * Runs a linked engine against a test scanner process over loopback and checks how requests to the
 * scanner are numbered, sent, answered, timed out and given their binary data. Each test builds
 * its engine and scanner pair inside a private network, sends requests through the engine, and
 * then compares the reply, the thrown message or the captured log with what is expected. Where the
 * engine's own view is not enough, the scanner is asked what it received, through its journal or
 * its list of frame sizes. Many tests have the scanner play back a scripted list of frames, so
 * malformed or oddly split answers reach the engine over the real connection.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "LinkedEngine.h"
#include "Support/Eventually.h"
#include "Support/LogCapture.h"
#include "Support/Patience.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Testing::AskScanner;
using Kor::Testing::InPrivateNetwork;
using Kor::Testing::ThrownMessage;
using nlohmann::json;

// An engine linked to a test scanner in pass-through mode, which makes no requests of its own
// after linking.
struct LinkedToScanner {
    LinkedToScanner() : scanner(directory / "Scanner", {"--no-streaming"}), engine(directory / "Engine") {
        // The port is a constant of the engine, not one picked per test, so this struct is built
        // only inside InPrivateNetwork. Connecting waits for the constructor body because both the
        // scanner and the engine must exist by then.
        engine.ConnectScanner("127.0.0.1", Kor::Sorn::Engine::scannerPort);
    }

    // A request that the scanner answers with the frames (see the test scanner's "Frames").
    json Frames(const json& frames, std::string* payload = nullptr, json* descriptor = nullptr,
                const Kor::Sorn::Engine::ProgressCallback& progress = {}) {
        // The limit is ten seconds here, and what comes back is the final report. Payload and
        // descriptor are filled only for callers that pass a pointer.
        return engine.ScannerRequest("Frames", frames, 10000, payload, descriptor, progress);
    }

    // The order of these members matters: the directory comes first because the other two are
    // given paths inside it. Destruction runs in reverse, so the engine goes first, then the
    // scanner, and the folder is removed last.
    Kor::Testing::TemporaryDirectory directory;
    Kor::Testing::TestScannerProcess scanner;
    Kor::Testing::TestEngine engine;
};

TEST(EngineRequestsTest, RequestsAreNumberedFromTheEngineRangeAndSentWithoutANullInput) {
    InPrivateNetwork([] {
        LinkedToScanner linked;
        std::int64_t indexes[2] = {};
        json sent[2];
        // Two threads take a number at the same time, each writing to its own array slots, so the
        // test shares no data until the join. Either may be first, hence the minimum and the
        // absolute difference below: 1000000000 and 1000000001 pass in both orders, while a number
        // given twice would differ by 0.
        std::thread other([&] { indexes[1] = linked.engine.BeginScannerRequest("SystemInfo", nullptr, {}, sent[1]); });
        indexes[0] = linked.engine.BeginScannerRequest("SystemInfo", nullptr, {}, sent[0]);
        other.join();
        EXPECT_GE(std::min(indexes[0], indexes[1]), 1000000000);
        EXPECT_EQ(std::abs(indexes[0] - indexes[1]), 1);
        for (int request = 0; request < 2; ++request) {
            EXPECT_EQ(sent[request], (json{{"Index", indexes[request]}, {"Type", "SystemInfo"}}));
            // Both requests are already under way, so the answer to the second may arrive while
            // the first is waited for. It has to be kept until its own wait asks for it.
            const auto reply =
                linked.engine.WaitForScannerRequest(indexes[request], "SystemInfo", Kor::Testing::patientMilliseconds);
            // The whole final report comes back, not only its output.
            EXPECT_EQ(reply.at("State"), "Completed");
            EXPECT_EQ(reply.at("Output").at("diskSpace"), 123456789);
        }
        const auto journal = AskScanner("Journal");
        EXPECT_EQ(journal.back(), (json{"SystemInfo", nullptr}));
    });
}

TEST(EngineRequestsTest, FailuresAndTimeOutsEndTheRequestWithTheirText) {
    InPrivateNetwork([] {
        LinkedToScanner linked;
        auto& engine = linked.engine;
        EXPECT_EQ(ThrownMessage(
                      [&] { engine.ScannerRequest("FailWithoutError", nullptr, Kor::Testing::patientMilliseconds); }),
                  "Scanner request FailWithoutError failed: Task failed.");
        EXPECT_EQ(
            ThrownMessage([&] { engine.ScannerRequest("NoSuchTask", nullptr, Kor::Testing::patientMilliseconds); }),
            "Scanner request NoSuchTask failed: Task type not found : NoSuchTask");
        // "Cancelled" is not an end for a request: only the time-out ends it.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ThrownMessage([&] { engine.ScannerRequest("Cancel", nullptr, 300); }),
                  "Scanner request Cancel timed out.");
        EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
        // A late answer to a request that timed out finds nobody and harms nobody.
        EXPECT_EQ(ThrownMessage([&] { engine.ScannerRequest("Slow", 200, 20); }), "Scanner request Slow timed out.");
        EXPECT_EQ(engine.ScannerRequest("SystemInfo", nullptr, Kor::Testing::patientMilliseconds).at("State"),
                  "Completed");
    });
}

TEST(EngineRequestsTest, UploadsTravelInFramesOfSixteenMebibytes) {
    InPrivateNetwork([] {
        LinkedToScanner linked;
        // 40 << 20 is 41943040 bytes, which splits into two full frames of 16777216 and a rest of
        // 8388608.
        const auto payload = std::make_shared<const std::vector<std::uint8_t>>(40 << 20, 7);
        linked.engine.ScannerRequestWithPayload("UploadFile", "Uploaded.bin", payload,
                                                Kor::Testing::patientMilliseconds);
        EXPECT_EQ(AskScanner("FrameSizes"), (json{16777216, 16777216, 8388608}));
        EXPECT_EQ(std::filesystem::file_size(linked.directory / "Scanner/Uploaded.bin"), payload->size());
        // An empty payload sends its header alone.
        EXPECT_EQ(ThrownMessage([&] {
                      // ThrownMessage gives the text "no exception" when the call returns
                      // normally, so this expects success.
                      linked.engine.ScannerRequestWithPayload("Slow", 0,
                                                              std::make_shared<const std::vector<std::uint8_t>>(),
                                                              Kor::Testing::patientMilliseconds);
                  }),
                  "no exception");
        // Still the three sizes of the first upload: the empty payload added no binary frame.
        EXPECT_EQ(AskScanner("FrameSizes").size(), 3U);
    });
}

TEST(EngineRequestsTest, BuffersOfARequestAreCollected) {
    InPrivateNetwork([] {
        LinkedToScanner linked;
        // In the scripted frames, $INDEX stands for the number of the running request, and
        // {"binary", n} sends n bytes of the letter b. The third row announces 5 bytes and
        // delivers them as 3 and 2, which must come back joined; the last row sends two whole
        // buffers, and just the second, of 2 bytes, is kept.
        const struct {
            const char* name;
            json frames;
            std::string payload;
            json descriptor;
        } cases[] = {
            {"SizeZeroEndsAtOnce",
             {R"({"Buffer":{"Index":0,"Size":0,"Descriptor":{"a":1},"Task":{"Index":$INDEX}}})"}, "", {{"a", 1}}},
            {"NoSizeEndsAtOnce", {R"({"Buffer":{"Index":0,"Task":{"Index":$INDEX}}})"}, "", nullptr},
            {"BytesInTwoFrames",
             {R"({"Buffer":{"Index":0,"Size":5,"Task":{"Index":$INDEX}}})", {{"binary", 3}}, {{"binary", 2}}},
             "bbbbb",
             nullptr},
            {"LastBufferWins",
             {R"({"Buffer":{"Index":0,"Size":1,"Task":{"Index":$INDEX}}})", {{"binary", 1}},
              R"({"Buffer":{"Index":1,"Size":2,"Task":{"Index":$INDEX}}})", {{"binary", 2}}},
             "bb",
             nullptr},
        };
        for (const auto& row : cases) {
            // Both start with a marker value, so a row that expects an empty payload or a null
            // descriptor passes only if the request really overwrote them.
            std::string payload = "unchanged";
            json descriptor = "unchanged";
            linked.Frames(row.frames, &payload, &descriptor);
            EXPECT_EQ(payload, row.payload) << row.name;
            EXPECT_EQ(descriptor, row.descriptor) << row.name;
        }
    });
}

TEST(EngineRequestsTest, WorkspaceFilesComeFromTheSameRelativePath) {
    InPrivateNetwork([] {
        LinkedToScanner linked;
        Kor::Testing::WriteFileBytes(linked.directory / "Scanner/Extra", "");
        std::filesystem::create_directories(linked.directory / "Scanner/Extra2/Deep");
        Kor::Testing::WriteFileBytes(linked.directory / "Scanner/Extra2/Deep/File.bin", "scanner bytes");
        // The folders below Engine are not made by the test; it creates Extra2/Deep on the
        // scanner's side alone.
        const auto local = linked.directory / "Engine/Extra2/Deep/File.bin";
        linked.engine.DownloadScannerFile(local);
        EXPECT_EQ(Kor::Testing::ReadFileBytes(local), "scanner bytes");

        const auto before = AskScanner("Journal").size();
        // Elsewhere lies beside the Engine folder, so the path has no counterpart relative to the
        // workspace. The equal journal sizes show that the refusal comes before a request is sent.
        EXPECT_EQ(ThrownMessage([&] { linked.engine.DownloadScannerFile(linked.directory / "Elsewhere/File.bin"); }),
                  "Assertion failed: StartsWith(localFilename, workspace)");
        EXPECT_EQ(AskScanner("Journal").size(), before) << "nothing went to the scanner";
    });
}

TEST(EngineRequestsTest, ScannerProgressIsRelayedToTheUserInterfaceTask) {
    InPrivateNetwork([] {
        LinkedToScanner linked;
        Kor::Testing::UserInterface ui(linked.engine.Port());
        // The client can be connected before the engine has listed it, and taking begin() of an
        // empty list would be undefined behaviour.
        ASSERT_TRUE(Kor::Testing::Eventually([&] { return linked.engine.ConnectionCount() == 1; }));
        auto connection = *linked.engine.Connections().begin();
        Kor::WebSocket::Task task(json{{"Index", 7}, {"Type", "PullProject"}});
        Kor::Testing::LogCapture log;
        // Three reports yield one relayed frame. In the first, "a" is relayed although "b" is
        // written before it, since the JSON object keeps its keys sorted; the entry then appears
        // under the task's type, PullProject. The text value and the empty object must not reach
        // the interface.
        linked.Frames(
            {R"({"Task":{"Index":$INDEX,"State":"Started","Progress":{"b":{"current":9},"a":{"current":1,"total":4,"step":"first"}}}})",
             R"({"Task":{"Index":$INDEX,"State":"Started","Progress":{"a":"text"}}})",
             R"({"Task":{"Index":$INDEX,"State":"Started","Progress":{}}})"},
            nullptr, nullptr, linked.engine.ProgressRelay(connection, task));
        const auto frame = json::parse(ui.Client().NextText());
        EXPECT_EQ(frame.at("Task").at("Progress"),
                  (json{{"PullProject", {{"current", 1}, {"total", 4}, {"step", "first"}}}}));
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Cannot relay scanner progress: "));
        // Nothing more reached the interface: the next frame it gets is the answer to its own task.
        ui.Send(1, "SystemInfo");
        EXPECT_EQ(json::parse(ui.Client().NextText()).at("Task").at("Index"), 1);
    });
}

// What a hostile or broken scanner sends must neither crash the engine nor disturb the requests
// that are waiting, and must not make it allocate what the scanner announces.
TEST(EngineRequestsTest, HostileScannerFramesAreDropped) {
    InPrivateNetwork([] {
        LinkedToScanner linked;
        Kor::Testing::LogCapture log;
        json sent;
        // This request stays open while the bad frames arrive, so its completion at the end shows
        // that they did not disturb it.
        const auto waiting = linked.engine.BeginScannerRequest("Slow", 300, {}, sent);
        std::string payload;
        // The binary frames have to be matched to their announcements even when these are
        // rejected: the 4 and the 1000 bytes belong to requests nobody waits for and must be used
        // up, or they would spill into the next buffer. 9223372036854775808 is 2^63, one more than
        // a signed 64-bit integer holds. Only the last pair is a valid buffer for this request,
        // which is why the payload must be exactly "bbb".
        json frames = {{{"binary", 10}},
             R"({"Task":{"Index":$INDEX,"State":5}})",
             R"({"Task":{"Index":$INDEX,"State":"Started","Progress":{"a":"text"}}})",
             R"({"Task":{"Index":"$INDEX","State":"Completed"}})",
             R"({"Task":{"Index":1.5,"State":"Completed"}})",
             R"({"Task":{"Index":9223372036854775808,"State":"Completed"}})",
             R"({"Task":{"Index":5000000002,"State":"Failed","Error":5}})",
             "{not json",
             R"({"Buffer":{"Index":0,"Size":-4,"Task":{"Index":$INDEX}}})",
             R"({"Buffer":{"Index":0,"Size":4,"Task":{"Index":5000000000}}})",
             {{"binary", 4}},
             R"({"Buffer":{"Index":0,"Size":9223372036854775808,"Task":{"Index":5000000001}}})",
             {{"binary", 1000}},
             R"({"Buffer":{"Index":0,"Size":3,"Task":{"Index":$INDEX}}})",
             {{"binary", 3}}};
        // Nested too deep for anyone to copy or print it safely.
        frames.insert(frames.begin(), std::string(100000, '[') + std::string(100000, ']'));
        const auto reply = linked.Frames(frames, &payload);
        EXPECT_EQ(reply.at("State"), "Completed");
        EXPECT_EQ(payload, "bbb");
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "Dropping unexpected binary frame from the scanner (10 bytes)."));
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "The scanner announced a buffer of 9223372036854775808 bytes"));
        EXPECT_EQ(linked.engine.WaitForScannerRequest(waiting, "Slow", Kor::Testing::patientMilliseconds).at("State"),
                  "Completed");
    });
}

} // namespace
