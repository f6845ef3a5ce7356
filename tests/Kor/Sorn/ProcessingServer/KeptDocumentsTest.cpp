// Settings and cards files that the server does not use are kept beside them for the user, each
// under a name of its own: no copy kept before is ever replaced, whoever took the name and when,
// and no file the reader would pass over is written over by the next save.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Kor/Core/Json.h"
#include "Kor/Sorn/Calibration/CalibrationFiles.h"
#include "Kor/Sorn/Descriptors/Settings/ScannerFile.h"
#include "ProcessingServerFixture.h"
#include "Support/FileFaults.h"
#include "Support/LogCapture.h"
#include "Support/ThrownMessage.h"

namespace {

namespace fs = std::filesystem;
namespace Settings = Kor::Sorn::Descriptors::Settings;
using Kor::Testing::FileFaults;
using Kor::Testing::LogCapture;
using Kor::Testing::ReadFileBytes;
using Kor::Testing::TemporaryDirectory;
using Kor::Testing::TestProcessingServer;
using Kor::Testing::ThrownMessage;
using Kor::Testing::WriteFileBytes;
using nlohmann::json;

// A document of the user's that the server reads, and a text its reader refuses.
struct Document {
    const char* name;
    std::function<std::string(const Kor::Sorn::Workspace&)> file;
    std::function<void(TestProcessingServer&)> read;
    std::string unusable;
    // A save that replaces the file whole, as the server makes it after the read; it returns the
    // document that the file then holds.
    std::function<json(TestProcessingServer&)> save;
};

const Document documents[] = {
    {"the scanner settings", [](const Kor::Sorn::Workspace& w) { return w.ScannerSettingsFilename(); },
     [](TestProcessingServer& server) { server.LoadScannerSettings(); }, R"({"turntable": {"scans": "many"}})",
     [](TestProcessingServer& server) {
         // Saved when the server is next idle.
         Kor::WebSocket::Task update(1, "UpdateSettings");
         update["Input"] = json::parse(R"({"style": {"theme": "Light"}})");
         std::weak_ptr<void> connection;
         server.RunAsServed(connection, update);
         server.Idle();
         return json::parse(R"({"style": {"theme": "Light"}})");
     }},
    {"the calibration cards", [](const Kor::Sorn::Workspace& w) { return w.CalibrationCardFilename(); },
     [](TestProcessingServer& server) {
         Kor::Sorn::ReadCalibrationCards(server.Workspace(), server.Workspace().CalibrationCardFilename());
     },
     "[{\"size\": [5, 7], \"squareLe",
     [](TestProcessingServer& server) {
         Kor::WebSocket::Task set(1, "SetCalibrationCards");
         set["Input"] = json::array();
         std::weak_ptr<void> connection;
         server.RunAsServed(connection, set);
         return set.at("Output");
     }},
    {"the scanner settings read by path", [](const Kor::Sorn::Workspace& w) { return w.ScannerSettingsFilename(); },
     [](TestProcessingServer& server) { Settings::LoadScannerFile(server.Workspace().ScannerSettingsFilename()); },
     R"({"camera": {"focus")",
     [](TestProcessingServer& server) {
         const Settings::Scanner settings;
         Settings::SaveScannerFile(server.Workspace().ScannerSettingsFilename(), settings);
         json document;
         to_json(document, settings);
         return document;
     }},
};

// Every file in the folder and its bytes.
std::map<std::string, std::string> FolderBytes(const fs::path& folder) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) {
        found[entry.path().string()] = ReadFileBytes(entry.path());
    }
    return found;
}

// How the names beside the file stand when an unusable one is read, and where it must go.
struct Situation {
    const char* name;
    // Copies kept beside the file before the read, by the ending of their names.
    std::map<std::string, std::string> before;
    // Done while the read's rename to ".bad" waits; nothing waits without it.
    std::function<void(const std::string& path)> meanwhile;
    bool withoutRenameThatRefusesToReplace;
    const char* kept;
};

const Situation situations[] = {
    {"a copy kept by an earlier read", {{".bad", "the first unusable file"}}, nullptr, false, ".bad-1"},
    {"copies the user numbered with a gap",
     {{".bad", "kept first"}, {".bad-1", "kept second"}, {".bad-3", "the user's own"}},
     nullptr,
     false,
     ".bad-2"},
    {"a copy made by another process while the rename waits",
     {},
     [](const std::string& path) { WriteFileBytes(path + ".bad", "another process's copy"); },
     false,
     ".bad-1"},
    {"a file system without a rename that refuses to replace", {{".bad", "kept first"}}, nullptr, true, ".bad-1"},
};

TEST(KeptDocumentsTest, AnUnusableFileNeverReplacesACopyKeptBefore) {
    for (const auto& document : documents) {
        for (const auto& situation : situations) {
            SCOPED_TRACE(std::string(document.name) + ", " + situation.name);
            TemporaryDirectory directory;
            TestProcessingServer server(directory / "Workspace");
            const std::string path = document.file(server.Workspace());
            fs::create_directories(fs::path(path).parent_path());
            std::map<std::string, std::string> expected;
            for (const auto& [ending, bytes] : situation.before) {
                WriteFileBytes(path + ending, bytes);
                expected[path + ending] = bytes;
            }
            WriteFileBytes(path, document.unusable);
            expected[path + situation.kept] = document.unusable;

            LogCapture log;
            FileFaults::SetExchangeUnsupported(situation.withoutRenameThatRefusesToReplace);
            if (situation.meanwhile) {
                FileFaults::HoldRenameTo(fs::path(path).filename().string() + ".bad");
                std::thread reading([&] { document.read(server); });
                const bool held = FileFaults::WaitUntilHeld(60000);
                if (held) {
                    situation.meanwhile(path);
                    expected[path + ".bad"] = ReadFileBytes(path + ".bad");
                }
                FileFaults::Release();
                reading.join();
                ASSERT_TRUE(held) << "the file was never renamed aside";
            } else {
                document.read(server);
            }
            FileFaults::SetExchangeUnsupported(false);

            EXPECT_EQ(FolderBytes(fs::path(path).parent_path()), expected);
            EXPECT_TRUE(log.Contains(google::GLOG_WARNING, "; the file is kept as " + path + situation.kept + " and"));
        }
    }
}

// When every kept name is taken, a file that cannot be used stays where it is, and the save that
// would replace it fails naming it and the way out rather than write over the user's text; once an
// old copy is removed, the next save keeps the file aside under that name and saves.
TEST(KeptDocumentsTest, WithEveryKeptNameTakenNoSaveReplacesTheFile) {
    for (const auto& document : documents) {
        SCOPED_TRACE(document.name);
        TemporaryDirectory directory;
        TestProcessingServer server(directory / "Workspace");
        const std::string path = document.file(server.Workspace());
        const fs::path folder = fs::path(path).parent_path();
        fs::create_directories(folder);
        std::map<std::string, std::string> expected;
        for (int number = 0; number <= Kor::FileSystem::maximumKeptCopies; ++number) {
            const std::string kept = path + ".bad" + (number == 0 ? "" : "-" + std::to_string(number));
            expected[kept] = "copy " + std::to_string(number) + " kept before";
            WriteFileBytes(kept, expected[kept]);
        }
        WriteFileBytes(path, document.unusable);
        expected[path] = document.unusable;

        LogCapture log;
        document.read(server);
        EXPECT_TRUE(log.Contains(google::GLOG_ERROR, " and cannot be kept aside, as " + path + ".bad and " + path +
                                                         ".bad-1 up to " + path +
                                                         ".bad-1000 are all taken (remove old copies); it stays as it "
                                                         "is and no save replaces it; "));
        const std::string name = fs::path(path).filename().string();
        EXPECT_EQ(ThrownMessage([&] { document.save(server); }),
                  "Cannot save " + path + ": it could not be used, and no name is free to keep it aside, as " + name +
                      ".bad and " + name + ".bad-1 up to " + name +
                      ".bad-1000 are all taken; remove old copies such as " + path + ".bad.");
        EXPECT_EQ(ReadFileBytes(path), document.unusable) << "the user's file was written over";
        EXPECT_TRUE(FolderBytes(folder) == expected) << "a kept copy was changed, or a temporary file left";

        fs::remove(path + ".bad-500");
        const json saved = document.save(server);
        json found;
        Kor::ReadJson(path, found);
        EXPECT_EQ(found, saved);
        EXPECT_EQ(ReadFileBytes(path + ".bad-500"), document.unusable);
        // Kept by the save's own read where it reads first, else before the rename.
        EXPECT_TRUE(log.Contains(google::GLOG_WARNING, " kept as " + path + ".bad-500 "));
    }
}

// The idle pass saves changed settings about once a second: a save refused because no kept name is
// free is told once, not on every pass, and the settings are saved once a name is free again.
TEST(KeptDocumentsTest, ASettingsSaveRefusedForWantOfANameIsToldOnce) {
    const auto& settings = documents[0];
    TemporaryDirectory directory;
    TestProcessingServer server(directory / "Workspace");
    const std::string path = settings.file(server.Workspace());
    fs::create_directories(fs::path(path).parent_path());
    for (int number = 0; number <= Kor::FileSystem::maximumKeptCopies; ++number) {
        WriteFileBytes(path + ".bad" + (number == 0 ? "" : "-" + std::to_string(number)), "kept before");
    }
    WriteFileBytes(path, settings.unusable);
    settings.read(server);
    EXPECT_NE(ThrownMessage([&] { settings.save(server); }), "no exception");
    for (int pass = 0; pass < 3; ++pass) {
        EXPECT_EQ(ThrownMessage([&] { server.Idle(); }), "no exception") << pass;
    }
    EXPECT_EQ(ReadFileBytes(path), settings.unusable);

    fs::remove(path + ".bad-7");
    server.Idle();
    EXPECT_EQ(ReadFileBytes(path + ".bad-7"), settings.unusable);
    json saved;
    Kor::ReadJson(path, saved);
    EXPECT_EQ(saved, json::parse(R"({"style": {"theme": "Light"}})"));
}

// A settings file that parses but holds no settings where they belong would be read as the
// defaults, and the next save would write over it: it is kept as one that cannot be parsed is,
// with the warning, before any save. What the writer itself writes is still read.
TEST(KeptDocumentsTest, ASettingsFileOfTheWrongTypesIsKeptBeforeTheNextSave) {
    const struct {
        const char* name;
        std::string text;
        const char* refusal; // empty: the file is used
    } rows[] = {
        {"an array", "[1, 2]", "The settings file holds an array, not an object."},
        {"a string", R"("Dark")", "The settings file holds a string, not an object."},
        {"a boolean", "true", "The settings file holds a boolean, not an object."},
        {"a section that is a number", R"({"turntable": 5, "viewer": {"textureOpacity": 0.25}})",
         R"(The settings section "turntable" is a number, not an object.)"},
        {"a section deep down that is an array", R"({"advanced": {"remesh": [4]}})",
         R"(The settings section "remesh" is an array, not an object.)"},
        {"null, the form of the defaults", "null", ""},
        {"a section that is null", R"({"turntable": null, "viewer": {"textureOpacity": 0.25}})", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TemporaryDirectory directory;
        TestProcessingServer server(directory / "Workspace");
        const std::string path = server.Workspace().ScannerSettingsFilename();
        WriteFileBytes(path, row.text);
        const bool used = std::string(row.refusal).empty();

        LogCapture log;
        server.LoadScannerSettings();
        Kor::WebSocket::Task update(1, "UpdateSettings");
        update["Input"] = json::parse(R"({"style": {"theme": "Light"}})");
        std::weak_ptr<void> connection;
        server.RunAsServed(connection, update);
        server.Idle();

        json expected = json::parse(R"({"style": {"theme": "Light"}})");
        if (used && row.text != "null") {
            expected["viewer"] = {{"textureOpacity", 0.25}};
        }
        json saved;
        Kor::ReadJson(path, saved);
        EXPECT_EQ(saved, expected);
        if (used) {
            EXPECT_FALSE(fs::exists(path + ".bad"));
            EXPECT_FALSE(log.Contains(google::GLOG_WARNING, path));
        } else {
            EXPECT_EQ(ReadFileBytes(path + ".bad"), row.text);
            EXPECT_TRUE(log.Contains(google::GLOG_WARNING, row.refusal));
            EXPECT_TRUE(log.Contains(google::GLOG_WARNING,
                                     "; the file is kept as " + path + ".bad and the default settings are used."));
        }
    }
}

} // namespace
