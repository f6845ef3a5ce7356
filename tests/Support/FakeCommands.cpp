/*
 * The constructor saves PATH and puts a new bin folder in front of it, Add writes executable
 * scripts there, and the destructor sets the saved text again. The canary file lies beside bin,
 * not in it, so it is never found as a command.
 */
#include "Support/FakeCommands.h"

#include <cstdlib>
#include <filesystem>

namespace Kor::Testing {

FakeCommands::FakeCommands() {
    const char* path = std::getenv("PATH");
    // When PATH is unset, this default also becomes the value that the destructor sets.
    m_previousPath = path != nullptr ? path : "/usr/bin:/bin";
    std::filesystem::create_directory(m_directory / "bin");
    setenv("PATH", (m_directory / "bin" + ":" + m_previousPath).c_str(), 1);
}

FakeCommands::~FakeCommands() {
    setenv("PATH", m_previousPath.c_str(), 1);
}

void FakeCommands::Add(const std::string& name, const std::string& body) {
    const std::filesystem::path program = m_directory.Path() / "bin" / name;
    WriteFileBytes(program, "#!/bin/sh\n" + body + "\n");
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);
}

void FakeCommands::AddCanary(const std::string& name) {
    Add(name, "touch '" + (m_directory / "canary") + "'");
}

bool FakeCommands::CanaryExists() const {
    return std::filesystem::exists(m_directory / "canary");
}

} // namespace Kor::Testing
