/*
 * Pins down how a path selects a format, what the format table says of each entry, and how texture
 * paths change between their stored and absolute forms. The path checks work on names alone and
 * create no files.
 */
#include <gtest/gtest.h>

#include "Kor/Geometry/Asset/Format.h"
#include "Support/ThrownMessage.h"

namespace {

using namespace Kor::Geometry::Asset;

// Letter case does not matter, and a name that is nothing but an extension, such as ".obj",
// counts.
TEST(AssetFormat, ChoosesTheFormatByTheLastDot) {
    const std::pair<const char*, Format> cases[] = {
        {"MODEL.PLY", Format::PLY}, {"model.Ply", Format::PLY},   {"/a.b/model.ply", Format::PLY},
        {".obj", Format::OBJ},      {"x.dae", Format::DAE},       {"x.FBX", Format::FBX},
        {"x.glb", Format::GLB},     {"scan.stl", Format::STL},    {"points.xyz", Format::XYZ},
    };
    for (const auto& [path, format] : cases) {
        EXPECT_EQ(FormatFromExtension(path), format) << path;
    }
    // Near misses: a trailing blank, a last dot that belongs to a folder, no dot, an unlisted
    // extension, and a known extension that is not the last. The message must repeat the path
    // unchanged.
    for (const char* path : {"model.ply ", "/data/scan.old/model", "model", "model.gltf", "model.ply.bak"}) {
        EXPECT_EQ(Kor::Testing::ThrownMessage([&] { FormatFromExtension(path); }),
                  std::string("Unsupported 3D asset file format extension: ") + path);
    }
}

TEST(AssetFormat, TableListsWhatEachFormatHolds) {
    const auto& table = FormatDescriptors();
    // Stops the test here on a wrong size, since the fixed indices up to 6 below would otherwise
    // read past the end.
    ASSERT_EQ(table.size(), 7u);
    for (std::size_t i = 0; i < table.size(); ++i) {
        // The enum value serves as the index into the table, so a new format must take the same
        // position in both. The lookup must return the table's own entry, not a copy.
        EXPECT_EQ(static_cast<std::size_t>(table[i].format), i);
        EXPECT_EQ(&FormatDescriptor(table[i].format), &table[i]);
        EXPECT_FALSE(table[i].Lines());
        EXPECT_EQ(table[i].Triangles(), table[i].format != Format::XYZ);
        // The order matters here: STL at 5 and XYZ at 6 are the entries without quads.
        EXPECT_EQ(table[i].Quads(), i < 5);
        EXPECT_TRUE(table[i].Points());
    }
    EXPECT_EQ(table[0].description, "Polygon format");
    EXPECT_EQ(table[5].extension, ".stl");
    EXPECT_FALSE(table[5].colors);
    EXPECT_EQ(table[0].texture, Texture::Single);
    EXPECT_EQ(table[6].texture, Texture::None);
    // 7 is the first value past the table.
    EXPECT_THROW(FormatDescriptor(static_cast<Format>(7)), std::out_of_range);
}

TEST(AssetFormat, TexturePathsAreStoredRelativeToTheMeshFile) {
    // An empty path means no texture and must not turn into the mesh's folder.
    EXPECT_EQ(AbsoluteTexturePath("", "/data/scan/model.obj"), "");
    EXPECT_EQ(RelativeTexturePath("", "/data/scan/model.obj"), "");
    EXPECT_EQ(AbsoluteTexturePath("tex.png", "/data/scan/model.obj"), "/data/scan/tex.png");
    EXPECT_EQ(AbsoluteTexturePath("/images/tex.png", "/data/scan/model.obj"), "/images/tex.png");
    // The folder is only put in front; ".." is not resolved.
    EXPECT_EQ(AbsoluteTexturePath("../tex.png", "/data/scan/model.obj"), "/data/scan/../tex.png");
    EXPECT_EQ(RelativeTexturePath("/data/scan/tex.png", "/data/scan/model.ply"), "tex.png");
    EXPECT_EQ(RelativeTexturePath("/data/tex.png", "/data/scan/model.ply"), "../tex.png");
    // A relative path is already the stored form, wherever the program runs.
    EXPECT_EQ(RelativeTexturePath("tex.png", "/data/scan/model.ply"), "tex.png");
    EXPECT_EQ(RelativeTexturePath("../images/tex.png", "model.ply"), "../images/tex.png");
}

} // namespace
