#include "Kor/Sorn/Settings/Indexes.h"

#include "Kor/Core/JsonChecks.h"

namespace Kor::Sorn::Settings {

void from_json(const nlohmann::json& input, ProjectIndex& index) {
    index.value = JsonChecks::ReadInteger<std::int32_t>(input, "project index");
}

void from_json(const nlohmann::json& input, ProjectIndexes& indexes) {
    indexes.values = JsonChecks::ReadIntegers<std::int32_t>(input, "project index");
}

void from_json(const nlohmann::json& input, TestScanIndex& index) {
    index.value = JsonChecks::ReadInteger<std::int32_t>(input, "test scan index");
}

void from_json(const nlohmann::json& input, TestScanIndexes& indexes) {
    indexes.values = JsonChecks::ReadIntegers<std::int32_t>(input, "test scan index");
}

} // namespace Kor::Sorn::Settings
