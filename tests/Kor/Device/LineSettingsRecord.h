#pragma once

#include <optional>

#include <termios.h>

namespace Kor::Testing {

// The settings last handed to tcsetattr in this process. A pseudo-terminal forces eight data
// bits and no parity whatever it is given, so what a port asks for is read here.
std::optional<termios> LastAppliedLineSettings();
void ForgetAppliedLineSettings();

} // namespace Kor::Testing
