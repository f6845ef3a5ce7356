// Feeds arbitrary text to the XYZ reader. Whatever it reads must write and read back unchanged.

#include <cstdio>
#include <cstdlib>
#include <cmath>
#include <sstream>

#include "Kor/Geometry/Asset/XYZ.h"

using Points = std::vector<std::array<float, 3>>;

// Equal values, or both not a number (the text form keeps no NaN payload).
bool Same(const Points& a, const Points& b) {
    // Checked first because the loop indexes b with a's size.
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        for (int axis = 0; axis < 3; ++axis) {
            const float x = a[i][axis];
            const float y = b[i][axis];
            // NaN never equals itself, so a pair of NaNs needs its own test. Zero and negative
            // zero pass as equal.
            if (!(x == y || (std::isnan(x) && std::isnan(y)))) {
                return false;
            }
        }
    }
    return true;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    Points positions, normals;
    Kor::Geometry::Asset::ReadXYZ(in, positions, normals);
    // Normals are either absent altogether or one per position. The writer is given a single count
    // for both arrays, so a shorter normals list would be read past its end.
    if (!normals.empty() && normals.size() != positions.size()) {
        std::fprintf(stderr, "Normals that do not match the positions.\n");
        std::abort();
    }
    std::ostringstream out;
    // An empty vector has no element 0 to take an address from, so null is passed instead.
    // Otherwise the pointer to the first point's floats stands for the whole array, three floats
    // per point.
    Kor::Geometry::Asset::WriteXYZ(out, positions.size(), positions.empty() ? nullptr : positions[0].data(),
                                   normals.empty() ? nullptr : normals[0].data());
    std::istringstream written(out.str());
    Points readPositions, readNormals;
    Kor::Geometry::Asset::ReadXYZ(written, readPositions, readNormals);
    // Normals are compared too, so a list that vanishes or appears on the second read fails by its
    // size.
    if (!Same(readPositions, positions) || !Same(readNormals, normals)) {
        std::fprintf(stderr, "XYZ points did not read back as written.\n");
        std::abort();
    }
    return 0;
}
