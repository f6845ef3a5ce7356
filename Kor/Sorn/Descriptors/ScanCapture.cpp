/*
 * Writes a scan image's header as sparse JSON by comparing it with a default record.
 */
#include "Kor/Sorn/Descriptors/ScanCapture.h"

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Descriptors {

void to_json(json& target, const ScanCapture& value) {
    // Orientation 0 is written, as its default is -1, but camera 0 is left out.
    static const ScanCapture defaults;
    JsonMapping::WriteChangedFields(
        target, value, defaults,
        KOR_JSON_FOR_EACH(KOR_JSON_FIELD, ScanCapture, rows, cols, type, step, camera, focus, index, orientation,
                          frequency, phase, angle, texture));
}

} // namespace Kor::Sorn::Descriptors
