#pragma once

// One stored scanner setting: its value beside its default and, for numbers, its range.
//
// A setting is a struct deriving from Leaf<Itself, ValueType> that declares the read-only
// constants default_ (always) and min and max (numbers and integer lists, where they bound each
// element). The macros at the end declare one per line: name, value type, default and range:
//     KOR_SETTING_IN_RANGE(Brightness, float, 0.5f, 0.0f, 1.0f);
//     KOR_SETTING(On, bool, false);
// Its JSON form is the bare value, converted by the rules of JsonMapping: a float is written
// widened to double, integers and floats also read true and false as 1 and 0, a double refuses
// them, an enumeration travels as its table's string, a list is replaced only once every element
// was read. Reading never clamps a value to its range: the range reaches clients through
// Descriptor(), and only a client's update is clamped into it (ApplyUpdate, Aggregate.h).

#include <cstddef>
#include <type_traits>
#include <vector>

#include "Kor/Core/JsonMapping.h"

namespace Kor::Sorn::Descriptors::Settings {

struct LeafTag {};

// The most entries a list setting may hold, and the longest text entry, in bytes. Real lists hold
// one entry per camera, per fringe frequency or per tutorial page: a handful. The bounds sit far
// above that and keep a list at most ~0.3 MB in memory, so that the settings report stays far
// below the largest frame a client takes and a hundred kept snapshots stay small.
constexpr std::size_t MaximumListLength = 1024;
constexpr std::size_t MaximumTextLength = 256;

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

// Declares a setting with a default only (booleans, enumerations).
#define KOR_SETTING(Name, Type, defaultValue)                                                  \
    struct Name : ::Kor::Sorn::Descriptors::Settings::Leaf<Name, Type> {                       \
        static constexpr Type default_ = defaultValue;                                         \
    }

// Declares a number with its default and the range it is reported with.
#define KOR_SETTING_IN_RANGE(Name, Type, defaultValue, minimum, maximum)                       \
    struct Name : ::Kor::Sorn::Descriptors::Settings::Leaf<Name, Type> {                       \
        static constexpr Type default_ = defaultValue;                                         \
        static constexpr Type min = minimum;                                                   \
        static constexpr Type max = maximum;                                                   \
    }

// Declares a list whose default is built when the library is loaded (defined beside the other
// list defaults, in the order they must be built).
#define KOR_SETTING_LIST(Name, Element)                                                        \
    struct Name : ::Kor::Sorn::Descriptors::Settings::Leaf<Name, std::vector<Element>> {       \
        static const std::vector<Element> default_;                                            \
    }

// Declares an integer list with the range of each of its elements.
#define KOR_SETTING_LIST_IN_RANGE(Name, Element, minimum, maximum)                             \
    struct Name : ::Kor::Sorn::Descriptors::Settings::Leaf<Name, std::vector<Element>> {       \
        static const std::vector<Element> default_;                                            \
        static constexpr Element min = minimum;                                                \
        static constexpr Element max = maximum;                                                \
    }
