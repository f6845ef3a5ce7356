#pragma once

#include <string>

#include "Support/TemporaryDirectory.h"

namespace Kor::Testing {

// Stand-ins for outside programs: shell scripts in a folder of their own that comes first on
// PATH in this process while the object lives. The previous PATH comes back at its end.
class FakeCommands {
public:
    FakeCommands();
    ~FakeCommands();
    FakeCommands(const FakeCommands&) = delete;
    FakeCommands& operator=(const FakeCommands&) = delete;

    // Installs a program of that name that runs the script body with /bin/sh.
    void Add(const std::string& name, const std::string& body);
    // Installs a program that only creates the canary file, to prove that nothing ran it.
    void AddCanary(const std::string& name);
    bool CanaryExists() const;

    std::string operator/(const std::string& name) const { return m_directory / name; }

private:
    TemporaryDirectory m_directory;
    std::string m_previousPath;
};

} // namespace Kor::Testing
