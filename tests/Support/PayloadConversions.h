#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Kor/Core/Json.h"

// Conversions of payload types and enumerations looked up by the type's name, so that fixture
// tables can name types as data. Each test binary that uses them defines the three look-ups
// below (Payload, Enumeration, EnumTables) for its own types.
namespace Kor::Testing {

// One row per type, written by hand in the wire format (never generated from the code's field
// lists, so that a misspelt key shows up as a difference).
//
// full:     every member set to a value other than its default, every key spelt out;
// minimal:  only the required keys (these are the type's required keys);
// defaults: what a read fills in for absent defaulted enumerations and writes back.
//
// Conventions that let the runner tell member kinds apart from the values alone:
// - int32 members hold JSON integers from -2^31 to 2^31 - 1, uint32 members integers from 2^31
//   to 2^32 - 1, uint64 members integers of 2^32 or more, int64 members integers below -2^31;
// - float members hold numbers exactly representable as a float (0.5, 2.25);
// - double members hold numbers that a float cannot represent (0.1, 150.1), so a member
//   narrowed to float by mistake would not write them back;
// - enumeration members hold one of their table's strings, other than the default; other
//   strings are never one of the enumerations' strings.
struct PayloadFixture {
    const char* type;
    const char* full;
    const char* minimal;
    const char* defaults;
};

inline void PrintTo(const PayloadFixture& fixture, std::ostream* stream) {
    *stream << fixture.type;
}

struct PayloadCodec {
    // from_json into a fresh value, then to_json into a null value.
    std::function<json(const json&)> roundTrip;
    // from_json of both, then operator==.
    std::function<bool(const json&, const json&)> readEqual;
    // from_json of the input, then to_json into the given target.
    std::function<void(const json&, json&)> writeInto;
};

struct EnumCodec {
    // from_json into the enumeration, as its number.
    std::function<long long(const json&)> read;
    // to_json of the enumeration holding the number.
    std::function<json(long long)> write;
};

template <typename T>
T ReadPayload(const json& source) {
    T value;
    from_json(source, value);
    return value;
}

template <typename T>
PayloadCodec MakePayload() {
    return {[](const json& input) {
                json output;
                to_json(output, ReadPayload<T>(input));
                return output;
            },
            [](const json& left, const json& right) { return ReadPayload<T>(left) == ReadPayload<T>(right); },
            [](const json& input, json& target) { to_json(target, ReadPayload<T>(input)); }};
}

template <typename Enum>
EnumCodec MakeEnum() {
    return {[](const json& source) {
                Enum value{};
                from_json(source, value);
                return static_cast<long long>(value);
            },
            [](long long number) {
                json written;
                to_json(written, static_cast<Enum>(number));
                return written;
            }};
}

// An enumeration with its strings in value order, spelt as on the wire.
struct EnumTable {
    std::string type;
    std::vector<std::string> strings;
};

inline void PrintTo(const EnumTable& table, std::ostream* stream) {
    *stream << table.type;
}

// Defined by each test binary for its own types; throw std::logic_error for an unknown name.
const PayloadCodec& Payload(const std::string& type);
const EnumCodec& Enumeration(const std::string& type);
const std::vector<EnumTable>& EnumTables();

// Equality of JSON values that also tells integers from floating numbers, so that a float
// member written back as 3.0 does not pass for an integer 3.
bool SameJson(const json& left, const json& right);

// The outcome of a call: "ok", or the exception's kind and what() text.
struct Outcome {
    std::string kind;  // "ok", "type_error", "out_of_range", "runtime_error", "other"
    std::string text;
    json output;
};
Outcome Attempt(const std::function<json()>& call);

// A test name made of the letters and digits of a type name ("Align::Fine" gives "AlignFine").
std::string TestName(const std::string& type);

} // namespace Kor::Testing
