#pragma once

// Checked reading of JSON scalars. Numbers are range-checked: an integer that does not fit its
// target and a floating number that would become infinite as a float are refused, instead of
// being wrapped or stored and later written as null. Errors are the JSON library's own kinds
// (type_error 302, out_of_range 406), so callers see one family of texts. Every number read from a
// task, a file or a peer goes through these readers; the optional "what" names the value in the
// message ("project index 4294967297 is outside the range of ...") where the bare value would not
// tell the peer which of its numbers was refused.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace Kor {
using json = nlohmann::json;
}

namespace Kor::JsonChecks {

// The compact JSON text of a value for error messages; invalid UTF-8 is replaced, not thrown.
std::string CompactText(const json& value);


// type_error 302 "type must be <expected>, but is <type of value>", the library's own text that
// peers match; a what names the refused value in a warning in the log, never in the text.
[[noreturn]] void ThrowTypeError(const json& value, const char* expected, std::string_view what = {});
// out_of_range 406 "number <value> is outside the range of <target type>"; a what takes the place
// of "number".
[[noreturn]] void ThrowOutOfRange(const json& value, const std::string& targetType, std::string_view what = {});
// Scalar readers.
bool ReadBoolean(const json& value);
std::string ReadString(const json& value);
// Any number or a boolean (1 or 0); refused when the float would be infinite.
float ReadFloat(const json& value);
// Any number; a boolean is refused, as is a non-finite value.
double ReadDouble(const json& value, std::string_view what = {});

std::string IntegerTypeName(int bits, bool isSigned);

// Any number; a floating number is truncated toward zero. A boolean gives 1 or 0 for types of
// 32 bits or less only. A value outside the type's range is refused.
template <typename Integer>
Integer ReadInteger(const json& value, std::string_view what = {}) {
    static_assert(std::is_integral_v<Integer> && !std::is_same_v<Integer, bool>);
    using Limits = std::numeric_limits<Integer>;
    const auto refuse = [&]() -> Integer {
        ThrowOutOfRange(value, IntegerTypeName(Limits::digits + Limits::is_signed, Limits::is_signed), what);
    };
    switch (value.type()) {
    case json::value_t::number_integer: {
        const auto number = value.get<json::number_integer_t>();
        if (number < static_cast<json::number_integer_t>(Limits::min()) ||
            (number > 0 && static_cast<json::number_unsigned_t>(number) > Limits::max())) {
            return refuse();
        }
        return static_cast<Integer>(number);
    }
    case json::value_t::number_unsigned: {
        const auto number = value.get<json::number_unsigned_t>();
        if (number > static_cast<json::number_unsigned_t>(Limits::max())) {
            return refuse();
        }
        return static_cast<Integer>(number);
    }
    case json::value_t::number_float: {
        // 2^digits is exact as a double; the truncated value must lie in [min, 2^digits).
        const double truncated = std::trunc(value.get<double>());
        const double limit = std::ldexp(1.0, Limits::digits);
        const double lowest = Limits::is_signed ? -limit : 0.0;
        if (!(truncated >= lowest && truncated < limit)) {
            return refuse();
        }
        return static_cast<Integer>(truncated);
    }
    case json::value_t::boolean:
        if constexpr (sizeof(Integer) <= 4) {
            return value.get<bool>() ? 1 : 0;
        }
        [[fallthrough]];
    default:
        ThrowTypeError(value, "number", what);
    }
}

// An array of integers, each read as ReadInteger reads it; anything but an array is refused.
template <typename Integer>
std::vector<Integer> ReadIntegers(const json& value, std::string_view what = {}) {
    if (!value.is_array()) {
        ThrowTypeError(value, "array", what);
    }
    std::vector<Integer> integers;
    integers.reserve(value.size());
    for (const json& element : value) {
        integers.push_back(ReadInteger<Integer>(element, what));
    }
    return integers;
}

// An unsigned member: as ReadInteger, except that a negative integer that fits the signed type of
// the same width is taken modulo 2^N (-1 gives the largest value), the two's-complement reading
// that peers writing a signed number into an unsigned field rely on. Floating numbers below zero
// are still refused.
template <typename Integer>
Integer ReadModularInteger(const json& value, std::string_view what = {}) {
    static_assert(std::is_unsigned_v<Integer> && !std::is_same_v<Integer, bool>);
    using Signed = std::make_signed_t<Integer>;
    if (value.is_number_integer() && !value.is_number_unsigned() && value.get<json::number_integer_t>() < 0) {
        const auto number = value.get<json::number_integer_t>();
        if (number < static_cast<json::number_integer_t>(std::numeric_limits<Signed>::min())) {
            ThrowOutOfRange(value, IntegerTypeName(std::numeric_limits<Integer>::digits, false), what);
        }
        return static_cast<Integer>(static_cast<Signed>(number));
    }
    return ReadInteger<Integer>(value, what);
}

} // namespace Kor::JsonChecks
