#include "Kor/Geometry/Asset/STL.h"

#include <cstring>

#include "Kor/Core/Exception.h"
#include "Kor/Geometry/Asset/FileReader.h"

namespace Kor::Geometry::Asset {
namespace {

constexpr std::uint64_t headerSize = 80;
constexpr std::uint64_t triangleSize = 50;

// The triangle count after the header, the file left at the first triangle.
std::uint32_t ReadCount(FileReader& file) {
    const std::string shortFile = "Cannot read from " + file.Path() + ": The file is shorter than an STL header.";
    file.Take(headerSize, shortFile);
    std::uint32_t count = 0;
    file.Read(&count, sizeof count, shortFile);
    return count;
}

// In 64 bits, so that no crafted count can wrap around to the size of a small body.
bool BodyFits(const FileReader& file, std::uint32_t count) {
    return file.Remaining() == static_cast<std::uint64_t>(count) * triangleSize;
}

} // namespace

bool IsBinarySTL(const std::string& path) {
    try {
        FileReader file(path);
        if (file.Remaining() < headerSize + 4) {
            return false;
        }
        const std::uint32_t count = ReadCount(file);
        return count > 0 && BodyFits(file, count);
    } catch (const Kor::Exception&) {
        return false;
    }
}

void ReadSTL(const std::string& path, std::vector<std::array<float, 3>>& positions,
             std::vector<std::array<std::uint32_t, 3>>& triangles) {
    FileReader file(path);
    const std::uint32_t count = ReadCount(file);
    if (!BodyFits(file, count)) {
        KOR_THROW("Cannot read STL format from " + path);
    }
    positions.resize(3 * static_cast<std::size_t>(count));
    const std::string failure = "Cannot read from " + path + ": The file ended early.";
    for (std::uint32_t triangle = 0; triangle < count; ++triangle) {
        const char* record = file.Take(triangleSize, failure);
        std::memcpy(positions[3 * static_cast<std::size_t>(triangle)].data(), record + 12, 36);
    }
    triangles.resize(count);
    for (std::uint32_t triangle = 0; triangle < count; ++triangle) {
        triangles[triangle] = {3 * triangle, 3 * triangle + 1, 3 * triangle + 2};
    }
}

} // namespace Kor::Geometry::Asset
