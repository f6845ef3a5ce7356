#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Sorn/Calibration/MultiScannerTurntable.h"
#include "Kor/Sorn/WorkspaceFiles.h"
#include "Support/TemporaryDirectory.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Sorn::Calibration::Data;
using Kor::Testing::TemporaryDirectory;

const std::string validParameters =
    R"({"cameras": [{"resolution": [640, 480]}], "captures": [[0, 300, 0]],
        "card": {"size": [5, 7], "squareLength": 30, "markerLength": 20}})";

// Packs the files (name, bytes) into a zip archive with the zip tool (given a minute).
std::string Pack(const TemporaryDirectory& directory, const std::vector<std::pair<std::string, std::string>>& files) {
    std::string names;
    for (const auto& [name, bytes] : files) {
        Kor::Sorn::WriteBinary(directory / ("files/" + name), bytes);
        names += " '" + name + "'";
    }
    const std::string archive = directory / "records.zip";
    const std::string command = "cd '" + (directory / "files") + "' && timeout 60 zip -q '" + archive + "'" + names;
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("Cannot pack the records with: " + command + " (is the zip tool installed?)");
    }
    return archive;
}

// Records that cannot be used fail cleanly; only entries ending in the two record names are read.
TEST(MultiScannerDataTest, ArchivesAreReadWithChecks) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string message;  // "" when it reads, "*" for an error of the JSON library
        std::size_t cameras;
        std::size_t observations;
    };
    const std::vector<Case> cases = {
        {"the two records", {{"Details/Parameters.json", validParameters}, {"Details/Observations.bin", std::string(112, '\0')}},
         "", 1, 2},
        {"a name ending in the record name", {{"OldParameters.json", validParameters}}, "", 1, 0},
        {"unrelated files only", {{"notes.txt", "hello"}}, "", 0, 0},
        {"observations of 57 bytes", {{"Details/Observations.bin", std::string(57, '\0')}},
         "Assertion failed: (vectorSize * sizeof(T)) == fileSize", 0, 0},
        {"captures of 2 elements",
         {{"Parameters.json", R"({"cameras": [], "captures": [[0, 0]], "card": null})"}}, "*", 0, 0},
        {"no card", {{"Parameters.json", R"({"cameras": [], "captures": []})"}}, "*", 0, 0},
        {"a 100000 x 100000 card",
         {{"Parameters.json",
           R"({"cameras": [], "captures": [], "card": {"size": [100000, 100000], "squareLength": 1, "markerLength": 0.5}})"}},
         "More than 1000 aruco markers is not supported.", 0, 0},
        {"truncated parameters", {{"Parameters.json", R"({"cameras": [)"}}, "*", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TemporaryDirectory directory;
        const std::string archive = Pack(directory, c.files);
        if (c.message.empty()) {
            const Data data(archive);
            EXPECT_EQ(data.cameras.size(), c.cameras);
            EXPECT_EQ(data.observations.size(), c.observations);
        } else if (c.message == "*") {
            EXPECT_THROW(Data{archive}, Kor::json::exception);
        } else {
            EXPECT_EQ(Kor::Testing::ThrownMessage([&] { Data{archive}; }), c.message);
        }
    }
}

} // namespace
