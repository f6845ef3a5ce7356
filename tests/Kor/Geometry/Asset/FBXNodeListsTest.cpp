/*
 * Builds small binary FBX files in memory and checks how CloseFBXNodeLists completes or refuses
 * them. Body joins the header, the node records and a final null record; Footer comes after it
 * because its padding depends on the body's length. The same builder makes the input and the
 * expected result, which differ only in the `closed` flag. The second test damages such files at
 * known offsets and compares the messages.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Kor/Geometry/Asset/FBXNodeLists.h"
#include "Support/ThrownMessage.h"

namespace {

using Kor::Geometry::Asset::CloseFBXNodeLists;
using Kor::Testing::ThrownMessage;

struct Node {
    std::string name;
    std::string properties; // already encoded; one property when not empty
    std::vector<Node> children;
    // Writes a null record even though there are no children, a form that must survive unchanged.
    bool closedWhenEmpty = false;
};

// Takes the low bytes as they lie in memory, so the file's little-endian form comes out on a
// little-endian machine only.
std::string Field(std::uint64_t value, std::uint32_t version) {
    return std::string(reinterpret_cast<const char*>(&value), version >= 7500 ? 8 : 4);
}

// The length 23 is given because the text holds zero bytes, where a plain C string would end. With
// the 4 version bytes the header takes 27, so the first record starts at offset 27.
std::string Header(std::uint32_t version) {
    return std::string("Kaydara FBX Binary  \0\x1a\0", 23) + std::string(reinterpret_cast<const char*>(&version), 4);
}

// Three zero fields and a zero name length: 3 * 8 + 1 = 25 bytes, or 3 * 4 + 1 = 13.
std::string NullRecord(std::uint32_t version) {
    return std::string(version >= 7500 ? 25 : 13, '\0');
}

// Appends the records of `nodes` at the end of `file`, closing child lists with a null record
// when `closed` is set, as readers expect.
void AppendList(std::string& file, const std::vector<Node>& nodes, std::uint32_t version, bool closed) {
    for (const Node& node : nodes) {
        const std::size_t start = file.size();
        // The first field is the record's end offset, unknown until the children are written, so a
        // zero holds its place.
        file += Field(0, version) + Field(node.properties.empty() ? 0 : 1, version) +
                Field(node.properties.size(), version) + static_cast<char>(node.name.size()) + node.name +
                node.properties;
        AppendList(file, node.children, version, closed);
        if ((closed && !node.children.empty()) || node.closedWhenEmpty) {
            file += NullRecord(version);
        }
        // The offset counts from the start of the file, so `file` must already hold the header.
        // The replacement has the placeholder's width, so no later byte moves.
        file.replace(start, Field(0, version).size(), Field(file.size(), version));
    }
}

std::string Body(const std::vector<Node>& nodes, std::uint32_t version, bool closed) {
    std::string file = Header(version);
    AppendList(file, nodes, version, closed);
    // The top-level list gets its null record even when the child lists are left open.
    return file + NullRecord(version);
}

// A writer's footer: id, zeros up to a 16-byte boundary, version, 120 zeros, closing magic.
std::string Footer(std::size_t offset, std::uint32_t version) {
    std::string footer = std::string(16, '\x7f') + std::string(4, '\0');
    // The outer remainder turns a padding of 16 into none. With offset 100, 120 bytes lead to 8
    // zeros; with offset 108, 128 bytes need none.
    footer += std::string((16 - (offset + footer.size()) % 16) % 16, '\0');
    return footer + std::string(reinterpret_cast<const char*>(&version), 4) + std::string(120, '\0') +
           std::string(16, '\x5a');
}

// Must stay defined before `scene`, whose initializer copies it.
const std::string integer = "I" + std::string("\x2a\0\0\0", 4);

Node Leaf(const std::string& name, const std::string& properties) {
    return {name, properties, {}, false};
}
Node Parent(const std::string& name, const std::string& properties, std::vector<Node> children) {
    return {name, properties, std::move(children), false};
}

// Covers nested lists, an empty list that has a null record (References) and a childless node
// without one (Connections), which must not gain one. Four lists have children, so closing them
// adds 100 bytes with wide records and 52 with narrow ones. Neither is a multiple of 16, so the
// footer's padding has to change too.
const std::vector<Node> scene{
    Parent("FBXHeaderExtension", "",
           {Leaf("FBXVersion", integer), Parent("CreationTimeStamp", "", {Leaf("Year", integer)})}),
    {"References", "", {}, true},
    Parent("Objects", "", {Parent("Geometry", integer, {Leaf("Vertices", "d" + std::string(12, '\1'))})}),
    Leaf("Connections", ""),
};

// Child lists left open get their null record, end offsets follow, and the footer keeps its
// alignment; files already closed come out unchanged, in both record widths.
TEST(FBXNodeLists, ClosesEveryChildListOnce) {
    struct Case {
        const char* name;
        std::uint32_t version;
        bool inputClosed;
    };
    const Case cases[] = {
        {"open lists, 64-bit records", 7500, false},
        {"open lists, 32-bit records", 7400, false},
        {"closed lists, 64-bit records", 7500, true},
        {"closed lists, 32-bit records", 7400, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string input = Body(scene, c.version, c.inputClosed);
        input += Footer(input.size(), c.version);
        const std::string expectedBody = Body(scene, c.version, true);
        const std::string output = CloseFBXNodeLists(input);
        EXPECT_EQ(output.substr(0, expectedBody.size()), expectedBody);
        EXPECT_EQ(output.substr(expectedBody.size(), 16), std::string(16, '\x7f')); // the footer's id
        EXPECT_EQ(output.size() % 16, input.size() % 16);
        // The last 140 bytes are the version (4), the zeros (120) and the closing magic (16),
        // which follow the padding and so must not change.
        EXPECT_EQ(output.substr(output.size() - 140), input.substr(input.size() - 140));
        if (c.inputClosed) {
            EXPECT_EQ(output, input);
        }
        // A second pass finds nothing left to close.
        EXPECT_EQ(CloseFBXNodeLists(output), output);
    }
}

TEST(FBXNodeLists, RefusesFilesWhoseRecordsDoNotNest) {
    const std::string outside = "The exported FBX file has a node record that ends outside its bounds.";
    const std::string closed = Body(scene, 7500, true);
    std::string pastTheEnd = closed;
    // Offset 27 holds the first record's end offset, here set one byte past the file.
    pastTheEnd.replace(27, 8, Field(closed.size() + 1, 7500));
    std::string childOverruns = Body({Parent("Parent", "", {Leaf("Child", integer)})}, 7500, false);
    // The child starts at 27 + 25 + 6 = 58, after the parent's fixed fields and its six-letter
    // name. An end 10 bytes later falls inside the child's own 25-byte header.
    childOverruns.replace(27, 8, Field(27 + 25 + 6 + 10, 7500));
    // Cutting at 40 leaves 13 bytes of the first record's 25-byte header. Cutting the last 25
    // bytes removes exactly the final null record, as these files have no footer.
    const std::pair<const char*, std::pair<std::string, std::string>> cases[] = {
        {"not FBX", {"glTF" + std::string(40, '\0'), "The exported file is not a binary FBX file."}},
        {"record past the end of the file", {pastTheEnd, outside}},
        {"child past the end of its parent", {childOverruns, outside}},
        {"cut inside a record header", {closed.substr(0, 40), outside}},
        {"no null record after the top-level nodes",
         {closed.substr(0, closed.size() - 25), "The exported FBX file has no null record after its top-level nodes."}},
    };
    for (const auto& [name, bytesAndMessage] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(ThrownMessage([&] { CloseFBXNodeLists(bytesAndMessage.first); }), bytesAndMessage.second);
    }
}

} // namespace
