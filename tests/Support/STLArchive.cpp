/*
 * Builds an archive of generated one-triangle parts by writing them as files into a temporary
 * folder and then zipping that folder.
 */
#include "Support/STLArchive.h"

#include "Kor/Core/Zip.h"
#include "Support/TemporaryDirectory.h"

namespace Kor::Testing {

Facet PartFacet(std::size_t number) {
    const float x = static_cast<float>(number);
    return {x, 0, 0, x + 1, 0, 0, x, 1, 0};
}

void WriteSTLPartsArchive(const std::string& archive, std::size_t count) {
    // Declared first, so that the folder is still there when ZipDirectory reads it.
    const TemporaryDirectory parts;
    for (std::size_t number = 0; number < count; ++number) {
        WriteFileBytes(parts.Path() / ("part-" + std::to_string(number) + ".stl"), BinarySTL({PartFacet(number)}));
    }
    ZipDirectory(archive, parts.Path().string(), [](unsigned long, const std::vector<std::string>&) {});
}

} // namespace Kor::Testing
