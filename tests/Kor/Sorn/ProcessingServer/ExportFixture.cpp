/*
 * Reads a mesh file back through external command-line readers and returns the counts they report.
 * PLY and XYZ files go to a Python script that prints a JSON object, and every other extension
 * goes to assimp info, whose text is searched for labelled lines. A reader that exits with a
 * non-zero status records a test failure, and the caller then gets the ReadBack with its -1
 * defaults.
 */
#include "ExportFixture.h"
#include "Support/Patience.h"

#include <sstream>

namespace Kor::Testing {

namespace {

// The number after the label at the start of a line of "assimp info", or -1.
std::int64_t InfoCount(const std::string& output, const std::string& label) {
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        // Searching backwards from position 0 matches only at the start of the line; stoll then
        // skips the blanks between label and number.
        if (line.rfind(label, 0) == 0) {
            return std::stoll(line.substr(label.size()));
        }
    }
    return -1;
}

} // namespace

ReadBack ReadWithOtherTools(const std::string& path) {
    ReadBack read;
    const std::string extension = std::filesystem::path(path).extension().string();
    if (extension == ".ply" || extension == ".xyz") {
        const auto result =
            RunCommand({"timeout", Kor::Testing::PatientTimeout(), "/usr/bin/python3",
                        KOR_TEST_SOURCE_DIR "/Kor/Sorn/ProcessingServer/Data/read_with_open3d.py", path});
        if (result.exitStatus != 0) {
            ADD_FAILURE() << "Open3D's Python module (Debian python3-open3d) must read " << path << ": "
                          << result.output;
            return read;
        }
        // Parsing starts at the last opening brace, which skips anything printed before the
        // result; the printed object must therefore hold no nested object.
        const auto document = nlohmann::json::parse(result.output.substr(result.output.rfind('{')));
        read.vertices = document.at("vertices");
        read.faces = document.at("faces");
        read.colors = document.at("colors").get<std::vector<std::array<double, 3>>>();
        return read;
    }
    const auto result = RunCommand({"timeout", Kor::Testing::PatientTimeout(), "assimp", "info", path, "-r"});
    if (result.exitStatus != 0) {
        ADD_FAILURE() << "assimp info (Debian assimp-utils) must read " << path << ": " << result.output;
        return read;
    }
    read.vertices = InfoCount(result.output, "Vertices:");
    read.faces = InfoCount(result.output, "Faces:");
    return read;
}

} // namespace Kor::Testing
