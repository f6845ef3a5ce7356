#pragma once

#include "Kor/WebSocket/Task.h"

namespace Kor::Sorn {

// The request readers take a value that is no object for a request without members, so a task
// that was sent a text or a list would run with the defaults; these refuse it first, with the
// JSON library's type error. RequireObjectInput also refuses a task without "Input" (its
// out-of-range error); RequireObjectInputIfAny lets such a task through.
void RequireObjectInput(const WebSocket::Task& task);
void RequireObjectInputIfAny(const WebSocket::Task& task);

} // namespace Kor::Sorn
