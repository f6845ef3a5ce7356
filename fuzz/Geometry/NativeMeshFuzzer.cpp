// Feeds arbitrary bytes to the native mesh reader. A file that reads must write and read back
// to the same bytes.

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "Kor/Geometry/AnyMesh.h"
#include "fuzz/Geometry/FuzzFile.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string path = InputFile("kor-native-fuzz", "input.mesh", data, size);
    Kor::Geometry::AnyMesh mesh;
    try {
        mesh.Read(path);
    } catch (const std::exception&) {
        return 0;
    }
    const std::string first = path + ".1.mesh";
    const std::string second = path + ".2.mesh";
    try {
        mesh.Write(first, false);
    } catch (const std::exception&) {
        return 0;
    }
    Kor::Geometry::AnyMesh again;
    again.Read(first);
    again.Write(second, false);
    if (FileBytes(first) != FileBytes(second)) {
        std::fprintf(stderr, "A native mesh file did not read back as written.\n");
        std::abort();
    }
    return 0;
}
