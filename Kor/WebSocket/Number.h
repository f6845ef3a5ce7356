#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

#include "Kor/Core/Exception.h"

namespace Kor::WebSocket {

// Reads a JSON number from a peer as the integer type T: floats are truncated as the JSON
// library does, but a value outside T's range is refused instead of wrapped (or, for a huge
// float, converted with undefined behaviour). What is not a number fails with the JSON
// library's own type error.
template <typename T>
T NumberAs(const nlohmann::json& value, const std::string& what) {
    static_assert(std::numeric_limits<T>::is_integer, "NumberAs reads integers only.");
    using Limits = std::numeric_limits<T>;
    bool inRange = true;
    if (value.is_number_unsigned()) {
        inRange = value.get<std::uint64_t>() <= static_cast<std::uint64_t>(Limits::max());
    } else if (value.is_number_integer()) {
        const auto signedValue = value.get<std::int64_t>();
        inRange = signedValue >= 0 ? static_cast<std::uint64_t>(signedValue) <= static_cast<std::uint64_t>(Limits::max())
                                   : Limits::is_signed && signedValue >= static_cast<std::int64_t>(Limits::min());
    } else if (value.is_number_float()) {
        // 2^digits is exact in a double and one past the largest value of T.
        const double truncated = std::trunc(value.get<double>());
        const double bound = std::ldexp(1.0, Limits::digits);
        inRange = std::isfinite(truncated) && truncated < bound && truncated >= (Limits::is_signed ? -bound : 0.0);
    }
    if (!inRange) {
        KOR_THROW("The " + what + " " + value.dump() + " is out of range.");
    }
    return value.get<T>();
}

} // namespace Kor::WebSocket
