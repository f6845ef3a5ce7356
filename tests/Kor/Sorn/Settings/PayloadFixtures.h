#pragma once

#include <ostream>
#include <vector>

// One row per payload type, copied from the protocol's member tables by hand (never generated
// from the code's field lists, so that a misspelt key shows up as a difference).
//
// full:     every member set to a value other than its default, every key spelt out;
// minimal:  only the required keys (these are the type's required keys);
// defaults: what a read fills in for absent defaulted enumerations and writes back.
//
// Conventions that let the runner tell member kinds apart from the values alone:
// - int32 members hold JSON integers;
// - float members hold numbers exactly representable as a float (0.5, 2.25);
// - double members hold numbers that a float cannot represent (0.1, 150.1), so a member
//   narrowed to float by mistake would not write them back;
// - enumeration members hold one of their table's strings, other than the default; other
//   strings are never one of the enumerations' strings.
namespace Kor::Sorn::Settings::Testing {

struct PayloadFixture {
    const char* type;
    const char* full;
    const char* minimal;
    const char* defaults;
};

inline void PrintTo(const PayloadFixture& fixture, std::ostream* stream) {
    *stream << fixture.type;
}

const std::vector<PayloadFixture>& ProjectPayloadFixtures();
const std::vector<PayloadFixture>& AcquisitionPayloadFixtures();

} // namespace Kor::Sorn::Settings::Testing
