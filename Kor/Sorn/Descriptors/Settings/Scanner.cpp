/*
 * Runs each operation on the complete settings tree over one shared tuple of section fields:
 * writing, reading, comparing, updating, checking and describing. A section left out of that tuple
 * would be skipped by all of them, so a new member of Scanner has to be listed there too.
 */
#include "Kor/Sorn/Descriptors/Settings/Scanner.h"

#include <tuple>
#include <utility>

namespace Kor::Sorn::Descriptors::Settings {
namespace {

const auto members = std::make_tuple(KOR_JSON_FOR_EACH(KOR_JSON_FIELD, Scanner, advanced, camera, capture, projector,
                                                       i18n, style, turntable, tutorials, viewer, software));

} // namespace

KOR_DEFINE_VALUE_MEMBERS(Scanner, Scanner)

void to_json(json& target, const Scanner& value) {
    std::apply([&](const auto&... fields) { WriteChangedMembers(target, value, fields...); }, members);
}

void from_json(const json& source, Scanner& value) {
    Scanner read;
    std::apply([&](const auto&... fields) { OverlayMembers(source, read, fields...); }, members);
    value = std::move(read);
}

bool operator==(const Scanner& left, const Scanner& right) {
    return std::apply([&](const auto&... fields) { return JsonMapping::EqualObjects(left, right, fields...); },
                      members);
}

// Changes the caller's value directly, where from_json fills a fresh Scanner: sections that the
// changes do not name keep their current settings instead of returning to defaults.
void ApplyUpdate(const json& changes, Scanner& value) {
    std::apply([&](const auto&... fields) { UpdateMembers(changes, value, fields...); }, members);
}

void RequireGroups(const json& source, const Scanner& value) {
    std::apply([&](const auto&... fields) { RequireMemberGroups(source, value, fields...); }, members);
}

json Scanner::Descriptor() const {
    return std::apply([&](const auto&... fields) { return DescribeMembers(*this, fields...); }, members);
}

} // namespace Kor::Sorn::Descriptors::Settings
