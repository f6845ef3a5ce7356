#pragma once

#include <string>

#include "Support/FakeCommands.h"

namespace Kor::Testing {

// Fake commands that log every call: each appends its name and arguments to a call log before
// its body runs, so that tests see exactly which arguments reached it.
class RecordedFakeCommands {
public:
    RecordedFakeCommands();

    // A program of that name that logs its call, then runs the script body (its arguments in "$@").
    void Add(const std::string& name, const std::string& body);
    // A "sudo" that runs the named fake with its arguments, and refuses to run anything that is
    // not one of the fakes, so that no real tool ever runs as root from a test.
    void AddSudo();

    // One line per call, in order: the name, then each argument in square brackets
    // ("iw [wlan0] [scan]").
    std::string Calls() const;
    // A path in the fakes' folder, for files that scripts share with the test.
    std::string operator/(const std::string& name) const { return m_commands / name; }

private:
    FakeCommands m_commands;
};

} // namespace Kor::Testing
