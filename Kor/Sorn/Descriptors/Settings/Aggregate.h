#pragma once

// A group of scanner settings: leaves and further groups, each member named by its JSON key.
//
// One member table per group (in its source file) drives every operation, in member order:
//   to_json      the sparse form: only the members that differ from a default-constructed member
//                are written, a group as its own sparse form; the target is not cleared, so a
//                group at its defaults leaves a null target null;
//   from_json    overlay: each member whose key the source object holds is read, absent keys keep
//                their members, a source that is not an object changes nothing;
//   operator==   member by member;
//   Descriptor() every member under its key, never sparse;
//   ApplyUpdate  a client's change: an overlay like from_json, but a number with a range is
//                clamped into it (list elements are taken as they are);
//   RequireGroups refuses what from_json passes over where a group belongs (RequireGroupShape);
//                the value only chooses the group.
// Reading a list, by from_json or ApplyUpdate, refuses one over the list bounds of Leaf.h.
// The sparse form is what the settings file holds, so it never carries a number that its reader
// refuses: a floating setting that is not finite is left out (its default is what a reader then
// sees) and a warning is logged.
//
// In a header, inside the group's namespace:   KOR_SETTINGS_DECLARE_GROUP(Projector)
// and the group declares  json Descriptor() const;
// in its source file:    KOR_SETTINGS_DEFINE_GROUP(Projector, brightness, on)

#include <algorithm>
#include <cmath>
#include <string>
#include <type_traits>
#include <utility>

#include "Kor/Sorn/Descriptors/Settings/Leaf.h"

namespace Kor::Sorn::Descriptors::Settings {

// Logs that the setting under the key holds a value the sparse form cannot carry.
void LogUnstorableSetting(const char* key, double value);

template <typename Member, typename = void>
struct IsFloatingLeaf : std::false_type {};
template <typename Member>
struct IsFloatingLeaf<Member, std::enable_if_t<IsLeaf<Member>>>
    : std::is_floating_point<typename Member::ValueType> {};

template <typename Member, typename = void>
struct IsListLeaf : std::false_type {};
template <typename Member>
struct IsListLeaf<Member, std::enable_if_t<IsLeaf<Member>>> : JsonMapping::IsList<typename Member::ValueType> {};

// Throws when the entry is a list longer than MaximumListLength or holds a text longer than
// MaximumTextLength, naming the setting by its key.
void CheckListBounds(const char* key, const json& entry);

// Writes the member under the key when it differs from a default-constructed member of its type.
// The entry is written in place, so keys that an earlier, failed write created stay (holding
// null, for an enumeration outside its table); a group whose differences were all left out as
// unstorable leaves no key behind, not even an empty object.
template <typename Member>
void ToJson(json& target, const char* key, const Member& member) {
    if (member == Member{}) {
        return;
    }
    if constexpr (IsFloatingLeaf<Member>::value) {
        if (!std::isfinite(member.value)) {
            LogUnstorableSetting(key, static_cast<double>(member.value));
            return;
        }
    }
    const bool targetWasNull = target.is_null();
    json& entry = target[key];
    to_json(entry, member);
    if (entry.is_null() || (entry.is_object() && entry.empty())) {
        target.erase(key);
        if (targetWasNull) {
            target = nullptr;
        }
    }
}

// Reads the member from the source's entry under the key, when the source is an object that
// holds it; otherwise leaves the member as it was.
template <typename Member>
void FromJson(const json& source, const char* key, Member& member) {
    if (const json* entry = JsonMapping::FindMember(source, key)) {
        if constexpr (IsListLeaf<Member>::value) {
            CheckListBounds(key, *entry);
        }
        from_json(*entry, member);
    }
}

// Changes the member to the entry under the key, when the changes are an object that holds it: a
// group by its own ApplyUpdate, a setting by reading the entry, clamped into its range when it is
// a number that has one.
template <typename Member>
void UpdateMember(const json& changes, const char* key, Member& member) {
    const json* entry = JsonMapping::FindMember(changes, key);
    if (entry == nullptr) {
        return;
    }
    if constexpr (IsLeaf<Member>) {
        using Value = typename Member::ValueType;
        if constexpr (IsListLeaf<Member>::value) {
            CheckListBounds(key, *entry);
        }
        Value value = JsonMapping::ReadValue<Value>(*entry);
        if constexpr (HasRange<Member>::value && std::is_arithmetic_v<Value>) {
            value = value < Member::min ? Member::min : std::min(value, Member::max);
        }
        member.value = std::move(value);
    } else {
        ApplyUpdate(*entry, member);
    }
}

// The kind of a JSON value with its article, as a sentence names it: "an array", "a number".
std::string KindOf(const json& value);

// Refuses, naming its key, an entry where a group belongs that is neither an object nor null (a
// group at its defaults): from_json passes over such an entry, and the settings it held would be
// lost without a word at the next save.
void RequireGroupEntry(const char* key, const json& entry);

// Refuses, at any depth below the source, the entries of groups that RequireGroupEntry refuses.
template <typename Member>
void RequireGroupShape(const json& source, const char* key, const Member& member) {
    if constexpr (!IsLeaf<Member>) {
        if (const json* entry = JsonMapping::FindMember(source, key)) {
            RequireGroupEntry(key, *entry);
            RequireGroups(*entry, member);
        }
    }
}

template <typename Group, typename... Fields>
void RequireMemberGroups(const json& source, const Group& group, const Fields&... fields) {
    (RequireGroupShape(source, fields.key, group.*fields.member), ...);
}

template <typename Group, typename... Fields>
void WriteChangedMembers(json& target, const Group& group, const Fields&... fields) {
    (ToJson(target, fields.key, group.*fields.member), ...);
}

template <typename Group, typename... Fields>
void OverlayMembers(const json& source, Group& group, const Fields&... fields) {
    (FromJson(source, fields.key, group.*fields.member), ...);
}

template <typename Group, typename... Fields>
void UpdateMembers(const json& changes, Group& group, const Fields&... fields) {
    (UpdateMember(changes, fields.key, group.*fields.member), ...);
}

template <typename Group, typename... Fields>
json DescribeMembers(const Group& group, const Fields&... fields) {
    json descriptor;
    ((descriptor[fields.key] = (group.*fields.member).Descriptor()), ...);
    return descriptor;
}

} // namespace Kor::Sorn::Descriptors::Settings

#define KOR_SETTINGS_DECLARE_GROUP(Type)                                                       \
    void to_json(::Kor::json& target, const Type& value);                                      \
    void from_json(const ::Kor::json& source, Type& value);                                    \
    bool operator==(const Type& left, const Type& right);                                      \
    void ApplyUpdate(const ::Kor::json& changes, Type& value);                                 \
    void RequireGroups(const ::Kor::json& source, const Type& value);

#define KOR_SETTINGS_DEFINE_GROUP_FIELDS(Type, ...)                                            \
    void to_json(::Kor::json& target, const Type& value) {                                     \
        ::Kor::Sorn::Descriptors::Settings::WriteChangedMembers(target, value, __VA_ARGS__);   \
    }                                                                                          \
    void from_json(const ::Kor::json& source, Type& value) {                                   \
        ::Kor::Sorn::Descriptors::Settings::OverlayMembers(source, value, __VA_ARGS__);        \
    }                                                                                          \
    bool operator==(const Type& left, const Type& right) {                                     \
        return ::Kor::JsonMapping::EqualObjects(left, right, __VA_ARGS__);               \
    }                                                                                          \
    ::Kor::json Type::Descriptor() const {                                                     \
        return ::Kor::Sorn::Descriptors::Settings::DescribeMembers(*this, __VA_ARGS__);        \
    }                                                                                          \
    void ApplyUpdate(const ::Kor::json& changes, Type& value) {                                \
        ::Kor::Sorn::Descriptors::Settings::UpdateMembers(changes, value, __VA_ARGS__);        \
    }                                                                                          \
    void RequireGroups(const ::Kor::json& source, const Type& value) {                         \
        ::Kor::Sorn::Descriptors::Settings::RequireMemberGroups(source, value, __VA_ARGS__);   \
    }

// Every member named by its key, in declaration order.
#define KOR_SETTINGS_DEFINE_GROUP(Type, ...)                                                   \
    KOR_SETTINGS_DEFINE_GROUP_FIELDS(Type, KOR_JSON_FOR_EACH(KOR_JSON_FIELD, Type, __VA_ARGS__))
