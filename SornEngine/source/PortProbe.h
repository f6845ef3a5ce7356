#pragma once

namespace Kor::Sorn {

// The port the engine is to listen on: the requested one when it can be bound, otherwise 0, with
// which the listen itself takes a port that the system chooses. A port chosen here and bound only
// later could be taken in between, by a connection's local end say, and fail the listen. When the
// probe itself fails, the requested port unchanged.
int ProbePort(int port);

} // namespace Kor::Sorn
