#include "Kor/Calibration/Internal/JsonValues.h"

#include <cmath>
#include <limits>
#include <string>

#include "Kor/Core/Exception.h"

namespace Kor::Calibration::Internal {

double ReadDouble(const json& value) {
    if (!value.is_number()) {
        throw json::type_error::create(302, "type must be number, but is " + std::string(value.type_name()), &value);
    }
    return value.get<double>();
}

int ReadInt(const json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1 : 0;
    }
    if (value.is_number_integer() || value.is_number_unsigned()) {
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<int>::max())) {
            KOR_THROW("The number " + value.dump() + " does not fit an integer.");
        }
        const auto number = value.get<std::int64_t>();
        if (number < std::numeric_limits<int>::min() || number > std::numeric_limits<int>::max()) {
            KOR_THROW("The number " + value.dump() + " does not fit an integer.");
        }
        return static_cast<int>(number);
    }
    const double number = ReadDouble(value);
    const double truncated = std::trunc(number);
    // Also refuses NaN, whose conversion to int would be undefined.
    if (!(truncated >= std::numeric_limits<int>::min() && truncated <= std::numeric_limits<int>::max())) {
        KOR_THROW("The number " + value.dump() + " does not fit an integer.");
    }
    return static_cast<int>(truncated);
}

void RequireArray(const json& value) {
    if (!value.is_array()) {
        throw json::type_error::create(302, "type must be array, but is " + std::string(value.type_name()), &value);
    }
}

} // namespace Kor::Calibration::Internal
