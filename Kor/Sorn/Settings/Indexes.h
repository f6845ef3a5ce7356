#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace Kor::Sorn::Settings {

// Inputs that are a bare whole number or a list of them, read as JsonChecks::ReadInteger reads
// them: a floating number is truncated, a value beyond 32 bits is refused, and the log names
// what the refused value stood for.
struct ProjectIndex {
    std::int32_t value = 0;
};
struct ProjectIndexes {
    std::vector<std::int32_t> values;
};
struct TestScanIndex {
    std::int32_t value = 0;
};
struct TestScanIndexes {
    std::vector<std::int32_t> values;
};

void from_json(const nlohmann::json& input, ProjectIndex& index);
void from_json(const nlohmann::json& input, ProjectIndexes& indexes);
void from_json(const nlohmann::json& input, TestScanIndex& index);
void from_json(const nlohmann::json& input, TestScanIndexes& indexes);

} // namespace Kor::Sorn::Settings
