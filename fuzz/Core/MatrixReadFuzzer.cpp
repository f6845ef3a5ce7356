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

#include "Kor/Core/MatrixIO.h"
#include "fuzz/Scratch.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so the folder is obtained once and both files are overwritten by each later input.
    static const fs::path scratch = ScratchFolder("kor-matrix-fuzz");
    const std::string inputPath = (scratch / "input.bin").string();
    const std::string outputPath = (scratch / "output.bin").string();
    const std::string input(reinterpret_cast<const char*>(data), size);
    {
        // The inner scope closes the stream, which flushes the bytes before the reader opens the
        // file.
        std::ofstream file(inputPath, std::ios::binary | std::ios::trunc);
        file << input;
    }
    cv::Mat matrix;
    try {
        matrix = Kor::ReadBinary(inputPath);
    } catch (const std::exception&) {
        // A refusal by exception is an accepted outcome for arbitrary bytes.
        return 0;
    }
    Kor::WriteBinary(outputPath, matrix);
    std::ifstream written(outputPath, std::ios::binary);
    const std::string output((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    // The values are compared as well as the bytes. This second read stands outside the try block,
    // so an exception from it ends the run as a finding.
    if (output != input || !Kor::CompareMat(matrix, Kor::ReadBinary(outputPath))) {
        std::fprintf(stderr, "A matrix file did not write back to its own bytes.\n");
        std::abort();
    }
    return 0;
}
