/*
 * Builds small zip archives of records and checks what Data makes of each when constructed from
 * its path. One test runs a table of rows: Pack writes and zips a row's files, DeclareSize then
 * falsifies the sizes in the finished archive if the row asks for it, and Data reads the result. A
 * row expects counts of cameras and observations, an exact message, or an exception of the JSON
 * library.
 */
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Sorn/Calibration/MultiScannerTurntable.h"
#include "Kor/Sorn/Workspace/WorkspaceFiles.h"
#include "Support/Patience.h"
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
    // The cd makes zip store names relative to the files directory, such as
    // Details/Parameters.json. It also means that the archive path must be absolute, and the
    // quoting means that no name may contain a single quote.
    const std::string command = "cd '" + (directory / "files") + "' && timeout " + Kor::Testing::PatientTimeout() +
                                " zip -q '" + archive + "'" + names;
    if (std::system(command.c_str()) != 0) {
        throw std::runtime_error("Cannot pack the records with: " + command + " (is the zip tool installed?)");
    }
    return archive;
}

// Makes every entry of the archive declare the size in its local and central headers.
void DeclareSize(const std::string& archive, std::uint32_t size) {
    std::string bytes = Kor::Testing::ReadFileBytes(archive);
    // Overwrites four bytes at the offset from each occurrence of the signature, lowest byte first
    // as zip stores numbers: 0xFFFFFFFE becomes FE FF FF FF.
    const auto patch = [&bytes, size](const std::string& signature, std::size_t offset) {
        for (std::size_t at = bytes.find(signature); at != std::string::npos; at = bytes.find(signature, at + 1)) {
            for (std::size_t i = 0; i < 4; ++i) {
                bytes.at(at + offset + i) = static_cast<char>((size >> (8 * i)) & 0xFF);
            }
        }
    };
    // The uncompressed size stands 22 bytes into a local header and 24 bytes into a central one.
    // The packed data itself stays unchanged.
    patch(std::string("PK\x03\x04", 4), 22);
    patch(std::string("PK\x01\x02", 4), 24);
    Kor::Sorn::WriteBinary(archive, bytes);
}

// Records that cannot be used fail cleanly; only entries ending in the two record names are read,
// and neither is read beyond its limit, whatever size an entry declares.
TEST(MultiScannerDataTest, ArchivesAreReadWithChecks) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;
        std::string message;  // "" when it reads, "*" for an error of the JSON library
        std::size_t cameras;
        std::size_t observations;
        std::uint32_t declaredSize; // made the size of every entry when not 0
    };
    // The next value, 0xFFFFFFFF, would refer a reader to a zip64 field instead. This one exceeds
    // both limits named in the messages below, 512 * 1024 * 1024 and 16 * 1024 * 1024.
    const std::uint32_t fourGiB = 0xFFFFFFFE; // the largest size a plain header holds
    // An observation takes 56 bytes, as 112 bytes give 2 of them; 57 bytes are no whole number of
    // observations and are refused.
    const std::vector<Case> cases = {
        {"the two records",
         {{"Details/Parameters.json", validParameters}, {"Details/Observations.bin", std::string(112, '\0')}},
         "",
         1,
         2,
         0},
        {"a name ending in the record name", {{"OldParameters.json", validParameters}}, "", 1, 0, 0},
        {"unrelated files only", {{"notes.txt", "hello"}}, "", 0, 0, 0},
        {"observations of 57 bytes",
         {{"Details/Observations.bin", std::string(57, '\0')}},
         "Assertion failed: (vectorSize * sizeof(T)) == fileSize",
         0,
         0,
         0},
        {"observations declaring 4 GiB",
         {{"Details/Observations.bin", std::string(112, '\0')}},
         "Cannot read current file Details/Observations.bin to data buffer.  It holds more than 536870912 bytes.",
         0,
         0,
         fourGiB},
        {"parameters declaring 4 GiB",
         {{"Parameters.json", validParameters}},
         "Cannot read current file Parameters.json to data buffer.  It holds more than 16777216 bytes.",
         0,
         0,
         fourGiB},
        {"captures of 2 elements",
         {{"Parameters.json", R"({"cameras": [], "captures": [[0, 0]], "card": null})"}},
         "*",
         0,
         0,
         0},
        {"no card", {{"Parameters.json", R"({"cameras": [], "captures": []})"}}, "*", 0, 0, 0},
        {"a 100000 x 100000 card",
         {{"Parameters.json",
           R"({"cameras": [], "captures": [], "card": {"size": [100000, 100000], "squareLength": 1, "markerLength": 0.5}})"}},
         "More than 1000 aruco markers is not supported.",
         0,
         0,
         0},
        {"truncated parameters", {{"Parameters.json", R"({"cameras": [)"}}, "*", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a new directory, because zip adds to an archive that already exists and
        // would keep the entries of the row before.
        TemporaryDirectory directory;
        const std::string archive = Pack(directory, c.files);
        if (c.declaredSize != 0) {
            DeclareSize(archive, c.declaredSize);
        }
        // The counts are compared only here; rows that expect an error leave them unused.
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
