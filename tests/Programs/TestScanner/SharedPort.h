#pragma once

namespace Kor::Testing {

// From now on every TCP socket that this program binds shares its port with the sockets of other
// programs that do the same (SO_REUSEPORT); the kernel hands each new connection to one of the
// listeners. So a scanner that is to come back after a power cut can listen before the first one
// goes, and is there for the very first attempt to link again, however slowly a program starts.
void SharePorts();

} // namespace Kor::Testing
