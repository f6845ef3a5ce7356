/*
 * Holds the table of mesh formats and the two lookups into it. The lookup by value uses the enum's
 * number as an index, so the rows must stay in the order of Format; the lookup by extension
 * compares row by row. Both share one table that is never changed once built, so the references
 * handed out stay good while the program runs.
 */
#include "Kor/Geometry/Asset/Format.h"

#include <cctype>

#include "Kor/Core/Exception.h"

namespace Kor::Geometry::Asset {

const std::vector<Descriptor>& FormatDescriptors() {
    // Built on first use, so that static initialisers of other files may already ask for it.
    static const std::vector<Descriptor> descriptors{
        {Format::PLY, ".ply", "Polygon format", {Face::Point, Face::Triangle, Face::Quad}, true, true, Texture::Single},
        {Format::DAE, ".dae", "Digital Asset Exchange format", {Face::Point, Face::Triangle, Face::Quad}, true, true,
         Texture::Multiple},
        {Format::FBX, ".fbx", "Autodesk format", {Face::Point, Face::Triangle, Face::Quad}, true, true,
         Texture::Multiple},
        {Format::GLB, ".glb", "GL transmission format", {Face::Point, Face::Triangle, Face::Quad}, true, true,
         Texture::Multiple},
        {Format::OBJ, ".obj", "Wavefront format", {Face::Point, Face::Triangle, Face::Quad}, true, true,
         Texture::Multiple},
        {Format::STL, ".stl", "Stereolithography format", {Face::Point, Face::Triangle}, true, false, Texture::None},
        {Format::XYZ, ".xyz", "Chemical format", {Face::Point}, true, false, Texture::None},
    };
    return descriptors;
}

const Descriptor& FormatDescriptor(Format format) {
    // A negative value becomes a huge index, -1 for instance 4294967295, which at() refuses just
    // as it refuses 7.
    return FormatDescriptors().at(static_cast<std::size_t>(static_cast<std::uint32_t>(format)));
}

Format FormatFromExtension(const std::string& path) {
    const auto dot = path.rfind('.');
    if (dot != std::string::npos) {
        std::string extension = path.substr(dot);
        for (char& character : extension) {
            // The cast to unsigned char is needed because tolower is undefined for negative
            // values, which bytes beyond ASCII have where char is signed.
            character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
        }
        for (const Descriptor& descriptor : FormatDescriptors()) {
            if (descriptor.extension == extension) {
                return descriptor.format;
            }
        }
    }
    KOR_THROW("Unsupported 3D asset file format extension: " + path);
}

} // namespace Kor::Geometry::Asset
