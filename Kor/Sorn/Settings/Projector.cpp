/*
 * Maps the projector request to JSON and works out how many bytes its source image occupies.
 */
#include "Kor/Sorn/Settings/Projector.h"

#include "Kor/Core/Exception.h"

namespace Kor::Sorn::Settings {

// Step is the byte length of a whole row, so width and format play no part: 1080 rows of 5760
// bytes give 6220800. Zero or negative values throw before the multiplication.
std::int64_t ImageByteCount(const Projector::Image::Source& source) {
    if (source.height <= 0 || source.step <= 0) {
        KOR_THROW("The projector image needs a positive height and step, not " + std::to_string(source.height) +
                  " rows of " + std::to_string(source.step) + " bytes.");
    }
    // Two positive 32-bit factors cannot overflow 64 bits.
    return static_cast<std::int64_t>(source.height) * source.step;
}

KOR_JSON_DEFINE_ENUM(Projector::Orientation, ProjectorOrientationEnumMap, Horizontal, Vertical)

KOR_JSON_DEFINE_STRUCT(Projector, on, brightness, pattern, image, color)
KOR_JSON_DEFINE_STRUCT(Projector::Pattern, orientation, frequency, phase)
KOR_JSON_DEFINE_STRUCT(Projector::Image, source, target)
KOR_JSON_DEFINE_STRUCT(Projector::Image::Source, format, width, height, step, fixAspectRatio)

} // namespace Kor::Sorn::Settings
