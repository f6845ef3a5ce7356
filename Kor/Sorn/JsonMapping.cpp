#include "Kor/Sorn/JsonMapping.h"

#include <cfloat>
#include <stdexcept>

namespace Kor::Sorn::JsonMapping {
namespace {

// The compact JSON text of a value for an error message. Invalid UTF-8 (possible only in values
// built in C++) is replaced rather than thrown from inside the error path.
std::string CompactText(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// The largest double that still rounds to FLT_MAX rather than to infinity lies just below
// FLT_MAX + half an ulp of it.
constexpr double FloatRoundingLimit = 0x1.ffffffp+127;

thread_local int nestingDepth = 0;

} // namespace

NestingGuard::NestingGuard(const json& source) {
    if (nestingDepth >= MaximumNestingDepth) {
        throw json::out_of_range::create(
            406, "records are nested deeper than " + std::to_string(MaximumNestingDepth) + " levels", &source);
    }
    ++nestingDepth;
}

NestingGuard::~NestingGuard() {
    --nestingDepth;
}

void ThrowTypeError(const json& value, const char* expected) {
    throw json::type_error::create(
        302, std::string("type must be ") + expected + ", but is " + value.type_name(), &value);
}

void ThrowOutOfRange(const json& value, const std::string& targetType) {
    throw json::out_of_range::create(
        406, "number " + CompactText(value) + " is outside the range of " + targetType, &value);
}

void ThrowInvalidEnumValue(const json& value) {
    std::string text = CompactText(value);
    if (text.size() > MaximumEnumValueText) {
        text.resize(MaximumEnumValueText);
        text += "...";
    }
    throw std::runtime_error("Invalid enum value: " + text);
}

void ThrowInvalidEnumValue(long long value) {
    throw std::runtime_error("Invalid enum value: " + std::to_string(value));
}

std::string IntegerTypeName(int bits, bool isSigned) {
    return std::string("a ") + std::to_string(bits) + "-bit " + (isSigned ? "signed" : "unsigned") +
           " integer";
}

bool ReadBoolean(const json& value) {
    if (!value.is_boolean()) {
        ThrowTypeError(value, "boolean");
    }
    return value.get<bool>();
}

std::string ReadString(const json& value) {
    if (!value.is_string()) {
        ThrowTypeError(value, "string");
    }
    return value.get_ref<const std::string&>();
}

double ReadDouble(const json& value) {
    if (!value.is_number()) {
        ThrowTypeError(value, "number");
    }
    const double number = value.get<double>();
    if (!std::isfinite(number)) {
        ThrowOutOfRange(value, "a finite double");
    }
    return number;
}

float ReadFloat(const json& value) {
    if (value.is_boolean()) {
        return value.get<bool>() ? 1.0f : 0.0f;
    }
    if (!value.is_number()) {
        ThrowTypeError(value, "number");
    }
    const double number = value.get<double>();
    if (std::fabs(number) <= FLT_MAX) {
        return static_cast<float>(number);
    }
    if (std::fabs(number) < FloatRoundingLimit) {
        return number > 0 ? FLT_MAX : -FLT_MAX;
    }
    // Also NaN: a float that is not finite would be stored as null by the JSON library.
    ThrowOutOfRange(value, "a 32-bit float");
}

} // namespace Kor::Sorn::JsonMapping
