#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace Kor::Sorn::Settings {

// Inputs that are a bare whole number or a list of them, read as JsonChecks::ReadInteger reads
// them: a floating number is truncated, a value beyond 32 bits is refused, and the log names
// what the refused value stood for, the name of Of.
template <typename Of>
struct WholeNumber {
    std::int32_t value = 0;
};
template <typename Of>
struct WholeNumbers {
    std::vector<std::int32_t> values;
};

template <typename Of>
void from_json(const nlohmann::json& input, WholeNumber<Of>& number);
template <typename Of>
void from_json(const nlohmann::json& input, WholeNumbers<Of>& numbers);

struct OfProject {
    static constexpr const char* name = "project index";
};
struct OfTestScan {
    static constexpr const char* name = "test scan index";
};
struct OfGroup {
    static constexpr const char* name = "group index";
};
// How many actions of a project's history a task asks for.
struct OfActions {
    static constexpr const char* name = "count";
};

using ProjectIndex = WholeNumber<OfProject>;
using ProjectIndexes = WholeNumbers<OfProject>;
using TestScanIndex = WholeNumber<OfTestScan>;
using TestScanIndexes = WholeNumbers<OfTestScan>;
using GroupIndex = WholeNumber<OfGroup>;
using GroupIndexes = WholeNumbers<OfGroup>;
using ActionCount = WholeNumber<OfActions>;

} // namespace Kor::Sorn::Settings
