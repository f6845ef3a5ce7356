// Feeds arbitrary bytes to the binary STL reader.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "Kor/Geometry/Asset/STL.h"
#include "fuzz/Geometry/FuzzFile.h"

// Stores the input as a file, reads it as binary STL and aborts when the result disagrees with the
// input's size; a reader exception simply ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = InputFile("kor-stl-fuzz", "input.stl", data, size);
    std::vector<std::array<float, 3>> positions;
    std::vector<std::array<std::uint32_t, 3>> triangles;
    try {
        Kor::Geometry::Asset::ReadSTL(path, positions, triangles);
    } catch (const std::exception&) {
        return 0;
    }
    // Each triangle brings three positions of its own. Two triangles need 6 positions and 84 + 100
    // = 184 bytes exactly.
    if (positions.size() != 3 * triangles.size() || 84 + 50 * triangles.size() != size) {
        std::fprintf(stderr, "An STL file read into the wrong number of triangles.\n");
        std::abort();
    }
    return 0;
}
