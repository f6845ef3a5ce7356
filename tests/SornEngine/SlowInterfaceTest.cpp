#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "LinkedEngine.h"
#include "Support/Eventually.h"
#include "Support/LogCapture.h"
#include "Support/RawWebSocket.h"

namespace {

using Kor::Testing::AskScanner;
using Kor::Testing::Eventually;
using Kor::Testing::InPrivateNetwork;
using Kor::Testing::LogCapture;
using Kor::Testing::RawWebSocket;
using Kor::Testing::Routing;
using Kor::Testing::UserInterface;
using nlohmann::json;

// The buffer's header, then its frames, as a relayed task's buffer reaches a user interface.
std::uint64_t ReceiveBuffer(UserInterface& reader) {
    auto header = json::parse(reader.Client().NextText());
    while (!header.contains("Buffer")) {
        header = json::parse(reader.Client().NextText());
    }
    const auto size = header.at("Buffer").at("Size").get<std::uint64_t>();
    std::uint64_t received = 0;
    while (received < size) {
        const auto frame = reader.Client().Next();
        if (frame.text) {
            ADD_FAILURE() << "A text frame within the buffer: " << frame.payload;
            break;
        }
        received += frame.payload.size();
    }
    return received;
}

// Buffers of the scanner's, three times the engine's bound for one interface in all, relayed
// beside an interface that has made its handshake and reads nothing: that interface is dropped
// with one warning naming it, the interfaces that read get every buffer, and another relayed task
// is answered after them. Were the link to wait for the silent interface, or the engine to hold
// its frames without bound, it would never be dropped.
TEST(SlowInterfaceTest, AnInterfaceThatDoesNotReadIsDroppedWhileTheOthersAreServed) {
    InPrivateNetwork([] {
        Routing routing;
        LogCapture log;
        RawWebSocket silent(routing.engine.Port(), 4096);
        ASSERT_TRUE(Eventually([&] { return routing.engine.ConnectionCount() == 3; }));

        constexpr std::uint64_t size = 24000000;
        constexpr int buffers = 6;
        static_assert(buffers * size >= 3 * Kor::Sorn::Engine::interfaceQueueBound);
        // The scanner writes the task's index in place of $INDEX.
        const auto header = R"({"Buffer":{"Index":0,"Size":)" + std::to_string(size) + R"(,"Task":{"Index":$INDEX}}})";
        for (int buffer = 1; buffer <= buffers; ++buffer) {
            // One buffer after the other, so that the readers never lag a whole bound behind.
            routing.first.Send(buffer, "Frames", json{header, {{"binary", size}}});
            EXPECT_EQ(ReceiveBuffer(routing.first), size) << buffer;
            EXPECT_EQ(ReceiveBuffer(routing.second), size) << buffer;
            EXPECT_EQ(routing.first.Final(buffer).at("State"), "Completed") << buffer;
        }
        EXPECT_EQ(routing.second.Call(buffers + 1, "SystemInfo").at("State"), "Completed");

        EXPECT_TRUE(Eventually([&] { return routing.engine.ConnectionCount() == 2; }))
            << "The interface that reads nothing is still connected.";
        EXPECT_EQ(log.Containing(google::GLOG_WARNING, "Dropping connection ").size(), 1u);
        EXPECT_EQ(log.Containing(google::GLOG_WARNING, "Cannot forward to a frontend connection"),
                  std::vector<std::string>());
    });
}

// An interface that leaves while a relayed buffer's frames pass through the engine, which chose
// their receivers at the buffer's header, is no failure to warn of: nobody is left to read them.
// The others get the whole buffer.
TEST(SlowInterfaceTest, AnInterfaceThatLeavesMidBufferIsNoFailure) {
    InPrivateNetwork([] {
        Routing routing;
        LogCapture log;
        UserInterface leaving(routing.engine.Port());
        ASSERT_TRUE(Eventually([&] { return routing.engine.ConnectionCount() == 3; }));

        // Frames enough to be still on their way when the engine sees the interface go, and less in
        // all than it holds for a reader that lags for a moment.
        constexpr std::uint64_t frameSize = 20000;
        constexpr int frames = 2000;
        static_assert(frameSize * frames < Kor::Sorn::Engine::interfaceQueueBound);
        json input = json::array(
            {R"({"Buffer":{"Index":0,"Size":)" + std::to_string(frameSize * frames) + R"(,"Task":{"Index":$INDEX}}})"});
        for (int frame = 0; frame < frames; ++frame) {
            input.push_back({{"binary", frameSize}});
        }
        routing.first.Send(1, "Frames", input);
        // Read beside the first, so that neither lags the other's whole buffer behind.
        auto second = std::async(std::launch::async, [&] { return ReceiveBuffer(routing.second); });
        for (auto header = json::parse(leaving.Client().NextText()); !header.contains("Buffer");
             header = json::parse(leaving.Client().NextText())) {
        }
        leaving.Client().Close();
        EXPECT_EQ(ReceiveBuffer(routing.first), frameSize * frames);
        EXPECT_EQ(second.get(), frameSize * frames);
        EXPECT_EQ(routing.first.Final(1).at("State"), "Completed");
        EXPECT_EQ(log.Containing(google::GLOG_WARNING, "Cannot forward to a frontend connection"),
                  std::vector<std::string>());
    });
}

// A relayed upload whose sender stops sending falls below the minimum rate of uploads, as the
// engine's own uploads do: its task is answered Failed with the rule's sentence and cancelled on
// the scanner, and the slot is free for the next interface's upload, which the scanner takes
// whole. Without the rule the slot stays held for the relay's silence, and that upload is refused.
TEST(SlowInterfaceTest, ARelayedUploadThatStopsIsEndedAndFreesTheUploadSlot) {
    InPrivateNetwork([] {
        Routing routing;
        routing.engine.uploadGrace = std::chrono::milliseconds(2000);
        // Held by the scanner until it is cancelled, so that only the engine ends it.
        const json stalled{{"Index", 3}, {"Type", "TakeUpload"}, {"Input", {{"scanner", "hold"}}}};
        auto& sender = routing.first.Client();
        sender.SendText(json{{"Task", stalled}}.dump());
        sender.SendText(json{{"Buffer", {{"Index", 0}, {"Size", 1000000}, {"Task", stalled}}}}.dump());
        sender.SendBinary("a");
        const auto failed = routing.first.Final(3);
        EXPECT_EQ(failed.at("State"), "Failed");
        EXPECT_THAT(failed.value("Error", ""),
                    testing::StartsWith("Data transfer too slow for task buffer 0 : 1 bytes in "));

        const std::string bytes(100000, 'b');
        const json next{{"Index", 4}, {"Type", "TakeUpload"}};
        auto& other = routing.second.Client();
        other.SendText(json{{"Task", next}}.dump());
        other.SendText(json{{"Buffer", {{"Index", 0}, {"Size", bytes.size()}, {"Task", next}}}}.dump());
        other.SendBinary(bytes);
        const auto taken = routing.second.Final(4);
        EXPECT_EQ(taken.at("State"), "Completed") << taken.dump();
        EXPECT_EQ(taken.value("Output", json()).value("size", 0u), bytes.size());

        const json cancelled{"CancelTasks", json::array({{{"Index", 3}, {"Type", "TakeUpload"}}})};
        const auto journal = AskScanner("Journal");
        EXPECT_NE(std::find(journal.begin(), journal.end(), cancelled), journal.end()) << journal.dump();
    });
}

} // namespace
