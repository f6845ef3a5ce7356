// Feeds arbitrary bytes to the binary matrix reader. A file that reads must write back to the
// same bytes.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <unistd.h>

#include "Kor/Core/MatrixIO.h"

namespace fs = std::filesystem;

namespace {

fs::path Scratch() {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    const fs::path scratch = base / ("kor-matrix-fuzz-" + std::to_string(getpid()));
    fs::create_directories(scratch);
    return scratch;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path scratch = Scratch();
    const std::string inputPath = (scratch / "input.bin").string();
    const std::string outputPath = (scratch / "output.bin").string();
    const std::string input(reinterpret_cast<const char*>(data), size);
    {
        std::ofstream file(inputPath, std::ios::binary | std::ios::trunc);
        file << input;
    }
    cv::Mat matrix;
    try {
        matrix = Kor::ReadBinary(inputPath);
    } catch (const std::exception&) {
        return 0;
    }
    Kor::WriteBinary(outputPath, matrix);
    std::ifstream written(outputPath, std::ios::binary);
    const std::string output((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    if (output != input || !Kor::CompareMat(matrix, Kor::ReadBinary(outputPath))) {
        std::fprintf(stderr, "A matrix file did not write back to its own bytes.\n");
        std::abort();
    }
    return 0;
}
