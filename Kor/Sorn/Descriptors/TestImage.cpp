/*
 * Reads a test image header from JSON through a list of key and member pairs, each marked as
 * defaulted.
 */
#include "Kor/Sorn/Descriptors/TestImage.h"

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Descriptors {

namespace {

// Deduces the member's type from the pointer, so the list below need not repeat the presence rule.
template <typename Member>
constexpr auto OptionalOnRead(const char* key, Member TestImage::*member) {
    return JsonMapping::MakeField<JsonMapping::Presence::Defaulted>(key, member);
}

} // namespace

void from_json(const json& source, TestImage& value) {
    JsonMapping::ReadObject(source, value, OptionalOnRead("rows", &TestImage::rows),
                            OptionalOnRead("cols", &TestImage::cols), OptionalOnRead("type", &TestImage::type),
                            OptionalOnRead("step", &TestImage::step), OptionalOnRead("focus", &TestImage::focus));
}

} // namespace Kor::Sorn::Descriptors
