#pragma once

#include <string>

#include "Kor/Core/UniqueDescriptor.h"

namespace Kor::Testing {

// A pseudo-terminal pair standing in for a serial device: the code under test opens the slave by
// its name, the test plays the device on the master.
class PseudoTerminal {
public:
    PseudoTerminal();

    int Master() const { return m_master.Get(); }
    const std::string& SlaveName() const { return m_slaveName; }
    // Hangs the device up: the master end is closed.
    void CloseMaster() { m_master.Reset(); }

private:
    Kor::UniqueDescriptor m_master;
    // Held open so that the line keeps its settings between opens by the code under test.
    Kor::UniqueDescriptor m_slave;
    std::string m_slaveName;
};

} // namespace Kor::Testing
