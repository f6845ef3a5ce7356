#pragma once

namespace Kor::Sorn {

// The port the engine is to serve: the requested one when it can be bound, otherwise one that
// the system chooses. When the probe itself fails, the requested port unchanged.
int ProbePort(int port);

} // namespace Kor::Sorn
