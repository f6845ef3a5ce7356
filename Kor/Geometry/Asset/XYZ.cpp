/*
 * Writes points as lines of text and reads them back, with normals where they are present. The
 * writers all end in FormatPoints, which formats float triples and passes the text in chunks to a
 * sink, either a stream or a FileWriter that is committed after the last chunk. Reading searches
 * for a first point line, settles from it whether normals are expected, and then appends line by
 * line so that the normals are either as many as the positions or none.
 */
#include "Kor/Geometry/Asset/XYZ.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <ostream>

#include "Kor/Core/Exception.h"
#include "Kor/Geometry/Asset/FileWriter.h"

namespace Kor::Geometry::Asset {
namespace {

// The leading "#" is no number, so ReadXYZ passes over this line when it looks for the first
// point.
const std::string header = "# XYZ file produced by Quellfordstrand (https://quellfordstrand.example)\n";

// Lines are gathered in chunks of about this size before they go out.
constexpr std::size_t chunkSize = 1 << 20;

void AppendLine(std::string& chunk, const float* position, const float* normal) {
    // Six values of 15 characters, five blanks and the line feed make 96 characters, which leaves
    // room for the terminating zero of snprintf.
    char line[128];
    int length = std::snprintf(line, sizeof line, "%15.8e %15.8e %15.8e", position[0], position[1], position[2]);
    if (normal) {
        length += std::snprintf(line + length, sizeof line - length, " %15.8e %15.8e %15.8e", normal[0], normal[1],
                                normal[2]);
    }
    // Overwrites the terminating zero, so the append below has to pass the length.
    line[length++] = '\n';
    chunk.append(line, static_cast<std::size_t>(length));
}

// Formats every point and hands the text to the sink in chunks.
template <typename Sink>
void FormatPoints(std::uint64_t count, const float* positions, const float* normals, Sink sink) {
    // The header is part of the first chunk, so a file of no points still gets it.
    std::string chunk = header;
    for (std::uint64_t point = 0; point < count; ++point) {
        AppendLine(chunk, positions + 3 * point, normals ? normals + 3 * point : nullptr);
        if (chunk.size() >= chunkSize) {
            sink(chunk);
            chunk.clear();
        }
    }
    // Hands over what is left since the last full chunk.
    sink(chunk);
}

void WriteFile(const std::string& path, std::uint64_t count, const float* positions, const float* normals) {
    KOR_ASSERT((count == 0) || positions);
    FileWriter file(path);
    FormatPoints(count, positions, normals, [&file](const std::string& text) { file.Write(text); });
    // Reached only when every chunk was written; an exception on the way skips it.
    file.Commit();
}

// Three numbers at the start of text, each followed by whitespace or the end; null when the text
// does not begin so, else the position after the third.
const char* ParseTriple(const char* text, float* values) {
    for (int i = 0; i < 3; ++i) {
        char* end = nullptr;
        values[i] = std::strtof(text, &end);
        // The first test catches a missing number, the second one that runs into other text: "1 2
        // 3abc" and "1,2,3" are both refused. Values parsed before the failure stay overwritten,
        // so callers use the array only on success.
        if (end == text || (*end != '\0' && !std::isspace(static_cast<unsigned char>(*end)))) {
            return nullptr;
        }
        text = end;
    }
    return text;
}

std::size_t CountLineFeeds(std::istream& in) {
    const auto start = in.tellg();
    // A stream that cannot tell its position could not be rewound, so nothing is read from it and
    // its points are not lost.
    if (start == std::istream::pos_type(-1)) {
        return 0;
    }
    std::size_t count = 0;
    std::vector<char> buffer(1 << 16);
    // The last block is usually short and makes read fail; gcount lets its bytes be counted all
    // the same.
    while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
        const char* data = buffer.data();
        count += static_cast<std::size_t>(std::count(data, data + in.gcount(), '\n'));
    }
    // Reading to the end has set the fail bit, and seekg would do nothing until it is cleared.
    in.clear();
    in.seekg(start);
    return count;
}

} // namespace

void WriteXYZ(std::ostream& out, std::uint64_t count, const float* positions, const float* normals) {
    KOR_ASSERT((count == 0) || positions);
    out << std::scientific << std::setprecision(8);
    FormatPoints(count, positions, normals, [&out](const std::string& text) { out << text; });
}

void WriteXYZ(const std::string& path, std::uint64_t count, const float* positions, const float* normals) {
    try {
        WriteFile(path, count, positions, normals);
    } catch (const Kor::Exception& error) {
        // This writer has always told its failures with a blank before the colon.
        const std::string prefix = "Cannot write to " + path + ": ";
        // Only messages with exactly this beginning are reworded, from "Cannot write to a.xyz: "
        // to "Cannot write to a.xyz : "; others pass on unchanged.
        if (error.Message().compare(0, prefix.size(), prefix) != 0) {
            throw;
        }
        KOR_THROW("Cannot write to " + path + " : " + error.Message().substr(prefix.size()));
    }
}

void WriteXYZ(const std::string& path, const std::vector<Eigen::Vector3d>& positions,
              const std::vector<Eigen::Vector3d>& normals) {
    const bool withNormals = !normals.empty() && normals.size() == positions.size();
    std::vector<float> positionValues(3 * positions.size());
    std::vector<float> normalValues(withNormals ? 3 * normals.size() : 0);
    for (std::size_t i = 0; i < 3 * positions.size(); ++i) {
        // Index i stands for coordinate i % 3 of point i / 3, so 7 is the y of point 2.
        positionValues[i] = static_cast<float>(positions[i / 3][i % 3]);
        if (withNormals) {
            normalValues[i] = static_cast<float>(normals[i / 3][i % 3]);
        }
    }
    // Calls WriteFile directly, so failures here keep their message without the added blank.
    WriteFile(path, positions.size(), positionValues.data(), withNormals ? normalValues.data() : nullptr);
}

void ReadXYZ(std::istream& in, std::vector<std::array<float, 3>>& positions,
             std::vector<std::array<float, 3>>& normals) {
    positions.clear();
    normals.clear();
    std::string line;
    std::array<float, 3> position{};
    std::array<float, 3> normal{};
    const char* rest = nullptr;
    // Gives up after 1000 lines without a point and leaves both vectors empty, as it does when the
    // stream ends sooner.
    for (int skipped = 0; skipped < 1000 && rest == nullptr; ++skipped) {
        if (!std::getline(in, line)) {
            return;
        }
        rest = ParseTriple(line.c_str(), position.data());
    }
    if (rest == nullptr) {
        return;
    }
    bool withNormals = ParseTriple(rest, normal.data()) != nullptr;
    // One is added for the point line already consumed: with two line feeds left, room is made for
    // three points. This only saves reallocations, so a stream that cannot seek, or a last line
    // without a line feed, does no harm.
    const std::size_t expected = CountLineFeeds(in) + 1;
    positions.reserve(expected);
    positions.push_back(position);
    if (withNormals) {
        normals.reserve(expected);
        normals.push_back(normal);
    }
    while (std::getline(in, line)) {
        rest = ParseTriple(line.c_str(), position.data());
        if (rest == nullptr) {
            continue;
        }
        positions.push_back(position);
        if (!withNormals) {
            continue;
        }
        if (ParseTriple(rest, normal.data())) {
            normals.push_back(normal);
        } else {
            // Normals that no longer match the positions one to one are useless, so all go. Later
            // lines cannot bring them back, since the flag stays false.
            normals.clear();
            normals.shrink_to_fit();
            withNormals = false;
        }
    }
}

void ReadXYZ(const std::string& path, std::vector<std::array<float, 3>>& positions,
             std::vector<std::array<float, 3>>& normals) {
    std::ifstream in(path);
    if (!in) {
        KOR_THROW("Cannot read from " + path + ": " + std::strerror(errno) + ".");
    }
    ReadXYZ(in, positions, normals);
}

} // namespace Kor::Geometry::Asset
