#include "Support/RecordedFakeCommands.h"

namespace Kor::Testing {

RecordedFakeCommands::RecordedFakeCommands() {
    WriteFileBytes(m_commands / "calls", "");
}

void RecordedFakeCommands::Add(const std::string& name, const std::string& body) {
    m_commands.Add(name, "{ printf '%s' '" + name +
                             "'; for argument in \"$@\"; do printf ' [%s]' \"$argument\"; done; echo; } >> '" +
                             (m_commands / "calls") + "'\n" + body);
}

void RecordedFakeCommands::AddSudo() {
    const std::string fakes = m_commands / "bin";
    Add("sudo", "case \"$1\" in */* | '') exit 126;; esac\n"
                "[ -x '" +
                    fakes +
                    "/'\"$1\" ] || exit 126\n"
                    "program=\"$1\"; shift\n"
                    "exec '" +
                    fakes + "/'\"$program\" \"$@\"");
}

std::string RecordedFakeCommands::Calls() const {
    return ReadFileBytes(m_commands / "calls");
}

} // namespace Kor::Testing
