/*
 * Reads binary STL files and recognizes them by comparing their size with the triangle count they
 * state. Both readers check that count before they size an array by it, then take the records one
 * after another in file order. ReadSTL copies the corners as they come, while
 * ReadSTLSharingCorners sends each one through a hash table that yields the index of an equal
 * earlier corner or appends a new vertex.
 */
#include "Kor/Geometry/Asset/STL.h"

#include <cstring>

#include "Kor/Core/Exception.h"
#include "Kor/Geometry/Asset/FileReader.h"

namespace Kor::Geometry::Asset {
namespace {

constexpr std::uint64_t headerSize = 80;
// A record is 12 bytes of normal, 36 bytes for three corners and 2 bytes of attributes.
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
    // The file must stand at the first triangle. Two triangles need exactly 100 bytes, no more and
    // no less. In 32 bits a count of 85899346 would give 4 instead of 4294967300.
    return file.Remaining() == static_cast<std::uint64_t>(count) * triangleSize;
}

// The triangle count of a file whose body matches it, the file left at the first triangle. A
// file of no triangles has none to read.
std::uint32_t ReadCheckedCount(FileReader& file) {
    const std::uint32_t count = ReadCount(file);
    // The size is tested before the zero count, so a header with count 0 and further bytes behind
    // it is reported as a format error, and one with nothing behind it as ending early.
    if (!BodyFits(file, count)) {
        KOR_THROW("Cannot read STL format from " + file.Path());
    }
    if (count == 0) {
        KOR_THROW("Cannot read from " + file.Path() + ": The file ends before its first triangle.");
    }
    return count;
}

// The index of every distinct corner by its bytes: open addressing over the vertex indices,
// at most half full.
class CornerTable {
public:
    using Position = std::array<float, 3>;

    // The vector must be empty here and grow only through Index, as vertices added elsewhere would
    // not be found. The slot count starts as a power of two and only doubles, which the mask in
    // Find relies on.
    explicit CornerTable(std::vector<Position>& positions) : m_positions(positions), m_slots(1024, empty) {}

    // The vertex with exactly these bytes, added when there is none.
    std::uint32_t Index(const char* bytes) {
        Position position;
        std::memcpy(position.data(), bytes, sizeof position);
        std::uint32_t& slot = Find(position);
        if (slot == empty) {
            slot = static_cast<std::uint32_t>(m_positions.size());
            m_positions.push_back(position);
            // The 513th vertex is the first to exceed half of 1024 slots and doubles them to 2048.
            // It is already in the vector, so Grow enters it too.
            if (2 * m_positions.size() > m_slots.size()) {
                Grow();
            }
            // The slot reference may dangle after Grow, so the index is taken from the vector
            // instead.
            return static_cast<std::uint32_t>(m_positions.size() - 1);
        }
        return slot;
    }

private:
    static constexpr std::uint32_t empty = 0xffffffffu;

    // Works on the bit patterns to agree with the memcmp in Find: 0.0 and -0.0 are different
    // corners. The last shift folds high bits into the low ones, the part that the mask keeps.
    static std::size_t Hash(const Position& position) {
        std::uint32_t words[3];
        std::memcpy(words, position.data(), sizeof words);
        std::uint64_t hash = words[0] * 0x9e3779b97f4a7c15ull;
        hash = (hash ^ words[1]) * 0xc2b2ae3d27d4eb4full;
        hash = (hash ^ words[2]) * 0x165667b19e3779f9ull;
        return static_cast<std::size_t>(hash ^ (hash >> 29));
    }

    std::uint32_t& Find(const Position& position) {
        const std::size_t mask = m_slots.size() - 1;
        // Probes neighbouring slots, wrapping from the last to the first. The loop ends because at
        // least half of the slots are empty.
        for (std::size_t at = Hash(position) & mask;; at = (at + 1) & mask) {
            std::uint32_t& slot = m_slots[at];
            if (slot == empty || std::memcmp(m_positions[slot].data(), position.data(), sizeof position) == 0) {
                return slot;
            }
        }
    }

    void Grow() {
        m_slots.assign(2 * m_slots.size(), empty);
        // The stored vertices are distinct, so each search ends at an empty slot, which takes the
        // index.
        for (std::uint32_t i = 0; i < m_positions.size(); ++i) {
            Find(m_positions[i]) = i;
        }
    }

    std::vector<Position>& m_positions;
    std::vector<std::uint32_t> m_slots;
};

} // namespace

bool IsBinarySTL(const std::string& path) {
    try {
        FileReader file(path);
        // A file too short for header and count is turned away here, without the exception
        // ReadCount would raise.
        if (file.Remaining() < headerSize + 4) {
            return false;
        }
        const std::uint32_t count = ReadCount(file);
        return count > 0 && BodyFits(file, count);
    } catch (const Kor::Exception&) {
        // A failure to open or read the file counts as "not binary STL" and does not reach the
        // caller.
        return false;
    }
}

void ReadSTL(const std::string& path, std::vector<std::array<float, 3>>& positions,
             std::vector<std::array<std::uint32_t, 3>>& triangles) {
    FileReader file(path);
    const std::uint32_t count = ReadCheckedCount(file);
    positions.resize(3 * static_cast<std::size_t>(count));
    const std::string failure = "Cannot read from " + path + ": The file ended early.";
    for (std::uint32_t triangle = 0; triangle < count; ++triangle) {
        const char* record = file.Take(triangleSize, failure);
        // Skips the normal and copies nine floats across three neighbouring vertices: triangle 2
        // fills positions 6 to 8.
        std::memcpy(positions[3 * static_cast<std::size_t>(triangle)].data(), record + 12, 36);
    }
    triangles.resize(count);
    for (std::uint32_t triangle = 0; triangle < count; ++triangle) {
        triangles[triangle] = {3 * triangle, 3 * triangle + 1, 3 * triangle + 2};
    }
}

void ReadSTLSharingCorners(const std::string& path, std::vector<std::array<float, 3>>& positions,
                           std::vector<std::array<std::uint32_t, 3>>& triangles) {
    FileReader file(path);
    const std::uint32_t count = ReadCheckedCount(file);
    positions.clear();
    triangles.resize(count);
    CornerTable corners(positions);
    const std::string failure = "Cannot read from " + path + ": The file ended early.";
    for (auto& triangle : triangles) {
        const char* record = file.Take(triangleSize, failure);
        for (std::size_t corner = 0; corner < 3; ++corner) {
            // The corners start at bytes 12, 24 and 36 of the record.
            triangle[corner] = corners.Index(record + 12 + 12 * corner);
        }
    }
}

} // namespace Kor::Geometry::Asset
