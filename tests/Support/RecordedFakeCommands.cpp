#include "Support/RecordedFakeCommands.h"

namespace Kor::Testing {

RecordedFakeCommands::RecordedFakeCommands() {
    WriteFileBytes(m_commands / "calls", "");
}

void RecordedFakeCommands::Add(const std::string& name, const std::string& body) {
    const std::string record = "{ printf '%s' \"${0##*/}\"; "
                               "for argument in \"$@\"; do printf ' [%s]' \"$argument\"; done; echo; } >> \"$calls\"\n";
    m_commands.Add(name, "calls='" + (m_commands / "calls") + "'\n" + record + body);
}

// The fakes' folder is taken from the fake's own path, so that the script needs no quoting.
void RecordedFakeCommands::AddSudo() {
    Add("sudo", "fakes=\"${0%/*}\"\n"
                "case \"$1\" in */* | '') exit 126;; esac\n"
                "[ -x \"$fakes/$1\" ] || exit 126\n"
                "program=\"$1\"; shift\n"
                "exec \"$fakes/$program\" \"$@\"");
}

std::string RecordedFakeCommands::Calls() const {
    return ReadFileBytes(m_commands / "calls");
}

} // namespace Kor::Testing
