#include "Kor/Core/JsonChecks.h"

#include <cfloat>

#include <glog/logging.h>

namespace Kor::JsonChecks {
namespace {

// The largest double that still rounds to FLT_MAX rather than to infinity lies just below
// FLT_MAX + half an ulp of it.
constexpr double FloatRoundingLimit = 0x1.ffffffp+127;

} // namespace

std::string CompactText(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

void ThrowTypeError(const json& value, const char* expected, std::string_view what) {
    const std::string message = std::string("type must be ") + expected + ", but is " + value.type_name();
    // Peers match the library's own text, so the name of the value goes to the log only.
    if (!what.empty()) {
        LOG(WARNING) << "Refused the " << what << " " << CompactText(value).substr(0, 200) << ": " << message;
    }
    throw json::type_error::create(302, message, &value);
}

void ThrowOutOfRange(const json& value, const std::string& targetType, std::string_view what) {
    const std::string subject = what.empty() ? std::string("number") : std::string(what);
    throw json::out_of_range::create(
        406, subject + " " + CompactText(value) + " is outside the range of " + targetType, &value);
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

double ReadDouble(const json& value, std::string_view what) {
    if (!value.is_number()) {
        ThrowTypeError(value, "number", what);
    }
    const double number = value.get<double>();
    if (!std::isfinite(number)) {
        ThrowOutOfRange(value, "a finite double", what);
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

} // namespace Kor::JsonChecks
