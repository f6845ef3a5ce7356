/*
 * Reports a non-array value as the JSON library's own exception type, naming the type found
 * instead.
 */
#include "Kor/Calibration/Internal/JsonValues.h"

#include <string>

namespace Kor::Calibration::Internal {

void RequireArray(const json& value) {
    if (!value.is_array()) {
        throw json::type_error::create(302, "type must be array, but is " + std::string(value.type_name()), &value);
    }
}

} // namespace Kor::Calibration::Internal
