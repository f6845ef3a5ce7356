/*
 * Checks how the client turns a scanner's JSON settings report into a settings object, first by
 * parsing alone and then over a live connection. Both tests start from one set of changed values
 * and compare against the same set with the turntable put back to its default. The parse test
 * edits a full report row by row, catches the error as text, and inspects what had been read by
 * then. The connected test lists, clears and lists again through the engine, then asks the scanner
 * itself which tasks it received.
 */
#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "EngineProcess.h"
#include "Support/PrivateNetwork.h"

namespace Kor::Testing {
namespace {

using Scanner = Sorn::Descriptors::Settings::Scanner;

// Every value the client reads set away from its default, and one it does not read.
Scanner ChangedSettings() {
    Scanner settings;
    settings.camera.autoExposure.value = true;
    settings.camera.exposure.value = 30000;
    settings.camera.analogGain.value = 300.5f;
    settings.camera.digitalGain.value = 512;
    settings.camera.focus.value.value = {400, 410};
    settings.camera.focus.box.value = {{1, 2, 30, 40}};
    settings.projector.brightness.value = 0.25f;
    settings.projector.on.value = true;
    settings.capture.quality.value = Sorn::Settings::High;
    settings.capture.texture.value = false;
    settings.capture.blendCount.value = 3;
    settings.capture.horizontalBlendFrequency.value = 2;
    settings.capture.verticalBlendFrequency.value = 4;
    settings.advanced.capture.use.value = true;
    settings.advanced.capture.horizontalFrequencies.value = {0, 3};
    settings.advanced.capture.verticalFrequencies.value = {0, 5};
    settings.turntable.scans.value = 12;
    return settings;
}

// What a client reads of ChangedSettings: everything but the turntable.
Scanner ReadableSettings() {
    auto settings = ChangedSettings();
    // A default-constructed turntable replaces the 12 scans set above, so equality fails if the
    // client starts reading that part.
    settings.turntable = Scanner().turntable;
    return settings;
}

// One row of the parse table: edit damages a copy of the full report, and check sees the settings
// even when parsing threw.
struct ParseCase {
    std::string name;
    std::function<void(nlohmann::json&)> edit;
    // Empty when the report reads; otherwise the start of the error's text.
    std::string error;
    std::function<void(const Scanner&)> check;
};

// Settings come in by reference so that values read before a throw stay visible to the caller. Two
// handlers are needed because the JSON library's exceptions do not derive from std::runtime_error;
// any other type escapes and fails the test.
std::string ErrorOfParse(Scanner& settings, const nlohmann::json& report) {
    try {
        Sorn::Parse(settings, report);
    } catch (const nlohmann::json::exception& error) {
        return error.what();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "";
}

TEST(ClientSettingsParseTest, ReadsTheClientsValuesAndStopsAtTheFirstBadOne) {
    const auto full = ChangedSettings().Descriptor();
    // Holds for errors in the capture part or later, which relies on camera and projector being
    // parsed first.
    const auto earlierValuesRead = [](const Scanner& read) {
        EXPECT_EQ(read.camera, ReadableSettings().camera);
        EXPECT_EQ(read.projector, ReadableSettings().projector);
    };
    const auto nothingRead = [](const Scanner& read) { EXPECT_EQ(read, Scanner()); };
    const ParseCase cases[] = {
        {"the whole report", [](nlohmann::json&) {}, "",
         [](const Scanner& read) { EXPECT_EQ(read, ReadableSettings()); }},
        {"a fractional exposure is truncated", [](nlohmann::json& report) { report["camera"]["exposure"]["value"] = 12.7; },
         "", [](const Scanner& read) { EXPECT_EQ(read.camera.exposure.value, 12); }},
        {"a report without advanced settings", [](nlohmann::json& report) { report.erase("advanced"); },
         "[json.exception.out_of_range.403] key 'advanced' not found",
         [&](const Scanner& read) {
             earlierValuesRead(read);
             EXPECT_EQ(read.capture, ReadableSettings().capture);
             // The missing key is met only after capture was read, so the advanced part keeps its
             // defaults.
             EXPECT_EQ(read.advanced, Scanner().advanced);
         }},
        {"the sparse form of the settings file",
         [](nlohmann::json& report) { report = nlohmann::json(ChangedSettings()); },
         "[json.exception.type_error.304] cannot use at() with boolean", nothingRead},
        {"an unknown quality", [](nlohmann::json& report) { report["capture"]["quality"]["value"] = "Ultra"; },
         "Invalid enum value: \"Ultra\"", earlierValuesRead},
        {"a quality in the wrong case", [](nlohmann::json& report) { report["capture"]["quality"]["value"] = "high"; },
         "Invalid enum value: \"high\"", earlierValuesRead},
        {"a switch given as a number", [](nlohmann::json& report) { report["projector"]["on"]["value"] = 1; },
         "[json.exception.type_error.302]",
         [](const Scanner& read) { EXPECT_EQ(read.projector.brightness.value, 0.25f); }},
        {"a focus box without its height",
         [](nlohmann::json& report) { report["camera"]["focus"]["box"]["value"][0].erase("height"); },
         "[json.exception.out_of_range.403] key 'height' not found",
         [](const Scanner& read) { EXPECT_EQ(read.camera.focus.box.value, Scanner().camera.focus.box.value); }},
        {"a report that is not an object", [](nlohmann::json& report) { report = nlohmann::json::array(); },
         "[json.exception.type_error.304] cannot use at() with array", nothingRead},
    };
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A fresh copy per row keeps one row's edit out of the next.
        auto report = full;
        row.edit(report);
        Scanner read;
        const auto error = ErrorOfParse(read, report);
        // The empty case needs its own branch: an empty prefix matches every text, so the check
        // below would accept any error.
        if (row.error.empty()) {
            EXPECT_EQ(error, "");
        } else {
            // Searching backwards from position 0 can only match at the start, so a row may give
            // just the beginning, such as "[json.exception.type_error.302]".
            EXPECT_EQ(error.rfind(row.error, 0), 0U) << error;
        }
        row.check(read);
    }
}

TEST(ClientSettingsTest, ListAndClearSettingsReadTheScannersValuesThroughTheEngine) {
    InPrivateNetwork([] {
        // The scanner starts with the changed settings in their sparse form, and the divisor of 1
        // leaves the client's waits at full length.
        LinkedScanner linked(EngineProcess::Link::Scanner, 1, nlohmann::json(ChangedSettings()));
        auto& client = linked.client;

        EXPECT_EQ(client.ListSettings(), ReadableSettings());
        EXPECT_EQ(client.ClearSettings(), Scanner());
        // Listing again shows that the clearing changed the scanner's own state, not just the
        // reply.
        EXPECT_EQ(client.ListSettings(), Scanner());

        // The scanner answered: the engine relays its settings tasks.
        TestClient direct;
        // This second client connects to the scanner's port, bypassing the engine, to read the
        // journal.
        direct.Connect("127.0.0.1", linked.scanner.Port());
        const auto journal = direct.Call("Journal").at("Output");
        // Journal entries pair a task type with its input, null here. Two listings and one
        // clearing match the three calls above, so clearing sends no listing of its own.
        EXPECT_EQ(std::count(journal.begin(), journal.end(), nlohmann::json::array({"ListSettings", nullptr})), 2);
        EXPECT_EQ(std::count(journal.begin(), journal.end(), nlohmann::json::array({"ClearSettings", nullptr})), 1);
    });
}

} // namespace
} // namespace Kor::Testing
