/*
 * Rebuilds a binary FBX file in two passes. A recursive read checks the node records and turns
 * them into a tree of offsets into the input string; a recursive write then copies each name and
 * property block unchanged and works out new end offsets. Both passes refer to the input string
 * instead of copying it, so it must outlive them. Null records added on the way push later records
 * back, so the bytes after the top-level list are copied last, with their padding adjusted to the
 * growth.
 */
#include "Kor/Geometry/Asset/FBXNodeLists.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "Kor/Core/Exception.h"

namespace Kor::Geometry::Asset {
namespace {

constexpr char magic[] = "Kaydara FBX Binary  \0\x1a"; // 23 bytes with the closing NUL
// Taken with sizeof because strlen would stop at the zero byte inside the literal and give 20.
constexpr std::size_t magicSize = sizeof(magic);
constexpr std::size_t headerSize = magicSize + 4; // the magic, then the version
constexpr std::uint32_t wideVersion = 7500;       // record fields are 64-bit from here on
// Bounds the recursion of ReadList, so that deep nesting throws before it exhausts the stack.
// WriteList walks the same tree and is bounded with it.
constexpr int depthLimit = 64;

// One node record, pointing into the source file.
struct Node {
    std::uint64_t propertyCount = 0;
    std::uint64_t propertyBytes = 0;
    std::size_t nameAndProperties = 0; // offset of the name's length byte
    bool closed = false;               // a null record ends the child list, even an empty one
    std::vector<Node> children;
};

class Reader {
public:
    explicit Reader(const std::string& file) : m_file(file) {
        // The size test comes first: the comparison and the version read below need these 27
        // bytes.
        if (file.size() < headerSize || std::memcmp(file.data(), magic, magicSize) != 0) {
            KOR_THROW("The exported file is not a binary FBX file.");
        }
        std::uint32_t version = 0;
        std::memcpy(&version, file.data() + magicSize, 4);
        m_fieldSize = version >= wideVersion ? 8 : 4;
    }

    std::size_t FieldSize() const { return m_fieldSize; }
    std::size_t NullRecordSize() const { return 3 * m_fieldSize + 1; }

    // Reads the records from `offset` up to `end`, or to the null record that closes the list,
    // and returns the offset after the list; `closed` tells whether that record was there.
    std::size_t ReadList(std::size_t offset, std::size_t end, std::vector<Node>& nodes, bool& closed, int depth) const {
        if (depth > depthLimit) {
            KOR_THROW("The exported FBX file nests its nodes too deeply.");
        }
        while (offset < end) {
            // A null record is also the smallest record: three fields and a length byte, 13 bytes
            // with 4-byte fields or 25 with 8-byte ones. This one check therefore covers the three
            // Field calls and the name's length byte below.
            if (offset + NullRecordSize() > end) {
                KOR_THROW("The exported FBX file has a node record that ends outside its bounds.");
            }
            const std::uint64_t nodeEnd = Field(offset);
            if (nodeEnd == 0) {
                closed = true;
                return offset + NullRecordSize();
            }
            Node node;
            node.propertyCount = Field(offset + m_fieldSize);
            node.propertyBytes = Field(offset + 2 * m_fieldSize);
            node.nameAndProperties = offset + 3 * m_fieldSize;
            const std::size_t nameSize = static_cast<unsigned char>(m_file[node.nameAndProperties]);
            // The first two tests keep both values within the file's size, so the sum in the third
            // cannot wrap around.
            if (nodeEnd > end || node.propertyBytes > end ||
                node.nameAndProperties + 1 + nameSize + node.propertyBytes > nodeEnd) {
                KOR_THROW("The exported FBX file has a node record that ends outside its bounds.");
            }
            const std::size_t childrenStart = node.nameAndProperties + 1 + nameSize + node.propertyBytes;
            // The children fill the space from the properties to nodeEnd. With 4-byte fields, a
            // record at 27 with a 3-byte name and 5 property bytes has its length byte at 39 and
            // its children at 48. If nodeEnd is 48 too, the loop does not run and `closed` stays
            // false: a leaf.
            const std::size_t after = ReadList(childrenStart, nodeEnd, node.children, node.closed, depth + 1);
            if (after != nodeEnd) {
                KOR_THROW("The exported FBX file has a node list that does not end with its node.");
            }
            nodes.push_back(std::move(node));
            offset = nodeEnd;
        }
        // A nested list may simply run out at its node's end, but at the top level only the null
        // record tells where the footer starts.
        if (depth == 0) {
            KOR_THROW("The exported FBX file has no null record after its top-level nodes.");
        }
        return offset;
    }

private:
    std::uint64_t Field(std::size_t offset) const {
        std::uint64_t value = 0;
        std::memcpy(&value, m_file.data() + offset, m_fieldSize);
        return value;
    }

    const std::string& m_file;
    std::size_t m_fieldSize = 8;
};

// Appends records to m_out, whose length doubles as the position in the new file. The header must
// be in it before WriteList runs, or each end offset would be 27 too small.
class Writer {
public:
    Writer(const std::string& source, std::size_t fieldSize) : m_source(source), m_fieldSize(fieldSize) {}

    void WriteList(const std::vector<Node>& nodes) {
        for (const Node& node : nodes) {
            const std::size_t start = m_out.size();
            // Holds the place of the end offset, known only once the children are written. It is
            // found again by index, since appending may move the string's memory.
            Field(0);
            Field(node.propertyCount);
            Field(node.propertyBytes);
            const std::size_t nameSize = static_cast<unsigned char>(m_source[node.nameAndProperties]);
            m_out.append(m_source, node.nameAndProperties, 1 + nameSize + node.propertyBytes);
            if (!node.children.empty() || node.closed) {
                WriteList(node.children);
                NullRecord();
            }
            const std::uint64_t end = m_out.size();
            std::memcpy(m_out.data() + start, &end, m_fieldSize);
        }
    }

    void NullRecord() { m_out.append(3 * m_fieldSize + 1, '\0'); }
    std::string& Out() { return m_out; }

private:
    void Field(std::uint64_t value) { m_out.append(reinterpret_cast<const char*>(&value), m_fieldSize); }

    const std::string& m_source;
    std::size_t m_fieldSize;
    std::string m_out;
};

} // namespace

std::string CloseFBXNodeLists(const std::string& file) {
    const Reader reader(file);
    std::vector<Node> nodes;
    bool closed = false;
    const std::size_t footer = reader.ReadList(headerSize, file.size(), nodes, closed, 0);
    Writer writer(file, reader.FieldSize());
    std::string& out = writer.Out();
    out.reserve(file.size() + file.size() / 8);
    out.append(file, 0, headerSize);
    writer.WriteList(nodes);
    writer.NullRecord();
    // The writer aligns the footer's tail (version, zeros, closing magic) to 16 bytes from the
    // file's start; zeros after the footer's 16-byte id and 4 zero bytes keep that alignment.
    constexpr std::size_t footerHead = 20;
    // The growth before the footer, modulo 16. Three added 25-byte null records make 75, which
    // leaves 11, so 5 zeros bring the shift to 80.
    const std::size_t shift = (out.size() - footer) % 16;
    if (file.size() - footer > footerHead && shift != 0) {
        out.append(file, footer, footerHead);
        out.append(16 - shift, '\0');
        out.append(file, footer + footerHead, std::string::npos);
    } else {
        out.append(file, footer, std::string::npos);
    }
    return out;
}

} // namespace Kor::Geometry::Asset
