// The native mesh file: "Quellfordstrand Mesh", one line per non-empty array with its element
// count, an optional texture line, an empty line, then the raw little-endian arrays in the order
// of the header lines.

#include <cstdint>
#include <limits>
#include <string>

#include "Kor/Core/Exception.h"
#include "Kor/Core/String.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/FileReader.h"
#include "Kor/Geometry/Asset/FileWriter.h"
#include "Kor/Geometry/Asset/Format.h"
#include "Kor/Geometry/Asset/IndexCheck.h"

namespace Kor::Geometry {
namespace {

// Write and Read share these tokens, so changing one makes existing files unreadable or loses
// their array.
const std::string formatToken = "Quellfordstrand Mesh";
const std::string positionsToken = "positions:";
const std::string normalsToken = "normals:";
const std::string colorsToken = "colors:";
const std::string uvsToken = "uvs:";
const std::string trianglesToken = "triangles:";
const std::string quadsToken = "quads:";
const std::string faceNormalsToken = "face normals:";
const std::string faceUVsToken = "face uvs:";
const std::string textureToken = "texture:";

// Header lines longer than this are no header of ours (texture paths are far shorter).
constexpr std::size_t maximumLineLength = 65536;
// Write itself produces at most nine lines after the first; the bound limits what Read collects
// from a file whose header does not end.
constexpr std::size_t maximumHeaderLines = 1024;

// The match is anchored at the start of the line, so "face normals: 8" is not taken for
// "normals:". A line shorter than the token compares unequal.
bool StartsWith(const std::string& line, const std::string& token) {
    return line.compare(0, token.size(), token) == 0;
}

// Reads one array announced by a header line; false, touching nothing, when the line is not
// about this array.
template <typename Element>
bool ReadData(Asset::FileReader& file, std::vector<Element>& data, const std::string& token,
              const std::string& line) {
    if (!StartsWith(line, token)) {
        return false;
    }
    // The space after the token is skipped by stoi, which throws when no number follows or when it
    // does not fit an int.
    const int size = std::stoi(line.substr(token.size()));
    KOR_ASSERT(size >= 0);
    // Widened to 64 bits before multiplying: 2147483647 quads of 16 bytes would overflow 32 bits.
    const std::uint64_t bytes = static_cast<std::uint64_t>(size) * sizeof(Element);
    // A count the rest of the file cannot hold is refused before anything is allocated.
    if (bytes > file.Remaining()) {
        KOR_THROW("Cannot read mesh data.");
    }
    data.resize(static_cast<std::size_t>(size));
    file.Read(data.data(), bytes, "Cannot read mesh data.");
    return true;
}

// An empty array gets no line and adds no bytes to the data, and Read leaves it empty.
template <typename Element>
void WriteLine(Asset::FileWriter& file, const std::vector<Element>& data, const std::string& token) {
    if (!data.empty()) {
        file.Write(token + " " + std::to_string(data.size()) + "\n");
    }
}

// The limit is that of the int ReadData parses the count into; a larger count could be written but
// not read back. The substr drops the token's colon for the message.
template <typename Element>
void CheckCount(const std::vector<Element>& data, const std::string& token) {
    if (data.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
        KOR_THROW("The mesh has too many " + token.substr(0, token.size() - 1) +
                  " for a mesh file: at most 2147483647 are possible.");
    }
}

} // namespace

void AnyMesh::Write(const std::string& path, bool durable) const {
    // The counts and the texture path are checked before the writer is created, so a refused mesh
    // never gets as far as the file.
    CheckCount(positions, positionsToken);
    CheckCount(normals, normalsToken);
    CheckCount(colors, colorsToken);
    CheckCount(uvs, uvsToken);
    CheckCount(triangles, trianglesToken);
    CheckCount(quads, quadsToken);
    CheckCount(faceNormals, faceNormalsToken);
    CheckCount(faceUVs, faceUVsToken);
    const std::string relativeTexture = Asset::RelativeTexturePath(texture, path);
    Asset::CheckTexturePath(relativeTexture);

    Asset::FileWriter file(path);
    file.Write(formatToken + "\n");
    // Each array is announced with its own length, even when that length makes the attribute count
    // as absent.
    WriteLine(file, positions, positionsToken);
    WriteLine(file, normals, normalsToken);
    WriteLine(file, colors, colorsToken);
    WriteLine(file, uvs, uvsToken);
    WriteLine(file, triangles, trianglesToken);
    WriteLine(file, quads, quadsToken);
    WriteLine(file, faceNormals, faceNormalsToken);
    WriteLine(file, faceUVs, faceUVsToken);
    if (!relativeTexture.empty()) {
        file.Write(textureToken + " " + relativeTexture + "\n");
    }
    file.Write("\n");
    // The data carries no markers, so these calls must keep the order of the header lines above;
    // swapping two would make Read fill one array with the bytes of another.
    file.Write(positions.data(), positions.size() * sizeof(Vector3));
    file.Write(normals.data(), normals.size() * sizeof(Vector3));
    file.Write(colors.data(), colors.size() * sizeof(Vector3));
    file.Write(uvs.data(), uvs.size() * sizeof(Vector2));
    file.Write(triangles.data(), triangles.size() * sizeof(Triangle));
    file.Write(quads.data(), quads.size() * sizeof(Quad));
    file.Write(faceNormals.data(), faceNormals.size() * sizeof(Vector3));
    file.Write(faceUVs.data(), faceUVs.size() * sizeof(Vector2));
    file.Commit(durable);
}

void AnyMesh::Read(const std::string& path) {
    // The mesh is emptied before the file is opened, so the old contents are gone even if reading
    // fails, and a failure midway can leave some arrays filled.
    Clear();
    Asset::FileReader file(path);
    std::string line;
    if (!file.ReadLine(line, maximumLineLength) || line != formatToken) {
        KOR_THROW(path + " is not a Quellfordstrand mesh.");
    }
    std::vector<std::string> header;
    // The whole header is collected first, because the raw data starts only after the empty line
    // that ends it.
    while (file.ReadLine(line, maximumLineLength) && !line.empty()) {
        if (line.size() > maximumLineLength || header.size() == maximumHeaderLines) {
            KOR_THROW(path + " is not a Quellfordstrand mesh.");
        }
        header.push_back(line);
    }
    for (const std::string& headerLine : header) {
        // ReadData consumes nothing unless the token matches, so the chain stops at the one array
        // the line announces. Taking the lines in file order keeps the read position in step with
        // the data.
        if (ReadData(file, positions, positionsToken, headerLine) ||
            ReadData(file, normals, normalsToken, headerLine) || ReadData(file, colors, colorsToken, headerLine) ||
            ReadData(file, uvs, uvsToken, headerLine) || ReadData(file, triangles, trianglesToken, headerLine) ||
            ReadData(file, quads, quadsToken, headerLine) ||
            ReadData(file, faceNormals, faceNormalsToken, headerLine) ||
            ReadData(file, faceUVs, faceUVsToken, headerLine)) {
            continue;
        }
        // A texture line has no bytes in the data section. Lines that match no token are skipped.
        if (StartsWith(headerLine, textureToken)) {
            texture = TrimWhitespace(headerLine.substr(textureToken.size()), whitespace);
            texture = Asset::AbsoluteTexturePath(texture, path);
        }
    }
    // Checked after the loop, since the header may list faces before positions and the vertex
    // count is final only now.
    Asset::CheckFaceIndices(triangles, positions.size(), path);
    Asset::CheckFaceIndices(quads, positions.size(), path);
}

} // namespace Kor::Geometry
