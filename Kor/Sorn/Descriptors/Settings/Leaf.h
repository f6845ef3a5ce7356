#pragma once

// One stored scanner setting: its value beside its default and, for numbers, its range.
//
// A setting is a struct deriving from Leaf<Itself, ValueType> that declares the read-only
// constants default_ (always) and min and max (numbers and integer lists, where they bound each
// element):
//     struct Brightness : Leaf<Brightness, float> {
//         static constexpr float default_ = 0.5f, min = 0.0f, max = 1.0f;
//     };
// Its JSON form is the bare value, converted by the rules of JsonMapping: a float is written
// widened to double, integers and floats also read true and false as 1 and 0, a double refuses
// them, an enumeration travels as its table's string, a list is replaced only once every element
// was read. Nothing here clamps a value to its range: the range reaches clients through
// Descriptor() alone.

#include <type_traits>

#include "Kor/Sorn/JsonMapping.h"

namespace Kor::Sorn::Descriptors::Settings {

struct LeafTag {};

template <typename Setting, typename Value>
struct Leaf : LeafTag {
    using ValueType = Value;

    Value value = Setting::default_;

    // {"value", "default"} and, for settings with a range, {"min", "max"}, each in the JSON form
    // of the value; the current value and the constants, whatever they are.
    json Descriptor() const;
};

template <typename T>
constexpr bool IsLeaf = std::is_base_of_v<LeafTag, T>;

template <typename Setting, typename = void>
struct HasRange : std::false_type {};
template <typename Setting>
struct HasRange<Setting, std::void_t<decltype(Setting::min), decltype(Setting::max)>> : std::true_type {};

template <typename Setting, typename Value>
json Leaf<Setting, Value>::Descriptor() const {
    json descriptor;
    descriptor["value"] = JsonMapping::WriteValue(value);
    descriptor["default"] = JsonMapping::WriteValue(Setting::default_);
    if constexpr (HasRange<Setting>::value) {
        descriptor["min"] = JsonMapping::WriteValue(Setting::min);
        descriptor["max"] = JsonMapping::WriteValue(Setting::max);
    }
    return descriptor;
}

// The bare value; replaces whatever the target held.
template <typename Setting, typename = std::enable_if_t<IsLeaf<Setting>>>
void to_json(json& target, const Setting& setting) {
    target = JsonMapping::WriteValue(setting.value);
}

// The bare value; on failure the setting keeps its previous value.
template <typename Setting, typename = std::enable_if_t<IsLeaf<Setting>>>
void from_json(const json& source, Setting& setting) {
    setting.value = JsonMapping::ReadValue<typename Setting::ValueType>(source);
}

// The values alone; floats compare as IEEE numbers, so a NaN equals nothing.
template <typename Setting, typename = std::enable_if_t<IsLeaf<Setting>>>
bool operator==(const Setting& left, const Setting& right) {
    return left.value == right.value;
}

} // namespace Kor::Sorn::Descriptors::Settings
