#pragma once

// Table-driven JSON conversion of plain payload structs and enumerations.
//
// A struct is described by one field list (key and member pointer per member) and an enumeration
// by one table (enumerator and string per entry); the same list drives writing, reading and
// comparing, so a key or a string is spelt in exactly one place. How a member is written and read
// follows from its C++ type:
//   std::optional<T>  optional   written when set, read when present (and then set)
//   std::vector<T>    list       written when not empty, read when present
//   plain enumeration defaulted  always written, read when present
//   anything else     required   always written, read with at() (fails when absent)
// A field may name another presence explicitly (MakeField<Presence::...>).
//
// Reading is all or nothing: a struct is read into a fresh value that replaces the target only
// when every member was read, and a list replaces its member only when every element was read.
// Numbers are range-checked: an integer that does not fit the member and a floating number that
// would become infinite as a float are refused instead of wrapped or stored as null later. The
// one wrap kept is the two's-complement reading of a negative integer into an unsigned member
// (-1 gives the largest value). Structs nest at most MaximumNestingDepth deep when read.
//
// WriteChangedFields writes a struct sparsely, only the members that differ from a reference
// value, for headers and settings that travel as their differences from a default.
//
// Typical use, in a header:
//     struct Box { std::int32_t width = 0; std::optional<std::string> name; };
//     KOR_JSON_DECLARE_STRUCT(Box)
// and in its source file:
//     KOR_JSON_DEFINE_STRUCT(Box, width, name)
//     KOR_JSON_DEFINE_ENUM(Box::Kind, BoxKindEnumMap, Small, Large)

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "Kor/Core/Json.h"
#include "Kor/Core/JsonChecks.h"
#include "Kor/Core/JsonMappingForEach.h"

namespace Kor::JsonMapping {

// Errors, in the JSON library's own kinds so that callers see one family of texts.

// Checked scalar readers and the errors they raise, shared with the core's JSON helpers.
using JsonChecks::IntegerTypeName;
using JsonChecks::ReadBoolean;
using JsonChecks::ReadDouble;
using JsonChecks::ReadFloat;
using JsonChecks::ReadInteger;
using JsonChecks::ReadModularInteger;
using JsonChecks::ReadString;
using JsonChecks::ThrowOutOfRange;
using JsonChecks::ThrowTypeError;

// std::runtime_error "Invalid enum value: " + the value as compact JSON, cut after
// MaximumEnumValueText characters so that a huge value cannot flood error replies and logs.
[[noreturn]] void ThrowInvalidEnumValue(const json& value);
// std::runtime_error "Invalid enum value: " + the number.
[[noreturn]] void ThrowInvalidEnumValue(long long value);
constexpr std::size_t MaximumEnumValueText = 200;

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
struct IsList : std::false_type {};
template <typename T, typename Allocator>
struct IsList<std::vector<T, Allocator>> : std::true_type {};

// A value of any member type as JSON: numbers, booleans and strings directly (a float widened to
// double), lists element by element, payloads and enumerations by their own to_json into a null
// value (found by argument-dependent lookup).
template <typename T>
json WriteValue(const T& value) {
    if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
        return json(value);
    } else if constexpr (IsList<T>::value) {
        json::array_t elements;
        elements.reserve(value.size());
        for (const auto& element : value) {
            elements.push_back(WriteValue(element));
        }
        return json(std::move(elements));
    } else {
        json written;
        to_json(written, value);
        return written;
    }
}

// A value of any member type read from JSON, by the rules of the readers above; payloads and
// enumerations by their own from_json on a default value.
template <typename T>
T ReadValue(const json& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return ReadBoolean(value);
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        return ReadModularInteger<T>(value);
    } else if constexpr (std::is_integral_v<T>) {
        return ReadInteger<T>(value);
    } else if constexpr (std::is_same_v<T, float>) {
        return ReadFloat(value);
    } else if constexpr (std::is_same_v<T, double>) {
        return ReadDouble(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return ReadString(value);
    } else if constexpr (IsList<T>::value) {
        if (!value.is_array()) {
            ThrowTypeError(value, "array");
        }
        T elements;
        elements.reserve(value.size());
        for (const json& element : value) {
            elements.push_back(ReadValue<typename T::value_type>(element));
        }
        return elements;
    } else {
        T read{};
        from_json(value, read);
        return read;
    }
}

enum class Presence { Required, Defaulted, Optional, List };

template <typename Member>
constexpr Presence PresenceOf() {
    if constexpr (IsOptional<Member>::value) {
        return Presence::Optional;
    } else if constexpr (IsList<Member>::value) {
        return Presence::List;
    } else if constexpr (std::is_enum_v<Member>) {
        return Presence::Defaulted;
    } else {
        return Presence::Required;
    }
}

template <typename Class, typename Member, Presence presence>
struct Field {
    static_assert(presence != Presence::Optional || IsOptional<Member>::value,
                  "An optional field must be held as std::optional.");
    static_assert(presence != Presence::List || IsList<Member>::value,
                  "A list field must be held as std::vector.");
    const char* key;
    Member Class::*member;
};

template <typename Class, typename Member>
constexpr Field<Class, Member, PresenceOf<Member>()> MakeField(const char* key, Member Class::*member) {
    return {key, member};
}

template <Presence presence, typename Class, typename Member>
constexpr Field<Class, Member, presence> MakeField(const char* key, Member Class::*member) {
    return {key, member};
}

inline const json* FindMember(const json& source, const char* key) {
    if (!source.is_object()) {
        return nullptr;
    }
    const auto found = source.find(key);
    return found == source.end() ? nullptr : &*found;
}

template <typename Class, typename Member, Presence presence>
void WriteField(json& target, const Class& object, const Field<Class, Member, presence>& field) {
    const Member& value = object.*field.member;
    if constexpr (presence == Presence::Optional) {
        if (value) {
            target[field.key] = WriteValue(*value);
        }
    } else if constexpr (presence == Presence::List) {
        if (!value.empty()) {
            target[field.key] = WriteValue(value);
        }
    } else {
        target[field.key] = WriteValue(value);
    }
}

template <typename Class, typename Member, Presence presence>
void ReadField(const json& source, Class& object, const Field<Class, Member, presence>& field) {
    if constexpr (presence == Presence::Required) {
        object.*field.member = ReadValue<Member>(source.at(field.key));
    } else if (const json* value = FindMember(source, field.key)) {
        if constexpr (presence == Presence::Optional) {
            object.*field.member = ReadValue<typename Member::value_type>(*value);
        } else {
            object.*field.member = ReadValue<Member>(*value);
        }
    }
}

// to_json of a struct: clears the target (keeping its JSON kind, so a null target stays null
// when nothing is written), then writes the fields in order.
template <typename Class, typename... Fields>
void WriteObject(json& target, const Class& object, const Fields&... fields) {
    target.clear();
    (WriteField(target, object, fields), ...);
}

// How deeply structs may nest inside one another when read. A peer could otherwise send a chain
// of nested groups deep enough to exhaust the reading thread's stack; real trees are shallow.
constexpr int MaximumNestingDepth = 256;

// Counts the structs being read on this thread; refuses one more than MaximumNestingDepth with
// out_of_range 406.
class NestingGuard {
public:
    explicit NestingGuard(const json& source);
    ~NestingGuard();
    NestingGuard(const NestingGuard&) = delete;
    NestingGuard& operator=(const NestingGuard&) = delete;
};

// from_json of a struct: reads the fields in order into a default value, which then replaces the
// target; on failure the target is left as it was.
template <typename Class, typename... Fields>
void ReadObject(const json& source, Class& object, const Fields&... fields) {
    const NestingGuard guard(source);
    Class read{};
    (ReadField(source, read, fields), ...);
    object = std::move(read);
}

template <typename Class, typename Member, Presence presence>
void WriteChangedField(json& target, const Class& object, const Class& reference,
                       const Field<Class, Member, presence>& field) {
    const Member& value = object.*field.member;
    if constexpr (std::is_floating_point_v<Member>) {
        // The JSON library would store it as null, which no reader takes back as a number.
        if (!std::isfinite(value)) {
            return;
        }
    }
    if (!(value == reference.*field.member)) {
        WriteField(target, object, field);
    }
}

// Sparse writing: only the fields whose member differs from the same member of the reference are
// written, in order, by their presence's rule. The target is not cleared, so keys it already holds
// and that are not written stay as they were, and a null target stays null when nothing differs.
// A floating member that is not finite is never written.
template <typename Class, typename... Fields>
void WriteChangedFields(json& target, const Class& object, const Class& reference, const Fields&... fields) {
    (WriteChangedField(target, object, reference, fields), ...);
}

// operator== of a struct: member by member in order (std::optional and std::vector compare
// presence and length first; floats compare as IEEE numbers, so NaN is never equal).
template <typename Class, typename... Fields>
bool EqualObjects(const Class& left, const Class& right, const Fields&... fields) {
    return ((left.*fields.member == right.*fields.member) && ...);
}

template <typename Enum>
struct EnumEntry {
    Enum value;
    std::string_view text;
};

// Entry i must hold the enumerator numbered i: the table is then complete up to its last entry
// and a value can never map to the string of another.
template <typename Enum, std::size_t count>
constexpr bool NumberedInOrder(const EnumEntry<Enum> (&table)[count]) {
    for (std::size_t i = 0; i < count; ++i) {
        if (static_cast<long long>(table[i].value) != static_cast<long long>(i)) {
            return false;
        }
    }
    return true;
}

template <typename Enum, std::size_t count>
void WriteEnum(json& target, const EnumEntry<Enum> (&table)[count], Enum value) {
    for (const auto& entry : table) {
        if (entry.value == value) {
            target = std::string(entry.text);
            return;
        }
    }
    ThrowInvalidEnumValue(static_cast<long long>(value));
}

// Only a JSON string equal to an entry's text matches: case-sensitive, nothing trimmed, and a
// number is never taken as a position in the table.
template <typename Enum, std::size_t count>
void ReadEnum(const json& source, const EnumEntry<Enum> (&table)[count], Enum& value) {
    if (source.is_string()) {
        const std::string& text = source.get_ref<const std::string&>();
        for (const auto& entry : table) {
            if (text == entry.text) {
                value = entry.value;
                return;
            }
        }
    }
    ThrowInvalidEnumValue(source);
}

} // namespace Kor::JsonMapping

// Declarations for a header, in the namespace of the type so that the JSON library and callers
// find them by argument-dependent lookup.
#define KOR_JSON_DECLARE_STRUCT(Type)                                                          \
    void to_json(::Kor::json& target, const Type& value);                                      \
    void from_json(const ::Kor::json& source, Type& value);                                    \
    bool operator==(const Type& left, const Type& right);

#define KOR_JSON_DECLARE_ENUM(Enum)                                                            \
    void to_json(::Kor::json& target, const Enum& value);                                      \
    void from_json(const ::Kor::json& source, Enum& value);

// A field whose key is the member's name, with the presence its type implies.
#define KOR_JSON_FIELD(Type, member) ::Kor::JsonMapping::MakeField(#member, &Type::member)

// Definitions for a source file, in the namespace of the type. The fields are expressions made
// with KOR_JSON_FIELD or MakeField.
#define KOR_JSON_DEFINE_STRUCT_FIELDS(Type, ...)                                               \
    void to_json(::Kor::json& target, const Type& value) {                                     \
        ::Kor::JsonMapping::WriteObject(target, value, __VA_ARGS__);                           \
    }                                                                                          \
    void from_json(const ::Kor::json& source, Type& value) {                                   \
        ::Kor::JsonMapping::ReadObject(source, value, __VA_ARGS__);                            \
    }                                                                                          \
    bool operator==(const Type& left, const Type& right) {                                     \
        return ::Kor::JsonMapping::EqualObjects(left, right, __VA_ARGS__);                     \
    }

// The common case: every member named by its key, in declaration order.
#define KOR_JSON_DEFINE_STRUCT(Type, ...)                                                      \
    KOR_JSON_DEFINE_STRUCT_FIELDS(Type, KOR_JSON_FOR_EACH(KOR_JSON_FIELD, Type, __VA_ARGS__))

#define KOR_JSON_ENUM_ENTRY(Enum, enumerator) ::Kor::JsonMapping::EnumEntry<Enum>{Enum::enumerator, #enumerator}

// An enumeration whose strings are its enumerators' names, listed in value order; Table names
// the file-local table.
#define KOR_JSON_DEFINE_ENUM(Enum, Table, ...)                                                 \
    namespace {                                                                                \
    constexpr ::Kor::JsonMapping::EnumEntry<Enum> Table[] = {                                  \
        KOR_JSON_FOR_EACH(KOR_JSON_ENUM_ENTRY, Enum, __VA_ARGS__)};                            \
    static_assert(::Kor::JsonMapping::NumberedInOrder(Table),                                  \
                  #Table " must list the enumerators in value order, starting at 0.");         \
    }                                                                                          \
    void to_json(::Kor::json& target, const Enum& value) {                                     \
        ::Kor::JsonMapping::WriteEnum(target, Table, value);                                   \
    }                                                                                          \
    void from_json(const ::Kor::json& source, Enum& value) {                                   \
        ::Kor::JsonMapping::ReadEnum(source, Table, value);                                    \
    }
