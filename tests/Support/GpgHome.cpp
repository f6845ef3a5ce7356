/*
 * Gives gpg a fresh home through GNUPGHOME and restores the environment afterwards. The destructor
 * stops the daemons while the variable still names this home, because gpgconf finds them through
 * it.
 */
#include "Support/GpgHome.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "Kor/Core/System.h"
#include "Support/Patience.h"

namespace Kor::Testing {

GpgHome::GpgHome() {
    // The flag tells an unset variable from an empty one, so that the destructor can restore
    // either.
    if (const char* previous = std::getenv("GNUPGHOME")) {
        m_hadPrevious = true;
        m_previous = previous;
    }
    std::filesystem::create_directory(Path());
    std::filesystem::permissions(Path(), std::filesystem::perms::owner_all);
    // Unknown recipients are looked up in the keyring only, never on the network.
    WriteFileBytes(Path() + "/gpg.conf", "auto-key-locate local\n");
    setenv("GNUPGHOME", Path().c_str(), 1);
    const auto version = RunCommand({"timeout", Kor::Testing::PatientTimeout(), "gpg", "--version"});
    EXPECT_EQ(version.exitStatus, 0) << "gpg (gnupg) is needed";
}

GpgHome::~GpgHome() {
    // An exception that left a destructor would end the process, so it becomes a test failure and
    // the variable is still restored.
    try {
        RunCommand({"timeout", Kor::Testing::PatientTimeout(), "gpgconf", "--kill", "all"});
    } catch (const std::exception& error) {
        ADD_FAILURE() << "Cannot stop the gpg agent: " << error.what();
    }
    if (m_hadPrevious) {
        setenv("GNUPGHOME", m_previous.c_str(), 1);
    } else {
        unsetenv("GNUPGHOME");
    }
}

} // namespace Kor::Testing
