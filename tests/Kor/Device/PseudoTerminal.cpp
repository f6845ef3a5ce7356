/*
 * Opens a pseudo-terminal pair and gives both ends to owning members, which close them. They take
 * over only after openpty has succeeded; on failure the constructor throws.
 */
#include "PseudoTerminal.h"

#include <climits>
#include <stdexcept>

#include <pty.h>

namespace Kor::Testing {

PseudoTerminal::PseudoTerminal() {
    int master = -1;
    int slave = -1;
    char name[PATH_MAX] = {};
    if (::openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        throw std::runtime_error("openpty failed.");
    }
    m_master.Reset(master);
    m_slave.Reset(slave);
    m_slaveName = name;
}

} // namespace Kor::Testing
