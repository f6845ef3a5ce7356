#pragma once

#include <string>

#include "Support/TemporaryDirectory.h"

namespace Kor::Testing {

// System programs played by shell scripts in a folder of their own that goes first on PATH for
// the object's life, in this process and the programs it starts. Every fake appends its name and
// arguments to a call log before its body runs, so tests see exactly which arguments reached it.
class FakeTools {
public:
    FakeTools();
    ~FakeTools();
    FakeTools(const FakeTools&) = delete;
    FakeTools& operator=(const FakeTools&) = delete;

    // An executable "name" that runs the shell script body (its arguments in "$@").
    void Add(const std::string& name, const std::string& body);
    // A "sudo" that runs the named fake with its arguments, and refuses to run anything that is
    // not one of the fakes, so that no real tool ever runs as root from a test.
    void AddSudo();

    // One line per call, in order: the name, then each argument in square brackets
    // ("iw [wlan0] [scan]").
    std::string Calls() const;
    // A path inside the fakes' folder, for files that scripts share with the test.
    std::string operator/(const std::string& name) const { return m_directory / name; }

private:
    TemporaryDirectory m_directory;
    bool m_hadPath = false;
    std::string m_savedPath;
};

} // namespace Kor::Testing
