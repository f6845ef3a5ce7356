/*
 * Puts a folder of logging shell scripts at the front of PATH and reads their log back. Scripts
 * and log share the one folder, and each script has the log's full path written into it, so it
 * logs correctly from any working folder.
 */
#include "Support/FakeTools.h"

#include <cstdlib>
#include <filesystem>

namespace Kor::Testing {

namespace fs = std::filesystem;

FakeTools::FakeTools() {
    const char* path = std::getenv("PATH");
    m_hadPath = path != nullptr;
    m_savedPath = m_hadPath ? path : "";
    const std::string fakes = m_directory.Path().string();
    // Without a former PATH no colon is added, because an empty element would mean the working
    // folder.
    setenv("PATH", (m_hadPath ? fakes + ":" + m_savedPath : fakes).c_str(), 1);
    // The log exists from the start, so Calls has a file to read before any fake has run.
    WriteFileBytes(m_directory.Path() / "calls", "");
}

FakeTools::~FakeTools() {
    if (m_hadPath) {
        setenv("PATH", m_savedPath.c_str(), 1);
    } else {
        unsetenv("PATH");
    }
}

void FakeTools::Add(const std::string& name, const std::string& body) {
    const fs::path script = m_directory.Path() / name;
    WriteFileBytes(script, "#!/bin/sh\n"
                           "{ printf '%s' '" +
                               name +
                               "'; for argument in \"$@\"; do printf ' [%s]' \"$argument\"; done; "
                               "echo; } >> '" +
                               (m_directory.Path() / "calls").string() + "'\n" + body + "\n");
    fs::permissions(script, fs::perms::owner_all);
}

void FakeTools::AddSudo() {
    // The name must be free of slashes and an executable in the fakes' folder; otherwise the
    // script exits with 126 and starts nothing.
    Add("sudo", "case \"$1\" in */* | '') exit 126;; esac\n"
                "[ -x '" +
                    m_directory.Path().string() +
                    "/'\"$1\" ] || exit 126\n"
                    "program=\"$1\"; shift\n"
                    "exec '" +
                    m_directory.Path().string() + "/'\"$program\" \"$@\"");
}

std::string FakeTools::Calls() const {
    return ReadFileBytes(m_directory.Path() / "calls");
}

} // namespace Kor::Testing
