/*
 * Drives the server's settings store through its tasks: partial updates are merged into the
 * settings in memory, an idle pass writes changes to the settings file, and a load reads that file
 * back. The tests compare the settings the server holds, the task outputs and the JSON on disk.
 * Stored::Scanner() stands for the defaults, so equality with it shows that nothing was applied or
 * kept. Tests that expect a written file call Idle after the update, and values put into the file
 * by hand count only after LoadScannerSettings.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "Kor/Core/Json.h"
#include "Kor/Sorn/Descriptors/Settings/ScannerFile.h"
#include "Kor/Sorn/System/SettingsUpdate.h"
#include "Kor/WebSocket/Protocol.h"
#include "ProcessingServerFixture.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Testing::TemporaryDirectory;
using Kor::Testing::TestProcessingServer;
using Kor::Testing::ThrownMessage;
using nlohmann::json;
namespace Stored = Kor::Sorn::Descriptors::Settings;

json FileJson(const std::string& path) {
    json document;
    Kor::ReadJson(path, document);
    return document;
}

// GoogleTest builds a new fixture for each test, so settings, recorded commands and files do not
// carry over between tests. Within one test they do, which the loops below have to allow for.
class SettingsStoreTest : public ::testing::Test {
protected:
    // Runs "UpdateSettings" with the request and returns the task after it.
    Kor::WebSocket::Task Update(const json& request) {
        Kor::WebSocket::Task task(1, "UpdateSettings");
        task["Input"] = request;
        server.RunAsServed(connection, task);
        return task;
    }

    std::string SettingsFile() { return server.Workspace().ScannerSettingsFilename(); }

    // Declared before the server, whose workspace path is built from it, and so destroyed after
    // the server.
    TemporaryDirectory directory;
    TestProcessingServer server{directory / "Workspace"};
    std::weak_ptr<void> connection;
};

// One request with its starting point: prepare alters the settings stored before the request runs,
// and check sees what the server holds afterwards.
struct UpdateCase {
    const char* name;
    json request;
    std::function<void(Stored::Scanner&)> prepare;
    std::function<void(const Stored::Scanner&)> check;
};

TEST_F(SettingsStoreTest, UpdatesClampNumbersAndFollowTheListRules) {
    const auto noPreparation = [](Stored::Scanner&) {};
    const UpdateCase cases[] = {
        {"numbers beyond the range", json::parse(R"({"turntable": {"scans": 100000, "sweep": -5}})"), noPreparation,
         [](const Stored::Scanner& s) {
             EXPECT_EQ(s.turntable.scans.value, Stored::Turntable::Scans::max);
             EXPECT_EQ(s.turntable.sweep.value, Stored::Turntable::Sweep::min);
         }},
        {"floats and nested sections",
         json::parse(R"({"viewer": {"textureOpacity": 3.5}, "advanced": {"remesh": {"voxelSize": 0.0, "depth": 4},
                         "edgeDetection": {"threshold": -1, "use": true}}})"),
         noPreparation,
         [](const Stored::Scanner& s) {
             EXPECT_EQ(s.viewer.textureOpacity.value, 1.0f);
             EXPECT_EQ(s.advanced.remesh.voxelSize.value, 0.05f);
             EXPECT_EQ(s.advanced.remesh.depth.value, 4);
             EXPECT_EQ(s.advanced.edgeDetection.threshold.value, 0.0f);
             EXPECT_TRUE(s.advanced.edgeDetection.use.value);
         }},
        {"an empty frequency list keeps the stored one",
         json::parse(R"({"advanced": {"capture": {"horizontalFrequencies": [], "verticalFrequencies": [9, 1]}}})"),
         [](Stored::Scanner& s) { s.advanced.capture.horizontalFrequencies.value = {1, 2}; },
         [](const Stored::Scanner& s) {
             // Both lists arrive in one section yet fare differently: the empty one leaves the
             // stored {1, 2} in place, while {9, 1} is taken over in the order sent, unsorted.
             EXPECT_EQ(s.advanced.capture.horizontalFrequencies.value, (std::vector<std::int32_t>{1, 2}));
             EXPECT_EQ(s.advanced.capture.verticalFrequencies.value, (std::vector<std::int32_t>{9, 1}));
         }},
        {"an empty page list empties the stored one", json::parse(R"({"tutorials": {"viewed": {"pages": []}}})"),
         [](Stored::Scanner& s) { s.tutorials.viewed.pages.value = {"intro"}; },
         [](const Stored::Scanner& s) { EXPECT_TRUE(s.tutorials.viewed.pages.value.empty()); }},
        {"a minimum height above the maximum raises the maximum",
         json::parse(R"({"advanced": {"turntable": {"pointClippingMinHeight": 700}}})"),
         [](Stored::Scanner& s) { s.advanced.turntable.pointClippingMaxHeight.value = 600; },
         [](const Stored::Scanner& s) {
             // The request names the minimum only. Its 700 passes the stored maximum of 600, so
             // the maximum moves up to 700 and the pair stays ordered.
             EXPECT_EQ(s.advanced.turntable.pointClippingMinHeight.value, 700);
             EXPECT_EQ(s.advanced.turntable.pointClippingMaxHeight.value, 700);
         }},
        {"camera, projector and unapplied values are ignored",
         json::parse(R"({"camera": {"exposure": 1}, "projector": {"brightness": 0.1},
                         "turntable": {"scans": 3, "sweep": 90, "pointClippingRadius": 9},
                         "software": {"updateNightly": false}})"),
         noPreparation,
         [](const Stored::Scanner& s) {
             Stored::Scanner expected;
             expected.turntable.scans.value = 3;
             expected.turntable.sweep.value = 90;
             EXPECT_TRUE(s == expected);
         }},
        {"an empty request changes nothing", json::object(), noPreparation,
         [](const Stored::Scanner& s) { EXPECT_TRUE(s == Stored::Scanner()); }},
    };
    for (const auto& updateCase : cases) {
        SCOPED_TRACE(updateCase.name);
        // The cases share one server, so each first returns to the defaults; otherwise values from
        // an earlier case would upset the comparisons of the whole settings.
        Kor::WebSocket::Task clear(0, "ClearSettings");
        server.ClearSettings(connection, clear);
        auto settings = server.ScannerSettings();
        updateCase.prepare(settings);
        // Seed the store with the prepared values by way of the file it loads.
        Stored::SaveScannerFile(SettingsFile(), settings);
        server.LoadScannerSettings();
        const auto task = Update(updateCase.request);
        updateCase.check(server.ScannerSettings());
        EXPECT_EQ(task.at("Output"), server.ScannerSettings().Descriptor());
    }
}

TEST_F(SettingsStoreTest, BadRequestsChangeNothing) {
    // The second request pairs a refused theme with a usable opacity of 0.1, so a store that
    // applied values before checking them all could leave the opacity behind.
    const json requests[] = {json::parse(R"({"turntable": {"use": false}})"),
                             json::parse(R"({"style": {"theme": "Purple"}, "viewer": {"textureOpacity": 0.1}})"),
                             json::parse(R"({"capture": {"blendCount": "many"}})")};
    for (const auto& request : requests) {
        EXPECT_ANY_THROW(Update(request)) << request;
        EXPECT_TRUE(server.ScannerSettings() == Stored::Scanner()) << request;
    }
    Kor::WebSocket::Task task(1, "UpdateSettings");
    EXPECT_THROW(server.RunAsServed(connection, task), json::out_of_range);
}

// Every list the update applies, filled to its bound, each text at its longest.
json ListsAtTheirBounds() {
    const json frequencies(std::vector<int>(Stored::MaximumListLength, 3));
    const json pages(std::vector<std::string>(Stored::MaximumListLength, std::string(Stored::MaximumTextLength, 'p')));
    // In nlohmann's initializer lists, a list made up only of pairs that begin with a string
    // becomes an object, hence the double braces around each section.
    return {{"advanced", {{"capture", {{"horizontalFrequencies", frequencies}, {"verticalFrequencies", frequencies}}}}},
            {"tutorials", {{"viewed", {{"pages", pages}}}}}};
}

TEST_F(SettingsStoreTest, ListsBeyondTheirBoundsAreRefusedWithNothingChanged) {
    const auto over = [](json request, const char* list) {
        // Repeats the list's own first entry, so the entry itself is valid and only the count,
        // 1024 + 1 = 1025, breaks the rule.
        request[json::json_pointer(list)].push_back(request[json::json_pointer(list)][0]);
        return request;
    };
    auto longPage = ListsAtTheirBounds();
    longPage["tutorials"]["viewed"]["pages"][7] = std::string(Stored::MaximumTextLength + 1, 'p');
    const struct {
        const char* name;
        json request;
        std::string error;
    } rows[] = {
        {"frequencies", over(ListsAtTheirBounds(), "/advanced/capture/verticalFrequencies"),
         R"(The setting "verticalFrequencies" lists 1025 entries; at most 1024 are allowed.)"},
        {"pages", over(ListsAtTheirBounds(), "/tutorials/viewed/pages"),
         R"(The setting "pages" lists 1025 entries; at most 1024 are allowed.)"},
        {"a long page name", longPage,
         R"(An entry of the setting "pages" is 257 bytes long; at most 256 are allowed.)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto request = row.request;
        // These sections are valid by themselves. The defaults must still survive, so the bounds
        // have to be checked before any section is applied.
        request["turntable"] = {{"scans", 3}, {"sweep", 90}};
        request["i18n"] = {{"language", "fr"}};
        EXPECT_EQ(ThrownMessage([&] { Update(request); }), row.error);
        EXPECT_TRUE(server.ScannerSettings() == Stored::Scanner()) << "the sections beside the list were applied";
    }

    // The bounds are inclusive: exactly 1024 entries of 256 bytes are accepted. The page names
    // alone come to 262144 bytes of text.
    Update(ListsAtTheirBounds());
    EXPECT_EQ(server.ScannerSettings().tutorials.viewed.pages.value.size(), Stored::MaximumListLength);
    Kor::WebSocket::Task list(2, "ListSettings");
    server.ListSettings(connection, list);
    EXPECT_LT(list.dump().size(), Kor::WebSocket::Protocol::maximumFrameSize / 10)
        << "the listing of the longest lists stays far below the largest frame";
}

TEST_F(SettingsStoreTest, AStoredFileWithAnOverlongListIsKeptAsideAndTheListingAnswers) {
    auto stored = ListsAtTheirBounds();
    // One entry too many spoils the whole file: the valid opacity beside it is not loaded either,
    // and the complete document, overlong list included, ends up at the path for unreadable files.
    stored["advanced"]["capture"]["horizontalFrequencies"].push_back(1);
    stored["viewer"] = {{"textureOpacity", 0.25}};
    Kor::WriteJson(SettingsFile(), stored, 4);
    server.LoadScannerSettings();

    EXPECT_TRUE(server.ScannerSettings() == Stored::Scanner());
    EXPECT_EQ(FileJson(Stored::UnreadableScannerFilePath(SettingsFile())), stored);
    Kor::WebSocket::Task list(2, "ListSettings");
    server.ListSettings(connection, list);
    EXPECT_EQ(list.at("Output"), Stored::Scanner().Descriptor());
}

TEST_F(SettingsStoreTest, MajorUpdatePreferenceIsStoredOnlyWhenTheMarkerChanged) {
    const auto marker = Kor::Sorn::MajorUpdateMarkerPath();
    Update(json::parse(R"({"software": {"updateMajor": false}})"));
    EXPECT_FALSE(server.ScannerSettings().software.updateMajor.value);
    ASSERT_EQ(server.commands.size(), 1U);
    // The marker works inversely to the preference: turning major updates off creates it, and
    // turning them on removes it.
    EXPECT_EQ(server.commands[0], (std::vector<std::string>{"sudo", "-n", "touch", marker}));

    server.commandStatus = 1;
    EXPECT_EQ(ThrownMessage([&] { Update(json::parse(R"({"turntable": {"scans": 2, "sweep": 40},
                                                          "software": {"updateMajor": true}})")); }),
              "Cannot set major version update.");
    EXPECT_EQ(server.commands.back(), (std::vector<std::string>{"sudo", "-n", "rm", "-f", marker}));
    const auto settings = server.ScannerSettings();
    EXPECT_FALSE(settings.software.updateMajor.value);
    // Lists beyond their bounds are refused before anything is applied, but the marker command
    // fails after the turntable section has been taken over, and that section is not rolled back.
    EXPECT_EQ(settings.turntable.scans.value, 2) << "sections before the failure stay applied";
}

TEST_F(SettingsStoreTest, LanguageOutsideTheTableIsRefused) {
    EXPECT_EQ(ThrownMessage([] { Kor::Sorn::SetLanguage(static_cast<Kor::Sorn::Settings::I18n::Language>(7)); }),
              "Unknown language setting: 7");
}

TEST_F(SettingsStoreTest, SnapshotsKeepTheNewestHundred) {
    for (int push = 0; push < 101; ++push) {
        // The scans run from 1 to 24 and start over: push 0 sends 1, push 1 sends 2, push 24 sends
        // 1 again. Neighbouring snapshots differ, so the front one can be identified.
        Update(json{{"turntable", {{"scans", push % 24 + 1}, {"sweep", 360}}}});
        Kor::WebSocket::Task task(1, "PushSettings");
        server.PushSettings(connection, task);
        EXPECT_EQ(task.count("Output"), 0U);
    }
    EXPECT_EQ(server.SnapshotCount(), 100U);
    // The 101 pushes exceed the 100 kept by one, which drops push 0 with its 1 scan and leaves
    // push 1, with 2 scans, in front.
    EXPECT_EQ(server.FirstSnapshot().turntable.scans.value, 2) << "the first snapshot went";
}

TEST_F(SettingsStoreTest, IdlePassesWriteOnlyChanges) {
    server.Idle();
    EXPECT_FALSE(std::filesystem::exists(SettingsFile())) << "unchanged defaults are not written";

    const auto request = json::parse(R"({"turntable": {"scans": 5, "sweep": 180}})");
    Update(request);
    Update(request);
    server.Idle();
    ASSERT_TRUE(std::filesystem::exists(SettingsFile()));
    EXPECT_EQ(FileJson(SettingsFile()), json::parse(R"({"turntable": {"scans": 5, "sweep": 180}})"));
    // With the file gone, a further write would make it reappear, so its absence after the next
    // pass shows that nothing was written.
    std::filesystem::remove(SettingsFile());
    server.Idle();
    EXPECT_FALSE(std::filesystem::exists(SettingsFile())) << "the second identical update wrote again";

    Kor::WebSocket::Task clear(2, "ClearSettings");
    server.ClearSettings(connection, clear);
    EXPECT_EQ(clear.at("Output"), Stored::Scanner().Descriptor());
    server.Idle();
    // Clearing counts as a change to save. A default-constructed json is null, so the file reads
    // back as null and not as an object.
    EXPECT_EQ(FileJson(SettingsFile()), json()) << "the defaults are written as an empty document";
}

TEST_F(SettingsStoreTest, LoadingStartsFromTheDefaults) {
    // The load below must drop these values, since the file it reads does not mention the
    // turntable.
    Update(json::parse(R"({"turntable": {"scans": 3, "sweep": 360}})"));
    Kor::WriteJson(SettingsFile(), json::parse(R"({"viewer": {"textureOpacity": 0.25}})"), 4);
    server.LoadScannerSettings();
    auto expected = Stored::Scanner();
    expected.viewer.textureOpacity.value = 0.25f;
    EXPECT_TRUE(server.ScannerSettings() == expected);

    // The settings loaded just before hold an opacity of 0.25, so finding the defaults afterwards
    // shows that a failed read does not keep the former values.
    Kor::Testing::WriteFileBytes(SettingsFile(), "{ not json");
    server.LoadScannerSettings();
    EXPECT_TRUE(server.ScannerSettings() == Stored::Scanner());
    server.Idle();
    // The load has already moved the broken file away, so a file found here could only come from
    // the idle pass.
    EXPECT_FALSE(std::filesystem::exists(SettingsFile())) << "a reload is no change to write back";
}

} // namespace
