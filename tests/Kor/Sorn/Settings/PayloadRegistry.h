#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Kor/Core/Json.h"

// Conversions of every payload type and enumeration, looked up by the type's name below
// Kor::Sorn::Settings, so that fixture tables can name types as data.
namespace Kor::Sorn::Settings::Testing {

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

const PayloadCodec& Payload(const std::string& type);
const EnumCodec& Enumeration(const std::string& type);

// Every enumeration with its strings in value order, copied from the protocol's tables.
struct EnumTable {
    std::string type;
    std::vector<std::string> strings;
};
const std::vector<EnumTable>& EnumTables();
bool IsEnumString(const std::string& text);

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

} // namespace Kor::Sorn::Settings::Testing
