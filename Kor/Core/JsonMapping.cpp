/*
 * Keeps a per-thread count of nested struct reads, raised and lowered by guard objects, and words
 * the errors for unmatched enum values.
 */
#include "Kor/Core/JsonMapping.h"

#include <stdexcept>

namespace Kor::JsonMapping {
namespace {

using JsonChecks::CompactText;


thread_local int nestingDepth = 0;

} // namespace

NestingGuard::NestingGuard(const json& source) {
    // Checked before counting, because a throwing constructor runs no destructor and the count
    // would stay raised; with 256 guards alive, the 257th throws.
    if (nestingDepth >= MaximumNestingDepth) {
        throw json::out_of_range::create(
            406, "records are nested deeper than " + std::to_string(MaximumNestingDepth) + " levels", &source);
    }
    ++nestingDepth;
}

NestingGuard::~NestingGuard() {
    --nestingDepth;
}

void ThrowInvalidEnumValue(const json& value) {
    std::string text = CompactText(value);
    // A 500-byte text ends up as 203 bytes, dots included.
    if (text.size() > MaximumEnumValueText) {
        text.resize(MaximumEnumValueText);
        text += "...";
    }
    throw std::runtime_error("Invalid enum value: " + text);
}

void ThrowInvalidEnumValue(long long value) {
    throw std::runtime_error("Invalid enum value: " + std::to_string(value));
}


} // namespace Kor::JsonMapping
