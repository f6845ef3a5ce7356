/*
 * Reads bare JSON numbers and lists into typed wrappers, with the tag type supplying the name
 * passed to the checks.
 */
#include "Kor/Sorn/Settings/Indexes.h"

#include "Kor/Core/JsonChecks.h"

namespace Kor::Sorn::Settings {

template <typename Of>
void from_json(const nlohmann::json& input, WholeNumber<Of>& number) {
    number.value = JsonChecks::ReadInteger<std::int32_t>(input, Of::name);
}

template <typename Of>
void from_json(const nlohmann::json& input, WholeNumbers<Of>& numbers) {
    numbers.values = JsonChecks::ReadIntegers<std::int32_t>(input, Of::name);
}

// The template bodies are visible only in this source file, so a new alias needs its own
// instantiation here or its callers fail to link.
template void from_json(const nlohmann::json&, ProjectIndex&);
template void from_json(const nlohmann::json&, ProjectIndexes&);
template void from_json(const nlohmann::json&, TestScanIndex&);
template void from_json(const nlohmann::json&, TestScanIndexes&);
template void from_json(const nlohmann::json&, GroupIndex&);
template void from_json(const nlohmann::json&, GroupIndexes&);
template void from_json(const nlohmann::json&, ActionCount&);

} // namespace Kor::Sorn::Settings
