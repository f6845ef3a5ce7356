#pragma once

#include <string>

#include "Support/TemporaryDirectory.h"

namespace Kor::Testing {

// A keyring of its own for gpg in this process (GNUPGHOME) while the object lives. At its end the
// gpg agent it started is stopped and the previous GNUPGHOME comes back. Fails the test when gpg
// cannot be run.
class GpgHome {
public:
    GpgHome();
    ~GpgHome();
    GpgHome(const GpgHome&) = delete;
    GpgHome& operator=(const GpgHome&) = delete;

    std::string Path() const { return m_directory / "gnupg"; }

private:
    TemporaryDirectory m_directory;
    bool m_hadPrevious = false;
    std::string m_previous;
};

} // namespace Kor::Testing
