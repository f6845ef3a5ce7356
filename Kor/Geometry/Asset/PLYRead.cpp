/*
 * Reads binary little-endian PLY files into point, triangle or mixed triangle and quad arrays. A
 * PlyDescriptor first consumes the header and works out record sizes, field offsets and counts;
 * the split between triangles and quads comes from the number of bytes left in the file.
 * ReadVertices then takes the vertex block in chunks and ReadFaces the face records one at a time,
 * so these steps must run in this order on one FileReader. The ReadPLY overloads differ in how the
 * file is opened and which arrays they fill.
 */
#include <cstring>
#include <initializer_list>
#include <limits>
#include <utility>

#include <fcntl.h>

#include <fcntl.h>

#include "Kor/Core/Exception.h"
#include "Kor/Core/FileSteps.h"
#include "Kor/Core/FolderHandle.h"
#include "Kor/Core/UniqueDescriptor.h"
#include "Kor/Geometry/AnyMesh.h"
#include "Kor/Geometry/Asset/FileReader.h"
#include "Kor/Geometry/Asset/PLY.h"

namespace Kor::Geometry::Asset {
namespace {

const std::string comment_textureFile = "comment TextureFile ";
const std::string format_ = "format ";
const std::string binary_little_endian = "binary_little_endian 1.0";
const std::string element_ = "element ";
const std::string element_vertex = "element vertex ";
const std::string element_face = "element face ";
const std::string property_ = "property ";

// A property pattern: each list in turn must offer an alternative found at the current
// position; the first that fits is taken, without backtracking. What follows is ignored.
using Pattern = std::initializer_list<std::initializer_list<const char*>>;

// The type alternatives end in a blank, so the name is compared right behind it: "uchar red" fits
// in two steps of 6 and 3 characters.
const Pattern uint8_red = {{"uchar ", "uint8 "}, {"red"}};
const Pattern uint8_green = {{"uchar ", "uint8 "}, {"green"}};
const Pattern uint8_blue = {{"uchar ", "uint8 "}, {"blue"}};
const Pattern float_s = {{"float "}, {"s", "texture_u"}};
// Only prefixes are compared, so "float texture_v" already fits through "t". "float texture_u"
// would fit here as well, so VertexProperty has to try S before T.
const Pattern float_t = {{"float "}, {"t", "texture_v"}};
// Both index types are 4 bytes wide, so signed and unsigned lists share one record layout.
const Pattern list_vertex_indices = {
    {"list "}, {"uchar ", "uint8 "}, {"int ", "uint "}, {"vertex_index", "vertex_indices"}};
const Pattern list_texcoord = {{"list "}, {"uchar ", "uint8 "}, {"float "}, {"texcoord"}};

bool Matches(const std::string& text, const Pattern& pattern) {
    // Compare clips at the end of the text, so a text that is too short simply fails to match. The
    // position grows only after a match and thus never passes the end of the text, where compare
    // would throw.
    std::size_t position = 0;
    for (const auto& alternatives : pattern) {
        bool found = false;
        for (const char* alternative : alternatives) {
            const std::size_t length = std::strlen(alternative);
            if (text.compare(position, length, alternative) == 0) {
                position += length;
                found = true;
                break;
            }
        }
        if (!found) {
            return false;
        }
    }
    return true;
}

bool StartsWith(const std::string& text, const std::string& prefix) {
    return text.compare(0, prefix.size(), prefix) == 0;
}

// Long enough for any texture comment our writer produces.
constexpr std::size_t maximumLineLength = 65536;
// Counts the lines after "ply", end_header included.
constexpr int maximumHeaderLines = 100;

// The order within each group matters: the decoders receive a pointer to the offset of X, NX or S
// and read on from there, and colors are found at Red + channel. X to NZ must also stay first, as
// they index vertexDoubles.
enum Vertex { X, Y, Z, NX, NY, NZ, Red, Green, Blue, S, T, VertexPropertyCount };
enum FaceProperty { Indices, FaceNX, FaceNY, FaceNZ, TexCoords, FacePropertyCount };

// The record layout declared by the header, plus the counts Finish derives. In both masks bit 1
// stands for positions or indices, 2 for normals, 4 for colors and 8 for texture coordinates. An
// offset of -1 means the property was not declared.
struct PlyDescriptor {
    explicit PlyDescriptor(FileReader& file);

    std::int64_t vertexCount = 0;
    // Grows with each declared property, so while the header is parsed it is also the offset of
    // the next one.
    std::int64_t vertexSize = 0;
    int vertexMask = 0;
    std::int64_t faceCount = 0;
    std::int64_t triangleCount = 0;
    // The header gives only the total number of faces; this and triangleCount are worked out in
    // Finish.
    std::int64_t quadCount = 0;
    std::int64_t triangleSize = 0;
    std::int64_t quadSize = 0;
    int faceMask = 0;
    int vertexOffsets[VertexPropertyCount];
    bool vertexDoubles[NZ + 1] = {}; // x to nz stored as double rather than float
    // Triangles and quads need offsets of their own, because a field behind a list starts later in
    // a quad: normals after the indices are at 13 in a triangle and at 17 in a quad.
    int triangleOffsets[FacePropertyCount];
    int quadOffsets[FacePropertyCount];
    std::string texture;

private:
    void VertexProperty(const std::string& rest);
    void FaceProperty(const std::string& rest);
    void Finish(FileReader& file);
};

PlyDescriptor::PlyDescriptor(FileReader& file) {
    std::fill(std::begin(vertexOffsets), std::end(vertexOffsets), -1);
    std::fill(std::begin(triangleOffsets), std::end(triangleOffsets), -1);
    std::fill(std::begin(quadOffsets), std::end(quadOffsets), -1);
    std::string line;
    if (!file.ReadLine(line, 3) || line != "ply") {
        KOR_THROW(file.Path() + " is not a PLY file.");
    }
    enum class Element { None, Vertex, Face, Other } element = Element::None;
    bool headerComplete = false;
    for (int count = 0; count < maximumHeaderLines && !headerComplete; ++count) {
        // A failed read or an overlong line leaves headerComplete false, so the assertion after
        // the loop fails.
        if (!file.ReadLine(line, maximumLineLength) || line.size() > maximumLineLength) {
            break;
        }
        if (line == "end_header") {
            headerComplete = true;
        } else if (StartsWith(line, comment_textureFile)) {
            // If several such lines occur, the last one counts. Other comment lines match no
            // branch and are passed over.
            texture = line.substr(comment_textureFile.size());
        } else if (StartsWith(line, format_)) {
            const std::string rest = line.substr(format_.size());
            if (rest != binary_little_endian) {
                KOR_THROW("Unsupported format '" + rest + "'.");
            }
        } else if (StartsWith(line, element_vertex)) {
            // The int conversion throws on larger numbers, which keeps the count below 2^31 as the
            // size products in Finish require.
            vertexCount = std::stoi(line.substr(element_vertex.size()));
            KOR_ASSERT(vertexCount >= 0);
            element = Element::Vertex;
        } else if (StartsWith(line, element_face)) {
            faceCount = std::stoi(line.substr(element_face.size()));
            KOR_ASSERT(faceCount >= 0);
            element = Element::Face;
        } else if (StartsWith(line, element_)) {
            // Another element's records would be taken for vertices or faces: refuse them,
            // unless the element is empty.
            const std::string rest = line.substr(element_.size());
            // For "edge 0" the blank is at 4 and the number parsed is " 0", so the element is
            // empty and accepted. An element without a blank has no count and is refused.
            const auto blank = rest.find(' ');
            const bool empty = blank != std::string::npos && std::stoll(rest.substr(blank)) == 0;
            if (!empty) {
                KOR_THROW("Unsupported element '" + rest + "'.");
            }
            // Properties that follow belong to the empty element; they take no bytes and are
            // ignored.
            element = Element::Other;
        } else if (StartsWith(line, property_)) {
            const std::string rest = line.substr(property_.size());
            if (element == Element::Vertex) {
                VertexProperty(rest);
            } else if (element == Element::Face) {
                FaceProperty(rest);
            }
        }
    }
    KOR_ASSERT(headerComplete);
    // This has to wait until end_header has been read, since the bytes remaining are taken as
    // vertex and face data alone.
    Finish(file);
}

// Gives the property the next free offset in the vertex record. Float x, y, z followed by uchar
// red get the offsets 0, 4, 8 and 12 and leave vertexSize at 13. Properties may come in any order,
// but positions and normals must match the text exactly, while colors and texture coordinates
// match by prefix.
void PlyDescriptor::VertexProperty(const std::string& rest) {
    static const char* const floats[] = {"float x", "float y", "float z", "float nx", "float ny", "float nz"};
    // Open3D and other tools write positions and normals in double precision.
    static const char* const doubles[] = {"double x", "double y", "double z", "double nx", "double ny", "double nz"};
    for (int property = X; property <= NZ; ++property) {
        // A slot that is taken is passed over, so a second "float x" fits nothing and ends in the
        // exception below.
        if (vertexOffsets[property] != -1) {
            continue;
        }
        const bool isDouble = rest == doubles[property];
        if (isDouble || rest == floats[property]) {
            vertexOffsets[property] = static_cast<int>(vertexSize);
            vertexDoubles[property] = isDouble;
            vertexSize += isDouble ? 8 : 4;
            return;
        }
    }
    const std::pair<Vertex, const Pattern*> patterns[] = {
        {Red, &uint8_red}, {Green, &uint8_green}, {Blue, &uint8_blue}, {S, &float_s}, {T, &float_t}};
    for (const auto& [property, pattern] : patterns) {
        if (vertexOffsets[property] == -1 && Matches(rest, *pattern)) {
            vertexOffsets[property] = static_cast<int>(vertexSize);
            // Texture coordinates are 4-byte floats, color channels single bytes.
            vertexSize += property == S || property == T ? 4 : 1;
            return;
        }
    }
    // An unknown property cannot be skipped, because without its size the offsets of all later
    // properties would be wrong.
    KOR_THROW("Unhandled vertex property '" + rest + "'.");
}

void PlyDescriptor::FaceProperty(const std::string& rest) {
    // Records the property at the current end of both layouts, then enlarges each by the bytes it
    // takes there.
    auto place = [this, &rest](int property, int triangleBytes, int quadBytes) {
        // A repeated property would make the records larger than any face this reader knows.
        if (triangleOffsets[property] >= 0) {
            KOR_THROW("Unhandled face property '" + rest + "'.");
        }
        triangleOffsets[property] = static_cast<int>(triangleSize);
        quadOffsets[property] = static_cast<int>(quadSize);
        triangleSize += triangleBytes;
        quadSize += quadBytes;
    };
    if (Matches(rest, list_vertex_indices)) {
        // One count byte and 4 bytes for each corner: 1 + 3 * 4 = 13 for a triangle, 1 + 4 * 4 =
        // 17 for a quad.
        place(Indices, 13, 17);
    } else if (rest == "float nx") {
        place(FaceNX, 4, 4);
    } else if (rest == "float ny") {
        place(FaceNY, 4, 4);
    } else if (rest == "float nz") {
        place(FaceNZ, 4, 4);
    } else if (Matches(rest, list_texcoord)) {
        // One count byte and two floats for each corner: 1 + 6 * 4 = 25 for a triangle, 1 + 8 * 4
        // = 33 for a quad.
        place(TexCoords, 25, 33);
    } else {
        KOR_THROW("Unhandled face property '" + rest + "'.");
    }
}

// Turns the declared properties into masks, checks the counts against the size of the file and
// splits the faces into triangles and quads. It runs before any array is sized, so a header that
// promises more data than the file holds is refused before memory is taken for it.
void PlyDescriptor::Finish(FileReader& file) {
    auto has = [](const int* offsets, std::initializer_list<int> properties) {
        for (const int property : properties) {
            if (offsets[property] < 0) {
                return false;
            }
        }
        return true;
    };
    // A group counts only when complete. With red and green but no blue, bit 4 stays clear and the
    // two bytes, still part of vertexSize, are stepped over.
    vertexMask = (has(vertexOffsets, {X, Y, Z}) ? 1 : 0) | (has(vertexOffsets, {NX, NY, NZ}) ? 2 : 0) |
                 (has(vertexOffsets, {Red, Green, Blue}) ? 4 : 0) | (has(vertexOffsets, {S, T}) ? 8 : 0);
    // Counts are below 2^31 and record sizes small, so these products cannot overflow.
    const std::int64_t remaining = static_cast<std::int64_t>(file.Remaining());
    // Positions are required only if there are vertices. This also makes a record at least 12
    // bytes long whenever vertexCount is positive.
    if (vertexCount > 0 && (vertexMask & 1) == 0) {
        KOR_THROW("Unhandled vertex case [" + std::to_string(vertexMask) + "].");
    }
    if (vertexSize * vertexCount > remaining) {
        KOR_THROW("The file is too small to contain all the vertex data.");
    }
    // Without faces the face mask and both face counts stay 0, and bytes behind the vertices are
    // not looked at.
    if (faceCount == 0) {
        return;
    }
    faceMask = (triangleOffsets[Indices] >= 0 ? 1 : 0) | (has(triangleOffsets, {FaceNX, FaceNY, FaceNZ}) ? 2 : 0) |
               (triangleOffsets[TexCoords] >= 0 ? 8 : 0);
    // These are the four combinations that include the indices; normals and texture coordinates
    // are optional.
    if (faceMask != 1 && faceMask != 3 && faceMask != 9 && faceMask != 11) {
        KOR_THROW("Unhandled face case [" + std::to_string(faceMask) + "].");
    }
    const std::int64_t faceBytes = remaining - vertexSize * vertexCount;
    if (faceBytes < triangleSize * faceCount) {
        KOR_THROW("The file is too small to contain all the face data.");
    }
    // If all faces were triangles they would fill triangleSize * faceCount bytes; each quad adds
    // the difference in size. For 10 faces with indices only and 150 bytes, 150 - 130 = 20 extra
    // bytes make 20 / 4 = 5 quads and 5 triangles. The divisor is at least 4 because the indices
    // are present here. ReadFaces checks the result against the real corner counts.
    quadCount = (faceBytes - triangleSize * faceCount) / (quadSize - triangleSize);
    triangleCount = faceCount - quadCount;
    // More extra bytes than faceCount quads could use would give a negative number of triangles.
    if (triangleCount < 0) {
        KOR_THROW("The face data does not match the size of the file.");
    }
}

// Copies the bytes because fields in a record need not be aligned, for instance those behind a
// one-byte list count. They are taken in the machine's own order, which therefore has to be
// little-endian like the file.
float FloatAt(const char* record, int offset) {
    float value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

double RealAt(const char* record, int offset, bool isDouble) {
    if (!isDouble) {
        return FloatAt(record, offset);
    }
    double value;
    std::memcpy(&value, record + offset, sizeof value);
    return value;
}

// Copies one group of values (x, y, z or u, v ...) out of count records into output.
template <typename Real, typename Stored>
void DecodeGroup(Real* output, const char* records, std::size_t recordSize, std::int64_t count, const int* offsets,
                 int width) {
    // Offsets count from the start of a record and must not be -1, so callers pass only groups
    // whose mask bit is set. The records are stepped by their full size, which skips the fields of
    // other groups.
    for (std::int64_t vertex = 0; vertex < count; ++vertex, records += recordSize, output += width) {
        for (int i = 0; i < width; ++i) {
            Stored value;
            std::memcpy(&value, records + offsets[i], sizeof value);
            output[i] = static_cast<Real>(value);
        }
    }
}

// Decodes three values per record, with isDouble[i] describing the field at offsets[i]. The
// precision is settled once for the whole block instead of for each value. Doubles are narrowed
// when Real is float.
template <typename Real>
void DecodeReals(Real* output, const char* records, std::size_t recordSize, std::int64_t count, const int* offsets,
                 const bool* isDouble) {
    // Files declare a whole group in one precision; mixed groups take the slow road.
    if (!isDouble[0] && !isDouble[1] && !isDouble[2]) {
        DecodeGroup<Real, float>(output, records, recordSize, count, offsets, 3);
    } else if (isDouble[0] && isDouble[1] && isDouble[2]) {
        DecodeGroup<Real, double>(output, records, recordSize, count, offsets, 3);
    } else {
        for (std::int64_t vertex = 0; vertex < count; ++vertex, records += recordSize) {
            for (int axis = 0; axis < 3; ++axis) {
                output[3 * vertex + axis] = static_cast<Real>(RealAt(records, offsets[axis], isDouble[axis]));
            }
        }
    }
}

// Decodes every vertex record into the arrays given (null when not wanted); the arrays are
// sized by the caller.
template <typename Real>
void ReadVertices(Real* positions, Real* normals, Real* colors, float* uvs, FileReader& file,
                  const PlyDescriptor& ply) {
    // Without vertices the record size may be 0, and the division for the chunk below would fail.
    if (ply.vertexCount < 1) {
        return;
    }
    const int* offset = ply.vertexOffsets;
    const std::size_t size = static_cast<std::size_t>(ply.vertexSize);
    // Only whole records are taken at once. A property is accepted once, so a record has at most
    // 59 bytes: six doubles, three color bytes and two floats. The buffer must hold at least one
    // record, or chunk would be 0 and the loop would not advance.
    const std::int64_t chunk = static_cast<std::int64_t>(FileReader::BufferSize / size);
    for (std::int64_t first = 0; first < ply.vertexCount; first += chunk) {
        const std::int64_t count = std::min(chunk, ply.vertexCount - first);
        // The records are taken even if no array is wanted, so that the face data comes next.
        const char* records = file.Take(static_cast<std::size_t>(count) * size, "Cannot read the vertex data.");
        if (positions) {
            DecodeReals(positions + 3 * first, records, size, count, offset + X, ply.vertexDoubles + X);
        }
        if (normals) {
            DecodeReals(normals + 3 * first, records, size, count, offset + NX, ply.vertexDoubles + NX);
        }
        if (colors) {
            const char* record = records;
            for (std::int64_t vertex = first; vertex < first + count; ++vertex, record += size) {
                for (int channel = 0; channel < 3; ++channel) {
                    // Plain char may be signed, in which case a stored 200 would read as -56. As
                    // unsigned it gives 200 / 255, about 0.784. The division is done in float, so
                    // a double output carries float precision too.
                    const auto byte = static_cast<unsigned char>(record[offset[Red + channel]]);
                    colors[3 * vertex + channel] = static_cast<Real>(static_cast<float>(byte) / 255.0f);
                }
            }
        }
        if (uvs) {
            DecodeGroup<float, float>(uvs + 2 * first, records, size, count, offset + S, 2);
        }
    }
}

// Where one face record's fields go; null for a field that is not wanted.
struct FaceOutput {
    // Needs room for 3 or 4 values by face kind and, unlike the other two, is written without a
    // null check.
    std::uint32_t* indices;
    float* normal;
    float* uvs;
};

// Reads every face record. triangleAt and quadAt give the outputs for the next triangle and
// quad; faces beyond the counts derived from the file size are refused, as are indices past
// the vertices.
template <typename TriangleAt, typename QuadAt>
void ReadFaces(FileReader& file, const PlyDescriptor& ply, TriangleAt triangleAt, QuadAt quadAt) {
    const std::string failure = "Cannot read the face data.";
    // The bytes up to and including the corner count: 1 when the indices come first, 13 when three
    // normal floats precede them.
    const int prefix = ply.triangleOffsets[Indices] + 1;
    std::int64_t triangles = 0;
    std::int64_t quads = 0;
    for (std::int64_t face = 0; face < ply.faceCount; ++face) {
        // The corner count decides how long the record is, so it is peeked at before the whole
        // record is requested.
        const int corners =
            static_cast<unsigned char>(file.Peek(static_cast<std::size_t>(prefix), failure)[prefix - 1]);
        if (corners != 3 && corners != 4) {
            KOR_THROW("Unsupported number of face vertices [" + std::to_string(corners) + "]. Must be 3 or 4.");
        }
        const bool triangle = corners == 3;
        // Tested before an output is requested, because the callers size their arrays to exactly
        // these counts.
        if (triangle ? triangles == ply.triangleCount : quads == ply.quadCount) {
            KOR_THROW("The face data does not match the size of the file.");
        }
        const std::size_t size = static_cast<std::size_t>(triangle ? ply.triangleSize : ply.quadSize);
        // The record is still read after Skip, so Skip must leave the buffered bytes in place.
        const char* record = file.Peek(size, failure);
        file.Skip(size);
        const int* offset = triangle ? ply.triangleOffsets : ply.quadOffsets;
        // Each kind is numbered separately in file order. Faces with 3, 4 and 3 corners become
        // triangle 0, quad 0 and triangle 1.
        const FaceOutput output = triangle ? triangleAt(triangles++) : quadAt(quads++);
        std::uint32_t indices[4];
        // The added 1 steps over the count byte of the list.
        std::memcpy(indices, record + offset[Indices] + 1, sizeof(std::uint32_t) * corners);
        for (int corner = 0; corner < corners; ++corner) {
            // An index of -1 in a signed list reads as 4294967295 here and is refused, since
            // vertexCount is below 2^31. Accepted indices therefore also fit a signed int.
            if (static_cast<std::int64_t>(indices[corner]) >= ply.vertexCount) {
                KOR_THROW("The face vertex index " + std::to_string(indices[corner]) + " is beyond the " +
                          std::to_string(ply.vertexCount) + " vertices.");
            }
            output.indices[corner] = indices[corner];
        }
        if (output.normal) {
            for (int axis = 0; axis < 3; ++axis) {
                output.normal[axis] = FloatAt(record, offset[FaceNX + axis]);
            }
        }
        if (output.uvs) {
            // Two floats for each corner behind the count byte, 24 bytes for a triangle and 32 for
            // a quad.
            std::memcpy(output.uvs, record + offset[TexCoords] + 1, sizeof(float) * 2 * corners);
        }
    }
}

// Sizes an output array that the file fills, and gives its first scalar.
template <typename Scalar, typename Vector>
Scalar* Sized(Vector& values, std::int64_t count, bool wanted) {
    // The null makes ReadVertices leave the group out; the array itself stays as the caller left
    // it.
    if (!wanted) {
        return nullptr;
    }
    values.resize(static_cast<std::size_t>(count));
    // Relies on the elements being packed scalars without padding, such as three doubles in a
    // Vector3d.
    return reinterpret_cast<Scalar*>(values.data());
}

// Sizes the three double arrays by the mask, then decodes into them. The uvs are sized by the
// caller, or null if not wanted.
void ReadPoints(FileReader& file, const PlyDescriptor& ply, std::vector<Eigen::Vector3d>& positions,
                std::vector<Eigen::Vector3d>& normals, std::vector<Eigen::Vector3d>& colors, float* uvs) {
    ReadVertices<double>(Sized<double>(positions, ply.vertexCount, ply.vertexMask & 1),
                         Sized<double>(normals, ply.vertexCount, ply.vertexMask & 2),
                         Sized<double>(colors, ply.vertexCount, ply.vertexMask & 4), uvs, file, ply);
}

// Reads only the vertices. Triangle records may follow and are left unread, but a file whose size
// implies quads is refused.
void ReadVertexFile(FileReader& file, std::vector<Eigen::Vector3d>& positions, std::vector<Eigen::Vector3d>& normals,
                    std::vector<Eigen::Vector3d>& colors) {
    const PlyDescriptor ply(file);
    if (ply.quadCount > 0) {
        KOR_THROW("Quad faces are not supported.");
    }
    ReadPoints(file, ply, positions, normals, colors, nullptr);
}

// The file of that name in the folder, opened there without following a link. A named pipe,
// socket or device there is not opened, and one swapped in meanwhile is not waited for: the
// reader refuses what it opened.
FileReader OpenedIn(const FileSystem::FolderHandle& folder, const std::string& name) {
    FileSystem::RefuseSpecialToReadFrom(folder, name);
    UniqueDescriptor descriptor;
    // O_NONBLOCK keeps the open from waiting on a named pipe without a writer, and O_NOCTTY keeps
    // a terminal from becoming the controlling one.
    const int error = folder.OpenFile(name, O_RDONLY | O_NONBLOCK | O_NOCTTY, descriptor);
    return FileReader(folder.PathOf(name), descriptor.Release(), error);
}

} // namespace

void ReadPLY(const std::string& path, std::vector<Eigen::Vector3d>& positions, std::vector<Eigen::Vector3d>& normals,
             std::vector<Eigen::Vector3d>& colors) {
    // Cleared before the file is opened, so the arrays are empty if opening throws. The mesh
    // overloads open first and clear afterwards.
    positions.clear();
    normals.clear();
    colors.clear();
    FileReader file(path);
    ReadVertexFile(file, positions, normals, colors);
}

void ReadPLY(const FileSystem::FolderHandle& folder, const std::string& name, std::vector<Eigen::Vector3d>& positions,
             std::vector<Eigen::Vector3d>& normals, std::vector<Eigen::Vector3d>& colors) {
    positions.clear();
    normals.clear();
    colors.clear();
    FileReader file = OpenedIn(folder, name);
    ReadVertexFile(file, positions, normals, colors);
}

namespace {

// Fills the double-precision mesh arrays from a file of triangles. The outputs are cleared first,
// and an exception later on leaves them filled as far as reading had come.
void ReadTriangleMesh(FileReader& file, std::vector<Eigen::Vector3d>& positions, std::vector<Eigen::Vector3d>& normals,
                      std::vector<Eigen::Vector3d>& colors, std::vector<cv::Vec2f>& uvs,
                      std::vector<Eigen::Vector3i>& triangles, std::vector<Eigen::Vector2d>& triangleUVs,
                      std::string& texture) {
    positions.clear();
    normals.clear();
    colors.clear();
    uvs.clear();
    triangles.clear();
    triangleUVs.clear();
    texture.clear();
    const PlyDescriptor ply(file);
    if (ply.quadCount > 0) {
        KOR_THROW("Quad faces are not supported.");
    }
    float* uvData = nullptr;
    if (ply.vertexMask & 8) {
        uvs.resize(static_cast<std::size_t>(ply.vertexCount));
        // Element 0 may not be taken from an empty vector, which a header can cause by declaring s
        // and t for no vertices.
        uvData = ply.vertexCount > 0 ? uvs[0].val : nullptr;
    }
    ReadPoints(file, ply, positions, normals, colors, uvData);
    if (ply.faceMask & 2) {
        KOR_THROW("Face normals are not supported.");
    }
    triangles.resize(static_cast<std::size_t>(ply.triangleCount));
    // The file stores floats but the result is in double, so the corner values are gathered here
    // first, six for each triangle.
    std::vector<float> cornerUVs((ply.faceMask & 8) ? static_cast<std::size_t>(6 * ply.triangleCount) : 0);
    // With quadCount at 0, ReadFaces refuses a four-cornered face before the quad callback would
    // be called.
    ReadFaces(
        file, ply,
        [&](std::int64_t t) {
            // The indices are written as unsigned into the signed Vector3i, which is sound because
            // they are below vertexCount and so below 2^31.
            return FaceOutput{reinterpret_cast<std::uint32_t*>(triangles[t].data()), nullptr,
                              cornerUVs.empty() ? nullptr : cornerUVs.data() + 6 * t};
        },
        [](std::int64_t) -> FaceOutput { KOR_THROW("Quad faces are not supported."); });
    // One entry for each triangle corner: 2 triangles give 12 floats and 6 entries.
    triangleUVs.resize(cornerUVs.size() / 2);
    for (std::size_t corner = 0; corner < triangleUVs.size(); ++corner) {
        triangleUVs[corner] = Eigen::Vector2d(cornerUVs[2 * corner], cornerUVs[2 * corner + 1]);
    }
    texture = AbsoluteTexturePath(ply.texture, file.Path());
}

} // namespace

void ReadPLY(const std::string& path, std::vector<Eigen::Vector3d>& positions, std::vector<Eigen::Vector3d>& normals,
             std::vector<Eigen::Vector3d>& colors, std::vector<cv::Vec2f>& uvs, std::vector<Eigen::Vector3i>& triangles,
             std::vector<Eigen::Vector2d>& triangleUVs, std::string& texture) {
    FileReader file(path);
    ReadTriangleMesh(file, positions, normals, colors, uvs, triangles, triangleUVs, texture);
}

void ReadPLY(const FileSystem::FolderHandle& folder, const std::string& name, std::vector<Eigen::Vector3d>& positions,
             std::vector<Eigen::Vector3d>& normals, std::vector<Eigen::Vector3d>& colors, std::vector<cv::Vec2f>& uvs,
             std::vector<Eigen::Vector3i>& triangles, std::vector<Eigen::Vector2d>& triangleUVs, std::string& texture) {
    FileReader file = OpenedIn(folder, name);
    ReadTriangleMesh(file, positions, normals, colors, uvs, triangles, triangleUVs, texture);
}

// Takes ownership of the open descriptor. The path is not used to open anything here, but it names
// the file in messages and serves to resolve the texture.
void ReadPLY(UniqueDescriptor opened, const std::string& path, std::vector<Eigen::Vector3d>& positions,
             std::vector<Eigen::Vector3d>& normals, std::vector<Eigen::Vector3d>& colors, std::vector<cv::Vec2f>& uvs,
             std::vector<Eigen::Vector3i>& triangles, std::vector<Eigen::Vector2d>& triangleUVs, std::string& texture) {
    FileReader file(std::move(opened), path);
    ReadTriangleMesh(file, positions, normals, colors, uvs, triangles, triangleUVs, texture);
}

namespace {

// Reads into float arrays and, unlike the overloads for triangles, accepts quads and face normals.
// Triangles and quads go to separate index arrays but share one array of face normals and one of
// corner coordinates, the triangles' part first.
void ReadAnyMesh(FileReader& file, AnyMesh& mesh, bool absoluteTexture) {
    mesh.Clear();
    const PlyDescriptor ply(file);
    const std::int64_t vertices = ply.vertexCount;
    ReadVertices<float>(Sized<float>(mesh.positions, vertices, ply.vertexMask & 1),
                        Sized<float>(mesh.normals, vertices, ply.vertexMask & 2),
                        Sized<float>(mesh.colors, vertices, ply.vertexMask & 4),
                        Sized<float>(mesh.uvs, vertices, ply.vertexMask & 8), file, ply);
    const std::int64_t triangleCount = ply.triangleCount;
    mesh.triangles.resize(static_cast<std::size_t>(triangleCount));
    mesh.quads.resize(static_cast<std::size_t>(ply.quadCount));
    if (ply.faceMask & 2) {
        mesh.faceNormals.resize(static_cast<std::size_t>(ply.faceCount));
    }
    if (ply.faceMask & 8) {
        // For 2 triangles and 1 quad this is 3 * 2 + 4 * 1 = 10 entries, the quad's starting at 6.
        mesh.faceUVs.resize(static_cast<std::size_t>(3 * triangleCount + 4 * ply.quadCount));
    }
    auto normalAt = [&](std::int64_t face) {
        // An empty array means the file declares no face normals; the null tells ReadFaces to skip
        // them.
        return mesh.faceNormals.empty() ? nullptr : mesh.faceNormals[face].data();
    };
    auto uvAt = [&](std::int64_t corner) { return mesh.faceUVs.empty() ? nullptr : mesh.faceUVs[corner].data(); };
    ReadFaces(
        file, ply,
        [&](std::int64_t t) {
            return FaceOutput{mesh.triangles[t].data(), normalAt(t), uvAt(3 * t)};
        },
        [&](std::int64_t q) {
            // The quads follow behind the triangles in the shared arrays, whatever the order of
            // the faces in the file.
            return FaceOutput{mesh.quads[q].data(), normalAt(triangleCount + q), uvAt(3 * triangleCount + 4 * q)};
        });
    // Without absoluteTexture the name stays exactly as the header gives it.
    mesh.texture = absoluteTexture ? AbsoluteTexturePath(ply.texture, file.Path()) : ply.texture;
}

} // namespace

void ReadPLY(const std::string& path, AnyMesh& mesh, bool absoluteTexture) {
    FileReader file(path);
    ReadAnyMesh(file, mesh, absoluteTexture);
}

void ReadPLY(UniqueDescriptor opened, const std::string& path, AnyMesh& mesh, bool absoluteTexture) {
    FileReader file(std::move(opened), path);
    ReadAnyMesh(file, mesh, absoluteTexture);
}

} // namespace Kor::Geometry::Asset
